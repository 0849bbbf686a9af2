/*
 * Implements the kill-writer hook: after each request, if the save counter moved, it counts down
 * and on reaching zero kills the process on the other end of the connection. The peer is found
 * with SO_PEERCRED on the Unix socket.
 */
#include "token_sim/writer_kill.h"

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace kv::sim {

bool WriterKill::afterRequest(int fd, uint64_t generationBefore, uint64_t generationAfter) {
    // Requests that left the generation unchanged do not count. After arm(3), the first two state
    // changes only decrement; the third one fires.
    if (left <= 0 || generationAfter == generationBefore) return false;
    // left is already 0 when it fires, so each firing disarms the hook.
    if (--left > 0) return false;
    ucred peer{};
    socklen_t len = sizeof peer;
    // Refuses to fire when the peer is unknown or is the simulator itself, so the simulator never
    // sends SIGKILL to itself.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.pid <= 0 ||
        peer.pid == getpid()) {
        std::fprintf(stderr, "kvtoken-sim: kill-writer: the writer's process is unknown\n");
        return false;
    }
    std::fprintf(stderr, "kvtoken-sim: kill-writer: process %d ended after its write\n",
                 static_cast<int>(peer.pid));
    return kill(peer.pid, SIGKILL) == 0;
}

}  // namespace kv::sim
