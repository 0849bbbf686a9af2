// The built libTovren_Kalvio_P11.so as a client loads it: its exports, its
// function list, CK_INFO, a start without any SKF library, and its logs
// (both files filled at level 5, nothing on standard output, secrets by
// length only). Each case runs in a child process of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "build_dir.h"
#include "child.h"
#include "common/log_pin_mapping.h"
#include "include/cryptoki.h"
#include "p11_test_util.h"
#include "run_names.h"

namespace {

// Every test loads this one built module, except the start-up test, which loads its own copy. The
// path comes from kv_test::BuildPath, so the tests follow the build directory instead of any
// installed copy.
std::string BuiltLibrary() { return kv_test::BuildPath("lib/libTovren_Kalvio_P11.so"); }

// Runs nm -D --defined-only over the library and keeps the third field of each line, which is the
// symbol name after its address and type. Lines that do not give three fields are skipped. A
// failed popen gives an empty set, which then fails the count of 69 instead of crashing. The
// single quotes keep a path with spaces as one shell word.
std::set<std::string> ExportedNames(const std::string& lib) {
    std::set<std::string> names;
    FILE* p = ::popen(("nm -D --defined-only '" + lib + "'").c_str(), "r");
    if (p == nullptr) return names;
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        char addr[64], type[8], name[256];
        // The widths 63, 7 and 255 keep sscanf inside the three buffers. A name longer than 255
        // characters would be split, and only its first part kept.
        if (std::sscanf(line, "%63s %7s %255s", addr, type, name) == 3) names.insert(name);
    }
    ::pclose(p);
    return names;
}

// Looks up C_GetFunctionList by name and asks it for the table. A missing symbol and a non-OK
// answer both give nullptr, so callers turn either one into a single exit code.
CK_FUNCTION_LIST* LoadList(void* lib) {
    auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(lib, "C_GetFunctionList"));
    CK_FUNCTION_LIST* list = nullptr;
    if (get == nullptr || get(&list) != CKR_OK) return nullptr;
    return list;
}

// Each test gets a fresh temporary folder whose logs subfolder receives the module's log files
// through KVSOFT_LOG_DIR. It also gets a pin-mapping suffix built from the run and the test name,
// so the shared log-level mapping of one test or run never meets another's. Both variables are set
// before any child is forked, so the children inherit them.
class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        logs_ = folder_.path() + "/logs";
        ::mkdir(logs_.c_str(), 0700);
        ::setenv("KVSOFT_LOG_DIR", logs_.c_str(), 1);
        // The test's own name makes the suffix differ between tests of the same run.
        suffix_ = kv_test::RunMappingSuffix() + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ::setenv("KVSOFT_PIN_MAPPING_SUFFIX", suffix_.c_str(), 1);
    }
    // Removes the mapping that a test made with LogPinMapping_Create, so the next test starts with
    // no shared log level.
    void TearDown() override { LogPinMapping_Remove(); }

    kv_test::TempFolder folder_;
    std::string logs_;
    std::string suffix_;
};

// rfind("C_", 0) == 0 is a prefix test, so each of the 69 defined dynamic symbols must be a C_
// function. The two names checked by name are the ones this module exports besides the usual list.
TEST_F(ModuleTest, ExportsExactlyTheSixtyNineNames) {
    std::set<std::string> names = ExportedNames(BuiltLibrary());
    ASSERT_EQ(names.size(), 69u);
    for (const std::string& n : names) EXPECT_EQ(n.rfind("C_", 0), 0u) << n;
    EXPECT_EQ(names.count("C_ModifyTokenLabel"), 1u);
    EXPECT_EQ(names.count("C_WaitForSlotEvent"), 1u);
}

TEST_F(ModuleTest, FunctionListEntriesAreTheExports) {
    // InChild runs the lambda in its own process and gives back its return value as the exit code,
    // with the child's output going to folder/out. Each failure point returns its own code, so a
    // failing EXPECT_EQ shows which step broke.
    int r = kv_test::InChild(
        [] {
            void* lib = ::dlopen(BuiltLibrary().c_str(), RTLD_NOW | RTLD_LOCAL);
            if (lib == nullptr) return 1;
            CK_FUNCTION_LIST* list = LoadList(lib);
            if (list == nullptr) return 2;
            // Two calls must return the same pointer, so the list is one shared table and not a
            // new one on each call.
            CK_FUNCTION_LIST* again = LoadList(lib);
            if (again != list) return 3;
            if (list->version.major != 2 || list->version.minor != 20) return 4;
            static const char* const kNames[] = {
#define P11_FN(name, params, args) "C_" #name,
#include "include/p11_functions.h"
            };
            // Reads the members from C_Initialize onward as an array of 69 function pointers, in
            // the order of p11_functions.h. Entry i must be non-null and must equal the exported
            // symbol of the same name. For example, a mismatch at the third entry returns 12.
            auto* entries = reinterpret_cast<void* const*>(&list->C_Initialize);
            for (int i = 0; i < 69; ++i)
                if (entries[i] == nullptr || entries[i] != ::dlsym(lib, kNames[i])) return 10 + i;
            // Checks that the header's 69th and last name is C_ModifyTokenLabel, so that the final
            // entry of the table was compared against that export.
            if (std::strcmp(kNames[68], "C_ModifyTokenLabel") != 0) return 5;
            auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(lib, "C_GetFunctionList"));
            if (get(nullptr) != CKR_ARGUMENTS_BAD) return 6;
            return 0;
        },
        folder_.path() + "/out");
    EXPECT_EQ(r, 0);
}

