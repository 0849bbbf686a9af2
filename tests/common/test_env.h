// A private log folder, temporary folder and PIN-cache mapping per test, so
// that the test executable can run beside other tests; the environment the
// test changed is put back at its end.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "run_names.h"
#include "temp_folder.h"
#include "common/agent_log.h"
#include "common/log_pin_mapping.h"
#include "platform/clock.h"
#include "platform/debug_out.h"

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const fs::path& p, const std::string& text, mode_t mode = 0600) {
    {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ::chmod(p.c_str(), mode);
}

inline std::vector<std::string> FilesIn(const fs::path& dir) {
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Captures the debugger output of the calling process.
struct DebugCapture {
    static std::string& Text() {
        static std::string text;
        return text;
    }
    static std::mutex& Lock() {
        static std::mutex m;
        return m;
    }
    // Called from whichever thread writes a debugger line.
    static void Hook(std::string_view t) {
        std::lock_guard<std::mutex> lock(Lock());
        Text().append(t);
    }
    DebugCapture() {
        Text().clear();
        kv::plat::SetDebugOutputHook(&DebugCapture::Hook);
    }
    ~DebugCapture() { kv::plat::SetDebugOutputHook(nullptr); }
};

class CommonEnv : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<kv_test::EnvSnapshot>();
        dir_ = std::make_unique<kv_test::TempFolder>("kvcommon");
        root_ = dir_->path();
        logDir_ = root_ / "logs";
        tempDir_ = root_ / "tmp";
        fs::create_directories(logDir_);
        fs::create_directories(tempDir_);
        ::setenv("KVSOFT_LOG_DIR", logDir_.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", tempDir_.c_str(), 1);
        // The client settings file lives in <config>/kvsoft/.
        configDir_ = root_ / "config" / "kvsoft";
        fs::create_directories(configDir_);
        ::chmod(configDir_.c_str(), 0700);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        suffix_ = kv_test::RunMappingSuffix() + "_t";
        LogPinMapping_SetNameSuffix(suffix_.c_str());
        LogPinMapping_Remove();
        log_InitAgent();
    }
    void TearDown() override {
        kv::plat::SetWallTimeSource(nullptr);
        kv::plat::SetLocalTimeSource(nullptr);
        kv::plat::SetTickSource(nullptr);
        log_SetLineWriter(nullptr);
        mapping_.Close();
        LogPinMapping_Remove();
        LogPinMapping_SetNameSuffix(nullptr);
        dir_.reset();
        env_.reset();
    }
    // Creates the caller's mapping as the service does.
    void CreateMapping(int32_t level = 1) {
        ASSERT_EQ(LogPinMapping_Create(mapping_, level), kv::plat::ShmResult::Ok);
    }
    uint8_t* MappingBytes() { return static_cast<uint8_t*>(mapping_.data()); }

    std::unique_ptr<kv_test::EnvSnapshot> env_;  // put back at the end of the test
    std::unique_ptr<kv_test::TempFolder> dir_;
    fs::path root_, logDir_, tempDir_, configDir_;
    std::string suffix_;
    kv::plat::SharedMemory mapping_;
};

// Fixed clocks: 2024-03-07 01:02:03.042 UTC and the local time
// 2024-03-07 09:05:03.007.
inline kv::plat::WallTime FixedWall() { return {1709773323, 42}; }
inline kv::plat::LocalTime FixedLocal() { return {2024, 3, 7, 9, 5, 3, 7, 4}; }

inline std::string Ids(const char* sep) {
    std::string s = "[";
    s += std::to_string(kv::plat::ProcessId());
    s += sep;
    s += std::to_string(kv::plat::ThreadId());
    s += "]";
    return s;
}
