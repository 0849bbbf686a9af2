// The confirmation countdown's seconds given by the test: the countdown
// moves only when the test lets a second pass, however slow the machine.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "KV_HD_Ulvar7/keyobj/keyobj_internal.h"

namespace devlib_keys_test {

class StepTicks final : public ukkeys::ConfirmTicks {
public:
    StepTicks() { ukkeys::SetConfirmTicks(this); }
    ~StepTicks() override { ukkeys::SetConfirmTicks(nullptr); }

    // Lets n seconds pass; the countdown takes them when it gets to them.
    void Give(uint32_t n) {
        {
            std::lock_guard<std::mutex> g(m_);
            given_ += n;
        }
        cv_.notify_all();
    }
    // Lets one second pass and waits until the countdown has counted it
    // (it waits for the next one), or the confirmation has ended.
    void Step() {
        std::unique_lock<std::mutex> g(m_);
        const uint64_t second = ++given_;
        cv_.notify_all();
        // The countdown's wait number k takes second k.
        cv_.wait(g, [&] { return stopped_ || waits_ > second; });
    }

    void Start() override {
        std::lock_guard<std::mutex> g(m_);
        stopped_ = false;
    }
    bool NextSecond() override {
        std::unique_lock<std::mutex> g(m_);
        ++waits_;
        cv_.notify_all();
        cv_.wait(g, [&] { return stopped_ || given_ > taken_; });
        if (stopped_) return false;
        ++taken_;
        return true;
    }
    void Stop() override {
        {
            std::lock_guard<std::mutex> g(m_);
            stopped_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    uint64_t given_ = 0, taken_ = 0, waits_ = 0;
    bool stopped_ = false;
};

}  // namespace devlib_keys_test