// The copy sits alone in the folder, and LD_LIBRARY_PATH is cleared in the child, so the module
// must load and answer with no SKF library to bind.
TEST_F(ModuleTest, InfoBytesAndNoSkfLibraryAnywhere) {
    // A copy in a folder of its own: no SKF library beside it or on the path.
    const std::string copy = folder_.path() + "/libTovren_Kalvio_P11.so";
    std::filesystem::copy_file(BuiltLibrary(), copy);
    const std::string out = folder_.path() + "/out";
    int r = kv_test::InChild(
        [&] {
            ::unsetenv("LD_LIBRARY_PATH");
            void* lib = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (lib == nullptr) return 1;
            CK_FUNCTION_LIST* f = LoadList(lib);
            if (f == nullptr) return 2;
            CK_INFO info;
            // Before C_Initialize, C_GetInfo must refuse with CKR_CRYPTOKI_NOT_INITIALIZED and not
            // fill the structure.
            if (f->C_GetInfo(&info) != CKR_CRYPTOKI_NOT_INITIALIZED) return 3;
            if (f->C_Initialize(nullptr) != CKR_OK) return 4;
            // The 0xEE fill byte makes any field that C_GetInfo leaves unwritten fail the
            // comparisons below, instead of matching by chance.
            std::memset(&info, 0xEE, sizeof info);
            if (f->C_GetInfo(&info) != CKR_OK) return 5;
            if (info.cryptokiVersion.major != 2 || info.cryptokiVersion.minor != 20) return 6;
            // The 32-byte text fields are padded with blanks and carry no NUL, so memcmp compares
            // all 32 bytes, padding included.
            if (std::memcmp(info.manufacturerID, "Brenvo Secure Token Co. Ltd.    ", 32) != 0)
                return 7;
            if (std::memcmp(info.libraryDescription, "Brenvo PKCS#11 Library          ", 32) != 0)
                return 8;
            if (info.flags != 0 || info.libraryVersion.major != 1 || info.libraryVersion.minor != 0)
                return 9;
            CK_ULONG n = 7;
            // n starts at 7, so a call that does not write the count fails the n != 0 check. With
            // no SKF library there are no slots at all.
            if (f->C_GetSlotList(CK_FALSE, nullptr, &n) != CKR_OK || n != 0) return 10;
            if (f->C_Finalize(nullptr) != CKR_OK) return 11;
            // A second start binds nothing new and still succeeds.
            if (f->C_Initialize(nullptr) != CKR_OK) return 12;
            if (f->C_Finalize(nullptr) != CKR_OK) return 13;
            return 0;
        },
        out);
    EXPECT_EQ(r, 0);
    // The child's captured output must be empty, so the module prints nothing even when it starts
    // without its back end.
    EXPECT_EQ(p11test::ReadFile(out), "");
}

// A client session at the given shared log level; returns the child's code.
int RunClient(const std::string& out) {
    // Starts the module and makes calls that carry known secrets: the PIN "123456", the data
    // "TOPSECRETDATA" and the seed "SEEDSEED". The log tests can then search for those values.
    // Session handle 0x77 is never opened, so C_Login, C_Sign and C_SeedRandom fail and write
    // failure lines. Only C_Initialize is checked; the other results do not matter here.
    return kv_test::InChild(
        [] {
            void* lib = ::dlopen(BuiltLibrary().c_str(), RTLD_NOW | RTLD_LOCAL);
            CK_FUNCTION_LIST* f = lib != nullptr ? LoadList(lib) : nullptr;
            if (f == nullptr) return 1;
            if (f->C_Initialize(nullptr) != CKR_OK) return 2;
            CK_INFO info;
            f->C_GetInfo(&info);
            CK_ULONG n = 0;
            f->C_GetSlotList(CK_TRUE, nullptr, &n);
            CK_BYTE pin[] = "123456";
            // The lengths 6, 13 and 8 leave out the arrays' terminating NUL. The log must show
            // exactly these numbers.
            f->C_Login(0x77, CKU_USER, pin, 6);
            CK_BYTE data[] = "TOPSECRETDATA";
            CK_BYTE sig[64];
            CK_ULONG sigLen = sizeof sig;
            f->C_Sign(0x77, data, 13, sig, &sigLen);
            CK_BYTE seed[] = "SEEDSEED";
            f->C_SeedRandom(0x77, seed, 8);
            f->C_Finalize(nullptr);
            return 0;
        },
        out);
}

