// A simulator killed with SIGKILL in the middle of a stream of writes leaves
// an image that loads and holds the state after some whole number of
// commands: every answered command, and at most the one in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <thread>

#include "client.h"
#include "sim_process.h"

using namespace kv::sim;
using namespace kv::sim::test;

namespace {

constexpr size_t kSlots = 0x1000 / 8;  // 8-byte slots of certificate file 05 01

// Command i writes the 8 bytes of i (big-endian) into slot i mod kSlots.
Bytes writeCommand(uint64_t i) {
    size_t off = (i % kSlots) * 8;
    Bytes a = {0xB0, 0x33, uint8_t(off >> 8), uint8_t(off), 8};
    for (int k = 7; k >= 0; --k) a.push_back(uint8_t(i >> (8 * k)));
    return a;
}

Bytes modelAfter(uint64_t count) {
    Bytes d(0x1000, 0);
    for (uint64_t i = 0; i < count; ++i) {
        Bytes a = writeCommand(i);
        std::copy(a.begin() + 5, a.end(), d.begin() + long((i % kSlots) * 8));
    }
    return d;
}

TEST(CrashSafety, KilledDuringWritesLeavesOldOrNewState) {
    SimProcess sim;
    ASSERT_EQ(sim.start({{"CRASH1", AppMode::One, kIfCdrom | kIfHid}}), "");
    uint64_t baseGeneration = 0;
    {
        Conn c(sim.tokenDir() + "/CRASH1.hid");
        ASSERT_EQ(hexText(*hidExchange(c, hex("B0 E0 08 00 01 00"))), "90 00");
        ASSERT_EQ(hexText(*hidExchange(c, hex("B0 E0 05 01 04 00 00 00 00"))), "90 00");
        baseGeneration = 2;
    }
    std::mt19937 rng(12345);
    uint64_t done = 0;  // commands whose state is known to be on the image
    for (int round = 0; round < 6; ++round) {
        std::atomic<uint64_t> answered{done};
        std::atomic<bool> stop{false};
        bool useScsi = round % 2;
        std::thread client([&] {
            Conn c(sim.tokenDir() + (useScsi ? "/CRASH1.cdrom" : "/CRASH1.hid"));
            if (!c.ok()) return;
            Bytes sel = hex("B0 A4 05 01 00");
            if (!(useScsi ? scsiExchange(c, sel) : hidExchange(c, sel))) return;
            for (uint64_t i = answered; !stop; ++i) {
                auto r =
                    useScsi ? scsiExchange(c, writeCommand(i)) : hidExchange(c, writeCommand(i));
                if (!r) return;  // the simulator is gone
                Bytes swBytes(r->end() - 2, r->end());
                if (hexText(swBytes) != "90 00") return;
                answered = i + 1;
            }
        });
        // Let a few writes through (fsync makes them slow on a busy machine:
        // a generous bound), then kill at a random moment.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (answered < done + 3 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
        pid_t victim = sim.pid();
        ::kill(victim, SIGKILL);
        sim.kill();  // reaps
        stop = true;
        client.join();
        uint64_t acked = answered;

        TokenState s;
        ASSERT_EQ(loadImage(sim.imagePath("CRASH1"), s), "") << "round " << round;
        uint64_t onImage = s.generation - baseGeneration;
        ASSERT_TRUE(onImage == acked || onImage == acked + 1)
            << "round " << round << ": image holds " << onImage << " commands, " << acked
            << " answered";
        const TokenFile* f = s.file(kTypeBinary, 1);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->data, modelAfter(onImage)) << "round " << round;
        EXPECT_GT(onImage, done) << "round " << round << " made no progress";
        done = onImage;
        // The next simulator takes the image over, stale sockets and all.
        ASSERT_EQ(sim.serve({"CRASH1"}), "") << "round " << round;
        // ... and clears the temporaries a killed write may have left.
        for (const auto& e : std::filesystem::directory_iterator(sim.folder()))
            EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
}

}  // namespace
