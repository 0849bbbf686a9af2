// The library's log module: file names from a caller's path, hex dumps in
// pieces of 256 bytes, the thread's last error left alone.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "log/p11_log.h"
#include "p11_test_util.h"

namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("KVSOFT_LOG_DIR");
        saved_ = old != nullptr ? old : "";
        ::setenv("KVSOFT_LOG_DIR", folder_.path().c_str(), 1);
    }
    void TearDown() override {
        if (saved_.empty())
            ::unsetenv("KVSOFT_LOG_DIR");
        else
            ::setenv("KVSOFT_LOG_DIR", saved_.c_str(), 1);
    }
    std::string Read(const std::string& stem) {
        return p11test::ReadFile(p11test::DayLog(folder_.path(), stem));
    }

    kv_test::TempFolder folder_;
    std::string saved_;
};

TEST_F(LogTest, CallersPathGetsTheDateBeforeItsExtension) {
    p11::log::Print(LOG_ERROR, "C:\\kvsoft\\p11agent.log", "agent", "one %d", 1);
    p11::log::Print(LOG_ERROR, nullptr, nullptr, "two");
    p11::log::Print(LOG_ERROR, "/elsewhere/other.txt", "x", "three");
    const std::string agent = Read("p11agent");
    EXPECT_NE(agent.find(" ERROR agent ["), std::string::npos) << agent;
    EXPECT_NE(agent.find("] one 1"), std::string::npos) << agent;
    // The default file is the module log (tag pkcs11) once the library is attached.
    EXPECT_NE(Read("Tovren_Kalvio_P11").find(" ERROR pkcs11 ["), std::string::npos);
    // Only the file name of a caller's path counts, inside the log folder.
    const std::string other = p11test::DayLog(folder_.path(), "other");
    ASSERT_NE(other, "");
    EXPECT_EQ(other.substr(other.size() - 4), ".txt");
    EXPECT_NE(p11test::ReadFile(other).find("three"), std::string::npos);
}

TEST_F(LogTest, HexDumpInPiecesOf256) {
    std::vector<unsigned char> data(600);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i);
    p11::log::PrintHex(LOG_ERROR, nullptr, nullptr, data.data(), data.size(), "header(%zu)",
                       data.size());
    p11::log::PrintHex(LOG_ERROR, nullptr, nullptr, nullptr, 5, "null data");
    p11::log::PrintHex(LOG_ERROR, nullptr, nullptr, data.data(), 0, "no length");
    const std::string log = Read("Tovren_Kalvio_P11");
    EXPECT_NE(log.find("header(600)"), std::string::npos);
    EXPECT_EQ(log.find("null data"), std::string::npos);
    EXPECT_EQ(log.find("no length"), std::string::npos);
    // 38 rows: offsets run on across the pieces; the last row holds 8 bytes.
    std::size_t rows = 0;
    for (std::size_t p = log.find("]  0"); p != std::string::npos; p = log.find("]  0", p + 1))
        ++rows;
    EXPECT_EQ(rows, 38u);
    EXPECT_NE(log.find("]  0100  00 01 02"), std::string::npos);
    EXPECT_NE(log.find("]  0250  50 51 52 53 54 55 56 57 "), std::string::npos);
}

TEST_F(LogTest, LastErrorSurvivesLogging) {
    errno = 120;
    p11::log::Print(LOG_ERROR, nullptr, nullptr, "a line");
    EXPECT_EQ(errno, 120);
    unsigned char b[4] = {};
    p11::log::PrintHex(LOG_ERROR, nullptr, nullptr, b, sizeof b, "a dump");
    EXPECT_EQ(errno, 120);
}

}  // namespace
