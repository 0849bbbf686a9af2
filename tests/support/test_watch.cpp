/*
 * Runs a watchdog process beside the tests that reports a test once it has run too long, so that a
 * hung run leaves its test name and process states in the output. WatchTests maps one shared
 * anonymous page holding a Slot and forks the watch. The program writes that page through
 * WatchTestStarted and WatchTestEnded. The watch wakes each second, reads the page, and once the
 * running test's age passes its threshold, Report prints the name and every process descended from
 * the program, read from /proc with fixed buffers only. WatchTests must run first: until it
 * succeeds, slot stays null and the other calls do nothing.
 */
#include "test_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace kv_test {
namespace {

// The page the program and its watch share.
struct Slot {
    // The watch compares this counter with the last value it saw; a change means a new test began,
    // and it restarts the report threshold.
    std::atomic<uint32_t> started{0};  // tests started so far
    // WatchTestStarted sets this to 0 before rewriting name and sinceMs and to 1 afterwards; the
    // watch measures time only while it reads 1.
    std::atomic<int> running{0};       // a test runs now
    std::atomic<int64_t> sinceMs{0};   // when it started
    char name[240] = {};
};

// Null means the watch is off; the public calls test it first.
Slot* slot = nullptr;

int64_t NowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Milliseconds on the monotonic clock, which wall-clock changes do not move: tv_sec 5 with
    // tv_nsec 250000000 gives 5250.
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Text built in a fixed buffer: the watch allocates nothing.
struct Line {
    char text[512];
    size_t n = 0;
    Line& operator<<(const char* s) {
        while (*s != '\0' && n < sizeof text) text[n++] = *s++;
        return *this;
    }
    Line& operator<<(long v) {
        char digits[24];
        size_t k = 0;
        const bool negative = v < 0;
        // The magnitude is taken in unsigned arithmetic, so even the most negative long converts
        // without overflow; v = -42 gives u = 42.
        unsigned long u =
            negative ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
        // Digits come out least significant first and are copied back in reverse; the do-while
        // makes 0 print as "0".
        do {
            digits[k++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (negative && n < sizeof text) text[n++] = '-';
        while (k > 0 && n < sizeof text) text[n++] = digits[--k];
        return *this;
    }
    void Write() const {
        // Repeats after partial writes and gives up on an error or a zero-byte write.
        for (size_t done = 0; done < n;) {
            const ssize_t w = ::write(2, text + done, n - done);
            if (w <= 0) return;
            done += static_cast<size_t>(w);
        }
    }
};

// A small file of /proc read whole ("" when it cannot be).
size_t ReadProc(long pid, const char* what, char* buf, size_t size) {
    Line path;
    path << "/proc/" << pid << "/" << what;
    // If the path filled the buffer, its last character is overwritten by the terminator.
    path.text[path.n < sizeof path.text ? path.n : sizeof path.text - 1] = '\0';
    const int fd = ::open(path.text, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    // One read of at most size-1 bytes, leaving room for the terminator; a missing, unreadable or
    // empty file returns 0 with buf set to "".
    const ssize_t got = ::read(fd, buf, size - 1);
    ::close(fd);
    const size_t n = got > 0 ? static_cast<size_t>(got) : 0;
    buf[n] = '\0';
    return n;
}

struct Process {
    long pid, ppid;
    char state;
    char comm[32];
};
constexpr size_t kMaxProcesses = 4096;
// File-scope arrays so the listing needs no heap.
Process processes[kMaxProcesses];  // the watch's own copy (it is forked)
bool below[kMaxProcesses];

// Every process of the machine (its pid, parent, state and name).
size_t ListProcesses() {
    const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 0;
    size_t count = 0;
    alignas(8) char entries[8192];
    for (;;) {
        // Directory records are read straight into a stack buffer with the raw system call, so no
        // library directory stream is allocated.
        const long got = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
        if (got <= 0) break;
        for (long at = 0; at < got;) {
            // Layout of one getdents64 record; reclen is the record's full size and steps to the
            // next one.
            struct Entry {
                uint64_t ino;
                int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const auto* e = reinterpret_cast<const Entry*>(entries + at);
            at += e->reclen;
            char* end = nullptr;
            const long pid = std::strtol(e->name, &end, 10);
            // Names that are not whole numbers such as "self" are skipped; past 4096 processes the
            // remaining entries are read but not stored.
            if (pid <= 0 || *end != '\0' || count == kMaxProcesses) continue;
            char stat[512];
            if (ReadProc(pid, "stat", stat, sizeof stat) == 0) continue;
            // "pid (comm) state ppid ...": the name may hold anything.
            const char* open = std::strchr(stat, '(');
            // The last ')' is used because the name itself may contain ')': in "12 (a) b) S 1 ..."
            // the state is 'S' and the parent is 1. Both the space and the state after ')' must be
            // present.
            const char* close = std::strrchr(stat, ')');
            if (open == nullptr || close == nullptr || close[1] == '\0' || close[2] == '\0')
                continue;
            Process& p = processes[count];
            p.pid = pid;
            p.state = close[2];
            p.ppid = std::strtol(close + 3, nullptr, 10);
            // Names longer than 31 characters are truncated.
            const size_t len =
                std::min<size_t>(static_cast<size_t>(close - open - 1), sizeof p.comm - 1);
            std::memcpy(p.comm, open + 1, len);
            p.comm[len] = '\0';
            ++count;
        }
    }
    ::close(dir);
    return count;
}

// Names the test that runs and the state of every process below the
// program (what each waits in: its kernel wait channel).
void Report(pid_t program, long seconds) {
    Line head;
    head << "test run: " << slot->name << " has run for " << seconds
         << " s; the processes below the program (pid parent state wait name):\n";
    head.Write();
    const size_t count = ListProcesses();
    for (size_t i = 0; i < count; ++i) below[i] = processes[i].pid == program;
    // Repeats full passes, marking each process whose parent is marked, until a pass adds nothing,
    // so children listed before their parents are still found.
    for (bool grew = true; grew;) {
        grew = false;
        for (size_t i = 0; i < count; ++i) {
            if (below[i]) continue;
            for (size_t j = 0; j < count; ++j)
                if (below[j] && processes[j].pid == processes[i].ppid) {
                    below[i] = grew = true;
                    break;
                }
        }
    }
    for (size_t i = 0; i < count; ++i) {
        const Process& p = processes[i];
        // The watch is itself a child of the program and is left out.
        if (!below[i] || p.pid == ::getpid()) continue;
        char wchan[64];
        if (ReadProc(p.pid, "wchan", wchan, sizeof wchan) == 0) std::strcpy(wchan, "?");
        const char state[2] = {p.state, '\0'};
        Line l;
        l << "  " << p.pid << " " << p.ppid << " " << state << " " << wchan << " " << p.comm
          << "\n";
        l.Write();
    }
}

[[noreturn]] void Watch(pid_t program, int seconds) {
    uint32_t seen = 0;
    // Threshold in seconds for the current test; with seconds = 60, reports come at about 60 s and
    // again at 120 s.
    long next = seconds;
    for (;;) {
        const timespec second{1, 0};
        ::nanosleep(&second, nullptr);
        // A changed parent means the program is gone and the watch was reparented.
        if (::getppid() != program) ::_exit(0);
        const uint32_t started = slot->started.load();
        if (started != seen) {
            seen = started;
            next = seconds;
        }
        if (slot->running.load() == 0) continue;
        const long ran = static_cast<long>((NowMs() - slot->sinceMs.load()) / 1000);
        if (ran < next) continue;
        Report(program, ran);
        next = ran + seconds;
    }
}

}  // namespace

void WatchTests(int seconds) {
    // An empty variable is ignored. A value of 0, or text atoi reads as 0, turns the watch off.
    // Any other value is raised to at least 10, so "3" and "-5" both give 10.
    if (const char* s = std::getenv("KV_TEST_REPORT_SECONDS"); s != nullptr && *s != '\0') {
        const int set = std::atoi(s);
        if (set == 0) return;
        seconds = std::max(set, 10);
    }
    // A second call does nothing.
    if (slot != nullptr || seconds <= 0) return;
    void* page =
        ::mmap(nullptr, sizeof(Slot), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return;
    // The page is MAP_SHARED, so after the fork both processes see the same atomics.
    slot = new (page) Slot;
    const pid_t program = ::getpid();
    const pid_t watch = ::fork();
    if (watch == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Nothing of the program's is held open but its output.
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        Watch(program, seconds);
    }
    // If the fork failed, the page is released and slot cleared, so the other calls stay no-ops.
    if (watch < 0) {
        ::munmap(page, sizeof(Slot));
        slot = nullptr;
    }
}

void WatchTestStarted(const char* suite, const char* name) {
    if (slot == nullptr) return;
    slot->running.store(0);
    Line l;
    l << suite << "." << name;
    // Names longer than 239 characters are truncated, keeping room for the terminator.
    const size_t n = std::min(l.n, sizeof slot->name - 1);
    std::memcpy(slot->name, l.text, n);
    slot->name[n] = '\0';
    slot->sinceMs.store(NowMs());
    slot->started.fetch_add(1);
    slot->running.store(1);
}

void WatchTestEnded() {
    if (slot != nullptr) slot->running.store(0);
}

}  // namespace kv_test
