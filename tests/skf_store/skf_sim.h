// Test support of the store and keys tests: the build's SKF library loaded
// by file name, exports resolved by name, and simulated tokens in both
// application modes, each in a private folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/test_env.h"
#include "skf_api.h"
#include "sim_process.h"

namespace skftest {

// The loaded library (once per program); null, with the reason in
// LibraryError(), when it does not load.
void* Library();
const std::string& LibraryError();
void* Resolve(const char* name);

// An export by name: SKF(SKF_EnumDev)(...). A missing export fails the test.
#define SKF(name) (reinterpret_cast<PFN_##name>(::skftest::Resolve(#name)))

using Bytes = std::vector<uint8_t>;

// A name as a caller hands it to the SKF library, placed so that the
// label's NUL is the last byte of a memory page and what follows it (the
// extension of an extended name) lies in the next: the library cannot know
// the caller's buffer and must read the extension wherever the caller's
// memory goes on, never only to the end of the NUL's page.
class PageName {
public:
    PageName(const std::string& bytes);                            // NOLINT: stands in for a string
    PageName(const char* label) : PageName(std::string(label)) {}  // NOLINT
    PageName(const PageName& other) : PageName(other.bytes_) {}
    PageName& operator=(const PageName&) = delete;
    ~PageName();
    char* data() { return name_; }
    const char* c_str() const { return name_; }

private:
    std::string bytes_;
    char* pages_ = nullptr;
    char* name_ = nullptr;
};

// Extended names: label 00 [n id] 00 "OneApp" 00 first 00 second 00.
std::string ExtBytes(const std::string& label, const std::string& id, int first, int second);
inline PageName ExtName(const std::string& label, const std::string& id, int first, int second) {
    return PageName(ExtBytes(label, id, first, second));
}

class SkfSimTest : public CommonEnv {
protected:
    void SetUp() override;
    void TearDown() override;

    // The ready-made one-application token, connected; its application
    // opened and the user PIN verified.
    void OpenOneApp();
    // A multi-application token, connected and authenticated; application
    // `name` created with user PIN `userPin` and its PIN verified.
    void OpenMultiApp(const std::string& name = "APP1", const std::string& userPin = "12345678");
    // One more application on the connected multi-application token.
    HAPPLICATION CreateApp(const std::string& name, const std::string& userPin);
    // Fails the test when the library does not list the containers.
    void ProbeStore();
    // Re-authenticates the device (after a change of the token's PIN state).
    void DevAuth();

    HAPPLICATION OpenApp(const std::string& name);
    ULONG Verify(HAPPLICATION app, const std::string& pin);

    // Multi-string listing of containers or files.
    std::vector<std::string> Containers(HAPPLICATION app);
    std::vector<std::string> Files(HAPPLICATION app);

    kv::sim::SimProcess sim_;
    DEVHANDLE dev_ = nullptr;
    HAPPLICATION app_ = nullptr;
    bool multi_ = false;
    std::vector<HAPPLICATION> extraApps_;
};

}  // namespace skftest