TEST_F(ModuleTest, LevelFiveFillsBothLogsAndNothingReachesStandardOutput) {
    kv::plat::SharedMemory m;
    // The level is written into shared memory before the child is forked. The module in the child
    // reads it from there, so it is never passed to the child directly.
    ASSERT_EQ(LogPinMapping_Create(m, 5), kv::plat::ShmResult::Ok);
    const std::string out = folder_.path() + "/out";
    ASSERT_EQ(RunClient(out), 0);
    EXPECT_EQ(p11test::ReadFile(out), "");

    const std::string agent = p11test::ReadFile(p11test::DayLog(logs_, "p11agent"));
    // DayLog names the file for the day of each log source. The p11agent file holds the
    // entry-point lines; the other file holds the module's own lines.
    const std::string module = p11test::ReadFile(p11test::DayLog(logs_, "Tovren_Kalvio_P11"));
    ASSERT_FALSE(agent.empty());
    ASSERT_FALSE(module.empty());
    EXPECT_NE(agent.find("[C_Initialize] in"), std::string::npos);
    EXPECT_NE(agent.find("[C_GetInfo]     manufacturerID: Brenvo Secure Token Co. Ltd.    "),
              std::string::npos);
    EXPECT_NE(module.find("[iC_Initialize] Tovren UKEY V1.0.2 PKCS#11"), std::string::npos);
    EXPECT_NE(module.find("DLL_PROCESS_ATTACH bFlag: TRUE"), std::string::npos);

    // PIN, signed data and seed by length only.
    EXPECT_NE(agent.find("[C_Login] pPin(6)"), std::string::npos);
    EXPECT_NE(agent.find("[C_Sign] pData(13)"), std::string::npos);
    EXPECT_NE(agent.find("[C_SeedRandom] pSeed(8)"), std::string::npos);
    // Each secret is searched for both as text and as the hex of its first ASCII bytes. For
    // example, "31 32 33 34" is how a hex dump would begin the PIN, so neither form may appear in
    // either file.
    for (const std::string& secret :
         {std::string("123456"), std::string("31 32 33 34"), std::string("TOPSECRET"),
          std::string("54 4f 50"), std::string("SEEDSEED"), std::string("53 45 45 44")}) {
        EXPECT_EQ(agent.find(secret), std::string::npos) << secret;
        EXPECT_EQ(module.find(secret), std::string::npos) << secret;
    }

    // A failing call: entry, argument line, data length, failure; no return.
    const std::size_t in = agent.find("[C_Sign] in");
    const std::size_t args = agent.find("[C_Sign] hSession(0x77)");
    const std::size_t data = agent.find("[C_Sign] pData(13)");
    const std::size_t fail = agent.find("[C_Sign] C_Sign[CKR_SESSION_HANDLE_INVALID]");
    ASSERT_NE(fail, std::string::npos);
    EXPECT_LT(in, args);
    EXPECT_LT(args, data);
    EXPECT_LT(data, fail);
    EXPECT_EQ(agent.find("[C_Sign] return"), std::string::npos);
}

// At level 1 only errors are written, so the C_Sign failure appears while the TRACE, INFO and
// DEBUG tags do not. The trailing space in "INFO " narrows the match to the level tag.
TEST_F(ModuleTest, SharedLevelGatesEveryLine) {
    kv::plat::SharedMemory m;
    ASSERT_EQ(LogPinMapping_Create(m, 1), kv::plat::ShmResult::Ok);
    const std::string out = folder_.path() + "/out";
    ASSERT_EQ(RunClient(out), 0);
    const std::string agent = p11test::ReadFile(p11test::DayLog(logs_, "p11agent"));
    EXPECT_NE(agent.find("ERROR agent"), std::string::npos);
    EXPECT_NE(agent.find("C_Sign[CKR_SESSION_HANDLE_INVALID]"), std::string::npos);
    EXPECT_EQ(agent.find("TRACE"), std::string::npos);
    EXPECT_EQ(agent.find("INFO "), std::string::npos);
    EXPECT_EQ(agent.find("DEBUG"), std::string::npos);

    // Level 0: nothing at all.
    for (const auto& e : std::filesystem::directory_iterator(logs_))
        std::filesystem::remove(e.path());
    // Returns 0 on success, and lowers the level in the mapping that already exists for this test.
    // The logs folder was emptied first, so any log file found afterwards would have been written
    // by this run.
    ASSERT_EQ(SharedLogLevel_Write(0), 0);
    ASSERT_EQ(RunClient(out), 0);
    // These checks expect DayLog to give an empty path when no log file exists, and at level 0 not
    // even the file is created.
    EXPECT_EQ(p11test::DayLog(logs_, "p11agent"), "");
    EXPECT_EQ(p11test::DayLog(logs_, "Tovren_Kalvio_P11"), "");
    EXPECT_EQ(p11test::ReadFile(out), "");
}

}  // namespace
