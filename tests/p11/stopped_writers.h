// Shared by the tests that stop PKCS #11 writers at a chosen token write of
// the simulated token (the simulator's "kill-writer N").
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "device/p11_factory.h"
#include "device/ulvar_dev.h"
#include "include/cryptoki.h"
#include "child.h"
#include "p11_test_util.h"
#include "run_names.h"
#include "set_up.h"
#include "sim_process.h"

namespace p11test {

inline CUlvarDev* Backend() {
    return dynamic_cast<CUlvarDev*>(CP11Factory::GetInstance()->GetSupportDev(true));
}

// A simulator for writers stopped at many writes: it saves its image at
// every write, in memory when the system has a memory file system. Its
// token folder is exported for the libraries.
inline std::unique_ptr<kv::sim::SimProcess> NewSimInMemory() {
    std::unique_ptr<kv::sim::SimProcess> sim;
    {
        kv_test::ScopedEnv tmp(
            "TMPDIR", ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR"));
        sim = std::make_unique<kv::sim::SimProcess>();
    }
    sim->exportTokenDir();
    return sim;
}

// What a suite that gives every case a fresh personalised token, and stops
// writers on it, starts once: logs in a folder of their own
// (KVSOFT_LOG_DIR), a simulator saving in memory, the personalised image of
// `serial` kept as the master of every case's copy, the build's SKF library
// bound.
struct FreshTokens {
    std::unique_ptr<kv_test::TempFolder> logs;
    std::unique_ptr<kv::sim::SimProcess> sim;
    std::string master;
    // "" or the reason.
    std::string Start(const std::string& serial) {
        return kv_test::SetUpSteps([&] {
            logs = std::make_unique<kv_test::TempFolder>("kvp11");
            ::setenv("KVSOFT_LOG_DIR", logs->path().c_str(), 1);
            sim = NewSimInMemory();
            master = sim->folder() + "/master.img";
            if (std::string e = KeepPersonalisedImage(*sim, serial, master); !e.empty()) return e;
            return BindRealSkf();
        });
    }
    void Stop() {
        sim.reset();
        logs.reset();
    }
};

// Runs work in a child process after `start` (a session with the user logged
// in), which the token kills right after the nth token write from then on.
// True when the child was killed; false when work ended before its nth write.
// afterKill runs in this process when it was killed (the SKF library answers
// the first wait for the lock a killed process left as a failure).
inline bool StoppedAt(kv::sim::SimProcess& sim, const std::string& serial, int n,
                      const std::function<bool()>& start, const std::function<bool()>& work,
                      const std::function<void()>& afterKill) {
    C_Finalize(nullptr);
    // The SKF library watches for tokens in a thread of its own, which may hold
    // the device library's locks at any moment: it is unloaded (its thread
    // ended) before the fork, or the child could wait for a lock forever. The
    // next C_Initialize loads it again.
    Backend()->FinalDevEnv();
    const pid_t child = fork();
    if (child == 0) {
        bool ok = C_Initialize(nullptr) == CKR_OK && start() &&
                  sim.control(serial, "kill-writer " + std::to_string(n)) == "ok";
        ok = ok && work();
        _exit(ok ? 0 : 3);
    }
    int status = 0;
    EXPECT_EQ(kv_test::WaitPid(child, &status), child);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!killed) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "status " << status << " at write " << n;
        sim.control(serial, "kill-writer 0");
    } else {
        afterKill();
    }
    return killed;
}

}  // namespace p11test
