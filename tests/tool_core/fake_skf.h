// An in-memory SKF function list for the token-model tests: a few tokens
// whose applications, containers and files a test describes, answering
// through the same table the tool binds. One fake at a time per process.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tool/core/skf_binding.h"

namespace fake {

struct FakeFile {
    std::string name;
    std::uint32_t size = 0;
    bool unreadable = false;
};

struct FakeApp {
    std::string name;
    std::vector<std::string> containers;
    std::set<std::string> unopenable;            // containers SKF_OpenContainer refuses
    std::map<std::string, std::uint32_t> types;  // container types (default 2)
    std::vector<FakeFile> files;
    std::string userPin = "123456";
    std::uint32_t retries = 6;
    std::uint32_t maxRetries = 6;
    bool isDefault = true;
    std::uint32_t pinInfoResult = 0;
    bool openFails = false;
    // Creation values (SKF_CreateApplication).
    std::string soPin;
    std::uint32_t soRetries = 0, userRetries = 0, rights = 0;
};

struct FakeToken {
    std::string serial;
    std::string label = "Fake Label";
    std::uint8_t hw[2] = {1, 2};
    std::uint8_t fw[2] = {0x0a, 0x0b};
    std::uint32_t devInfoResult = 0;  // e.g. 0x80006A81
    std::uint8_t devAuthKey[16] = {};
    std::deque<FakeApp> apps;
    bool authenticated = false;
    std::uint8_t challenge[8] = {};
};

// Every handle the fake hands out; those still open when the fake goes
// (a test that empties the closing slots) are freed with it.
struct FakeHandle {
    virtual ~FakeHandle() = default;
};

struct Fake {
    Fake() = default;
    ~Fake();
    Fake(const Fake&) = delete;
    Fake& operator=(const Fake&) = delete;
    std::set<FakeHandle*> live;
    std::deque<FakeToken> tokens;
    // Name-list behaviour: bytes added after the list's returned length,
    // and an extra length the second call claims.
    std::string junkAfterList;
    std::uint32_t secondCallGrows = 0;
    std::string enumDevOverride;  // raw multi-string for SKF_EnumDev when set
    int openHandles = 0;          // devices, applications, containers and keys still open
    std::vector<std::string> calls;

    FakeToken& AddToken(const std::string& serial);
    FakeToken* Find(const std::string& serial);
};

// Installs f as the current fake and fills list with its entry points.
void Install(Fake* f, kv::skf::SKFFunctionList& list);
Fake* Current();

// Names "<prefix>00".."<prefix>NN".
std::vector<std::string> Numbered(const std::string& prefix, int count);

}  // namespace fake
