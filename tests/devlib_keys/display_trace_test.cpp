// The display text's failures in the device library's trace: a message that
// is no XML document, and one without T or without D in T.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "KV_HD_Ulvar7/keyobj/keyobj_internal.h"
#include "common/lib_trace.h"
#include "platform/files.h"
#include "run_names.h"

namespace {

namespace fs = std::filesystem;

// Every step works in a fresh directory and restores the environment at the end, so the test
// leaves no trace file and no changed variable for later tests in the same process.
TEST(DisplayTextTrace, FailuresAreTraced) {
    // The run suffix keeps concurrent runs of the test from sharing one directory; it is emptied
    // and made again so that an old trace cannot satisfy a check.
    const fs::path dir = fs::temp_directory_path() / ("kv-distrace" + kv_test::RunSuffix());
    fs::remove_all(dir);
    fs::create_directories(dir);
    const char* before = std::getenv("KVSOFT_LOG_DIR");
    // The value is copied at once because a later setenv may invalidate the pointer getenv
    // returned; before is then only compared with null.
    const std::string saved = before != nullptr ? before : "";
    ::setenv("KVSOFT_LOG_DIR", dir.c_str(), 1);
    // Each case then reads this file back through LibTraceFile().
    LibTraceSetPath(LIBTRACE_DEVICE_LIB_PATH);
    const struct {
        std::string xml;
        const char* line;
    } cases[] = {
        {"plain text", "---->loadXML ......\n"},
        {"<T><D>1</D>", "---->loadXML ......\n"},
        {"<R><D>1</D></R>", "---->uk_GetDisStr catch ......\n"},
        {"<T><X>1</X></T>", "---->uk_GetDisStr catch ......\n"},
    };
    std::string trace;
    for (const auto& c : cases) {
        // Removing the file first leaves each case's trace holding only its own output, which the
        // one-line check below relies on.
        fs::remove(LibTraceFile());
        std::vector<char16_t> out(64);
        std::uint32_t len = 0;
        // Every malformed message must return 1: the first two are not well-formed XML, the last
        // two parse but lack T at the root or D inside T.
        EXPECT_EQ(ukkeys::uk_GetDisStr(reinterpret_cast<const std::uint8_t*>(c.xml.data()),
                                       static_cast<std::uint32_t>(c.xml.size()), out.data(),
                                       static_cast<std::uint32_t>(out.size()), &len),
                  1u)
            << c.xml;
        trace.clear();
        ASSERT_TRUE(kv::plat::ReadWholeFile(LibTraceFile(), trace)) << LibTraceFile();
        EXPECT_NE(trace.find(c.line), std::string::npos) << c.xml << "\n" << trace;
        // One line, after the trace's stamp.
        EXPECT_EQ(trace.find('\n'), trace.size() - 1) << trace;
    }
    // A message that converts writes nothing.
    fs::remove(LibTraceFile());
    const std::string good = "<T><D><a>1</a></D></T>";
    std::vector<char16_t> out(64);
    std::uint32_t len = 0;
    EXPECT_EQ(ukkeys::uk_GetDisStr(reinterpret_cast<const std::uint8_t*>(good.data()),
                                   static_cast<std::uint32_t>(good.size()), out.data(),
                                   static_cast<std::uint32_t>(out.size()), &len),
              0u);
    // Success must not even create the file.
    EXPECT_FALSE(fs::exists(LibTraceFile()));
    // The trace path and the variable are put back before the directory is removed.
    LibTraceSetPath(nullptr);
    if (before != nullptr)
        ::setenv("KVSOFT_LOG_DIR", saved.c_str(), 1);
    else
        ::unsetenv("KVSOFT_LOG_DIR");
    fs::remove_all(dir);
}

}  // namespace
