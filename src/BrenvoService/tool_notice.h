// Notices from the service to the users' management tools over their
// notify sockets (common/notify_socket.h): 2000 (quit) at uninstall, 1007
// (refresh) when a relay client asks for it.
//
// Running as root, the service sends to every user that has a runtime
// folder (<runtime folder>/<uid>/, owned by that user), each from a
// short-lived child that has become that user first: the socket path lies
// in the user's own folder, so whatever the user put there reaches nothing
// the user could not reach himself. Unprivileged, it sends to its own
// user's tool only. No notice takes longer than its time limit: a child
// still busy then is killed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace srv {

// The users whose tools get a notice: numeric entries of runtimeFolder that
// are folders owned by that uid (root); the caller alone otherwise.
std::vector<std::uint32_t> NoticeTargets(const std::string& runtimeFolder);

// Sends command to the tools of NoticeTargets; returns once all sends ended
// or after timeoutMs (or when *cancel becomes true). The number of tools
// that took the notice.
int NotifyAllTools(const std::string& runtimeFolder, std::uint32_t command, int timeoutMs = 1000,
                   const std::atomic<bool>* cancel = nullptr);

// Sends notices from a thread of its own, so that the caller (the relay
// worker) never waits for a tool.
class ToolNotifier {
public:
    explicit ToolNotifier(std::string runtimeFolder);
    ~ToolNotifier();  // cancels a notice under way and ends the thread
    ToolNotifier(const ToolNotifier&) = delete;
    ToolNotifier& operator=(const ToolNotifier&) = delete;

    // Queues the command (one pending copy of each command at most).
    void Post(std::uint32_t command);

private:
    void Run();
    std::string runtimeFolder_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::uint32_t> pending_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace srv
