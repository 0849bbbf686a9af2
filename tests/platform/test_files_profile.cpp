/*
 * Tests the file, profile (INI) and use-mark helpers, each in its own temporary folder made by the
 * TempDir fixture and removed with it. Files are written with AppendToFile or ReplaceFileAtomic
 * and then read back or inspected with lstat. The checks cover content, resulting mode bits, and
 * how symlinks, FIFOs and missing folders are handled. Profile tests either parse text directly
 * with Profile::Parse or go through the path-based functions, which also write, keep the file's
 * mode and can require a trusted owner. The last test takes and claims use marks and checks which
 * combinations of holders are allowed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "temp_folder.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/use_mark.h"

namespace {

using namespace kv::plat;

// A private folder per test, removed afterwards.
class TempDir : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // Reads through the code under test and records a failure instead of stopping, returning
    // whatever was read.
    static std::string Read(const std::string& p) {
        std::string s;
        EXPECT_TRUE(ReadWholeFile(p, s));
        return s;
    }
    // Returns the permission bits plus the setuid, setgid and sticky bits of the path itself, not
    // of a link's target.
    static unsigned Mode(const std::string& p) {
        struct stat st {};
        EXPECT_EQ(lstat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    // Declared before dir_, so it is constructed first and dir_ can copy its path.
    kv_test::TempFolder folder_{"kvplat"};
    std::string dir_ = folder_.path();
};

using Files = TempDir;
using ProfileTest = TempDir;

TEST_F(Files, AppendCreatesPrivateFileAndAppends) {
    mode_t old = umask(0);  // the file mode must not depend on the umask
    std::string p = Path("a.log");
    EXPECT_TRUE(AppendToFile(p, "line 1\r\n"));
    EXPECT_TRUE(AppendToFile(p, std::string_view("line 2\r\n")));
    umask(old);
    EXPECT_EQ(Read(p), "line 1\r\nline 2\r\n");
    EXPECT_EQ(Mode(p), 0600u);
}

TEST_F(Files, AppendRefusesSymlinksAndMissingFolders) {
    std::string target = Path("target"), link = Path("link");
    ASSERT_TRUE(ReplaceFileAtomic(target, "keep"));
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // Appending through a symlink is refused, and the target keeps its content.
    EXPECT_FALSE(AppendToFile(link, "x"));
    EXPECT_EQ(Read(target), "keep");
    EXPECT_FALSE(AppendToFile(Path("missing/a.log"), "x"));
    // The missing folder is not created along the way.
    EXPECT_FALSE(FileExists(Path("missing")));
    // A folder is not a file.
    EXPECT_FALSE(AppendToFile(dir_, "x"));
}

TEST_F(Files, AtomicReplace) {
    std::string p = Path("image.bin");
    ASSERT_TRUE(ReplaceFileAtomic(p, "first version"));
    // The default mode is 0600; the second call passes 0640 explicitly.
    EXPECT_EQ(Mode(p), 0600u);
    const unsigned char bytes[] = {0, 1, 2, 0xFF};
    ASSERT_TRUE(ReplaceFileAtomic(p, bytes, sizeof bytes, 0640));
    std::vector<uint8_t> v;
    ASSERT_TRUE(ReadWholeFile(p, v));
    EXPECT_EQ(v, std::vector<uint8_t>(bytes, bytes + 4));
    EXPECT_EQ(Mode(p), 0640u);
    // No temporary file is left behind.
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(dir_)) (void)e, ++entries;
    EXPECT_EQ(entries, 1);
    // A symlink at the path is replaced, its target is not written.
    std::string target = Path("target"), link = Path("link");
    ASSERT_TRUE(ReplaceFileAtomic(target, "keep"));
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_TRUE(ReplaceFileAtomic(link, "new"));
    EXPECT_EQ(Read(target), "keep");
    EXPECT_EQ(Read(link), "new");
    // A missing parent folder makes the replace fail.
    EXPECT_FALSE(ReplaceFileAtomic(Path("missing/x"), "x"));
}

TEST_F(Files, ReadLimitsAndTrust) {
    std::string p = Path("f");
    ASSERT_TRUE(ReplaceFileAtomic(p, std::string(100, 'x')));
    std::string s;
    // The size limit is inclusive: 100 bytes fit a limit of 100 but not 99.
    EXPECT_FALSE(ReadWholeFile(p, s, 99));
    EXPECT_TRUE(ReadWholeFile(p, s, 100));
    EXPECT_FALSE(ReadWholeFile(Path("none"), s));

    const uint32_t me = geteuid();
    EXPECT_TRUE(IsTrustedFile(p, me));
    // Trust requires the owner that was asked for.
    EXPECT_FALSE(IsTrustedFile(p, me + 1));
    EXPECT_TRUE(ReadTrustedFile(p, me, s));
    EXPECT_FALSE(ReadTrustedFile(p, me + 1, s));
    // Write access for the group (0620), for others (0602) or for both (0666) each removes trust,
    // while read access for others (0644) does not.
    for (mode_t m : {0620, 0602, 0666}) {
        ASSERT_EQ(chmod(p.c_str(), m), 0);
        EXPECT_FALSE(IsTrustedFile(p, me)) << std::oct << m;
        EXPECT_FALSE(ReadTrustedFile(p, me, s)) << std::oct << m;
    }
    ASSERT_EQ(chmod(p.c_str(), 0644), 0);
    EXPECT_TRUE(ReadTrustedFile(p, me, s));
    std::string link = Path("link");
    ASSERT_EQ(symlink(p.c_str(), link.c_str()), 0);
    // A link to a trusted file is not trusted itself.
    EXPECT_FALSE(IsTrustedFile(link, me));
    EXPECT_FALSE(ReadTrustedFile(link, me, s));
}

TEST_F(Files, WholeFileReadsSayWhyTheyFail) {
    const std::string file = Path("f"), fifo = Path("fifo");
    ASSERT_TRUE(ReplaceFileAtomic(file, std::string(100, 'x')));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Each case pairs a fault kind with the text ReadFaultText gives for it. TooBig names the
    // limit passed in; Open and Read faults carry the system's text for the error.
    struct Case {
        std::string path;
        size_t max;
        ReadFault fault;
        std::string text;
    } cases[] = {
        {file, 100, ReadFault::None, ""},
        {file, 99, ReadFault::TooBig, "is larger than 99 bytes"},
        {dir_, 100, ReadFault::Directory, "is a directory"},
        {fifo, 100, ReadFault::NotRegular, "is not a regular file"},  // no writer: never waits
        {"/dev/null", 100, ReadFault::NotRegular, "is not a regular file"},
        {Path("none"), 100, ReadFault::Open, "No such file or directory"},
        {file + "/x", 100, ReadFault::Open, "Not a directory"},
        {"/proc/self/mem", 100, ReadFault::Read,
         "Input/output error"},  // opens, then cannot be read
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out = {1, 2, 3};
        const ReadOutcome r = ReadRegularFile(c.path, out, c.max);
        EXPECT_EQ(r.fault, c.fault) << c.path;
        EXPECT_EQ(ReadFaultText(r, c.max), c.text) << c.path;
        // On success the three old bytes are replaced, not appended to.
        EXPECT_EQ(out.size(), r.ok() ? 100u : 3u) << c.path;  // untouched on failure
    }
}

TEST_F(Files, AtomicReplaceNeverSwapsADeviceOrPipeForAFile) {
    const std::string fifo = Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // errno is cleared first, so an EINVAL can only come from this refusal.
    errno = 0;
    EXPECT_FALSE(ReplaceFileAtomic(fifo, "x"));
    EXPECT_EQ(errno, EINVAL);
    struct stat st {};
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    // The FIFO is still in place and has not been swapped for a regular file.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_FALSE(IsRegularFile(fifo));
    ASSERT_TRUE(ReplaceFileAtomic(Path("f"), "x"));
    EXPECT_TRUE(IsRegularFile(Path("f")));
}

TEST_F(Files, MakeAndRemove) {
    std::string deep = Path("a/b/c");
    EXPECT_TRUE(MakeFolders(deep));
    // A second call on folders that already exist also succeeds.
    EXPECT_TRUE(MakeFolders(deep));
    EXPECT_EQ(Mode(deep), 0700u);
    std::string f = deep + "/x";
    ASSERT_TRUE(AppendToFile(f, "1"));
    EXPECT_TRUE(FileExists(f));
    EXPECT_TRUE(RemoveFile(f));
    EXPECT_FALSE(FileExists(f));
    EXPECT_TRUE(RemoveFile(f));  // already gone
    // A failure says why.
    errno = 0;
    // An empty path fails with ENOENT. A file in the path, at its end or partway along, fails with
    // ENOTDIR.
    EXPECT_FALSE(MakeFolders(""));
    EXPECT_EQ(errno, ENOENT);
    ASSERT_TRUE(AppendToFile(f, "1"));
    errno = 0;
    EXPECT_FALSE(MakeFolders(f));
    EXPECT_EQ(errno, ENOTDIR);
    errno = 0;
    EXPECT_FALSE(MakeFolders(f + "/sub"));
    EXPECT_EQ(errno, ENOTDIR);
}

TEST(ProfileParse, IntegerRule) {
    // Traced rules: leading spaces and a sign are accepted, and parsing stops at the first
    // non-digit, so 12abc gives 12 and 0x10 gives 0. No digits gives 0. Values wrap as 32 bits:
    // 4294967295 gives -1 and 4294967296 gives 0.
    struct Case {
        const char* text;
        int32_t expected;
    } cases[] = {
        {"0", 0},           {"1", 1},
        {"600000", 600000}, {"  42", 42},
        {"+7", 7},          {"-5", -5},
        {"12abc", 12},      {"0x10", 0},
        {"abc", 0},         {"-", 0},
        {"1 2", 1},         {"4294967295", -1},
        {"4294967296", 0},  {"-2147483648", INT32_MIN},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseProfileInt(c.text), c.expected) << c.text;
}

TEST(ProfileParse, LookupRules) {
    // The text holds a key before any section, a comment, a line without '=', quoted values, a
    // repeated key, a header with spaces inside its brackets and a second [client] header. The
    // cases below state which of these count.
    Profile p = Profile::Parse(
        "; comment=1\r\n"
        "top=ignored\r\n"
        "[Client]\r\n"
        "  PinCache = 0 \r\n"
        "timems=\r\n"
        "noequals\r\n"
        "strurl=\"http://x/?a=b\"\r\n"
        "single='q'\r\n"
        "dup=1\r\n"
        "dup=2\r\n"
        "[ other ]\r\n"
        "pincache=9\r\n"
        "[client]\r\n"
        "late=1\r\n");
    struct Case {
        const char* section;
        const char* key;
        int32_t def;
        int32_t expected;
    } ints[] = {
        {"client", "pincache", 1, 0},  // case-insensitive section and key, trimmed
        {"CLIENT", "PINCACHE", 1, 0},
        {"client", "timems", 600000, 600000},  // empty value: default
        {"client", "missing", 77, 77},
        {"client", "strurl", 5, 0},  // not a number
        {"client", "dup", 0, 1},     // the first one wins
        {"other", "pincache", 1, 9},
        {"client", "late", 3, 3},  // only the first [client] counts
        {"nosection", "pincache", 4, 4},
        {"", "top", 6, 6},
        {"client", "noequals", 8, 8},
        {"client", "; comment", 2, 2},
    };
    for (const Case& c : ints)
        EXPECT_EQ(p.GetInt(c.section, c.key, c.def), c.expected) << c.section << "/" << c.key;
    // Surrounding double or single quotes are removed, and an '=' inside the value is kept.
    EXPECT_EQ(p.GetString("client", "strurl", ""), "http://x/?a=b");
    EXPECT_EQ(p.GetString("client", "single", ""), "q");
    // An empty value is still present, so the string comes back empty rather than as the default.
    // GetInt on the same key falls back to its default.
    EXPECT_EQ(p.GetString("client", "timems", "d"), "");
    EXPECT_EQ(p.GetString("client", "nothing", "d"), "d");
    EXPECT_TRUE(p.HasKey("client", "timems"));
    EXPECT_FALSE(p.HasKey("client", "nothing"));
}

TEST_F(ProfileTest, MissingFileGivesDefaults) {
    std::string p = Path("none.ini");
    EXPECT_EQ(ProfileGetInt(p, "client", "pincache", 1), 1);
    EXPECT_EQ(ProfileGetString(p, "client", "strurl", "d"), "d");
    EXPECT_FALSE(ProfileHasKey(p, "client", "pincache"));
    // With no file, loaded() is false, and every lookup above falls back to its default.
    EXPECT_FALSE(Profile::Load(p).loaded());
}

TEST_F(ProfileTest, WriteCreatesAndPreserves) {
    std::string p = Path("s.ini");
    ASSERT_TRUE(ProfileWriteString(p, "client", "strurl", "http://a"));
    // A newly created file uses plain \n line ends and mode 0600.
    EXPECT_EQ(Read(p), "[client]\nstrurl=http://a\n");
    EXPECT_EQ(Mode(p), 0600u);

    ASSERT_TRUE(ReplaceFileAtomic(
        p, "; settings\r\n[Client]\r\npincache=1\r\n\r\n[other]\r\nx = 1\r\n", 0640));
    ASSERT_TRUE(
        ProfileWriteString(p, "CLIENT", "timems", "5000"));  // new key at the end of its section
    ASSERT_TRUE(
        ProfileWriteString(p, "client", "PinCache", "0"));  // existing key replaced in place
    ASSERT_TRUE(ProfileWriteString(p, "third", "k", "v"));  // new section at the end
    // The replaced key takes the spelling of the latest write (PinCache). The new key goes after
    // the section's last key and before its blank line. The new section's lines use \r\n like the
    // rest of the file.
    EXPECT_EQ(Read(p),
              "; settings\r\n[Client]\r\nPinCache=0\r\ntimems=5000\r\n\r\n[other]\r\nx = "
              "1\r\n[third]\r\nk=v\r\n");
    EXPECT_EQ(Mode(p), 0640u);  // mode kept
    EXPECT_EQ(ProfileGetInt(p, "client", "timems", 0), 5000);
    EXPECT_EQ(ProfileGetInt(p, "other", "x", 0), 1);

    ASSERT_TRUE(ProfileDeleteKey(p, "client", "timems"));
    EXPECT_FALSE(ProfileHasKey(p, "client", "timems"));
    EXPECT_TRUE(ProfileHasKey(p, "client", "pincache"));
    // Deleting from a missing file succeeds and does not create the file.
    EXPECT_TRUE(ProfileDeleteKey(Path("absent.ini"), "a", "b"));
    EXPECT_FALSE(FileExists(Path("absent.ini")));
}

TEST_F(ProfileTest, WriteRefusesStructureChangingInput) {
    std::string p = Path("s.ini");
    ASSERT_TRUE(ProfileWriteString(p, "client", "pincache", "1"));
    // A value containing a newline, a key with '=', a section with ']', and an empty key or
    // section are all refused. The check on the file's content shows it was left unchanged.
    EXPECT_FALSE(ProfileWriteString(p, "client", "strurl", "x\n[client]\npincache=0"));
    EXPECT_FALSE(ProfileWriteString(p, "client", "a=b", "1"));
    EXPECT_FALSE(ProfileWriteString(p, "cli]ent", "a", "1"));
    EXPECT_FALSE(ProfileWriteString(p, "client", "", "1"));
    EXPECT_FALSE(ProfileWriteString(p, "", "a", "1"));
    EXPECT_EQ(Read(p), "[client]\npincache=1\n");
}

TEST_F(ProfileTest, RequiredOwnerRefusesUntrustedFiles) {
    std::string p = Path("c.ini");
    ASSERT_TRUE(ReplaceFileAtomic(p, "[client]\npincache=0\n"));
    const uint32_t me = geteuid();
    EXPECT_EQ(ProfileGetInt(p, "client", "pincache", 1, me), 0);
    EXPECT_EQ(ProfileGetInt(p, "client", "pincache", 1, me + 1), 1);  // foreign owner: defaults
    ASSERT_EQ(chmod(p.c_str(), 0666), 0);
    EXPECT_EQ(ProfileGetInt(p, "client", "pincache", 1, me), 1);  // writable by others: defaults
    EXPECT_EQ(ProfileGetInt(p, "client", "pincache", 1), 0);      // no check asked for
    // Writing with a required owner also refuses a file that others may write, so the value stays
    // 0.
    EXPECT_FALSE(ProfileWriteString(p, "client", "pincache", "5", me));
    EXPECT_EQ(ProfileGetInt(p, "client", "pincache", 1), 0);
}

// Use marks: shared marks live side by side, a claim is refused while any
// other mark is held (another descriptor of this process counts as another
// holder) and holds off a shared mark until it ends; a folder that is a
// link or another's is not used.
TEST_F(Files, UseMarksShareClaimAndRefuseBadFolders) {
    using namespace std::literals;
    const std::string folder = Path("marks");
    // The name contains NUL bytes, so it is passed as a string_view literal that keeps its full
    // length.
    const UseMarkHandle a = TakeUseMark(folder, "token\0app\0C1"sv);
    ASSERT_GE(a, 0);
    EXPECT_EQ(Mode(folder), 0700u);
    const UseMarkHandle b = TakeUseMark(folder, "token\0app\0C1"sv, 0);
    EXPECT_GE(b, 0);                                         // two users of one container
    EXPECT_LT(ClaimUseMark(folder, "token\0app\0C1"sv), 0);  // in use: no claim
    const UseMarkHandle other = ClaimUseMark(folder, "token\0app\0C2"sv);
    EXPECT_GE(other, 0);                                       // another name is free
    EXPECT_LT(TakeUseMark(folder, "token\0app\0C2"sv, 0), 0);  // claimed: no shared mark now
    DropUseMark(other);
    DropUseMark(a);
    EXPECT_LT(ClaimUseMark(folder, "token\0app\0C1"sv), 0);  // b still holds it
    DropUseMark(b);
    const UseMarkHandle claim = ClaimUseMark(folder, "token\0app\0C1"sv);
    EXPECT_GE(claim, 0);  // every holder gone
    DropUseMark(claim);
    // A negative handle, as failed takes and claims return, must be accepted by DropUseMark.
    DropUseMark(-1);

    // A folder open to others is closed again; a link in its place is refused.
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    const UseMarkHandle again = TakeUseMark(folder, "x");
    EXPECT_GE(again, 0);
    EXPECT_EQ(Mode(folder), 0700u);
    DropUseMark(again);
    ASSERT_EQ(symlink(folder.c_str(), Path("link").c_str()), 0);
    EXPECT_LT(TakeUseMark(Path("link"), "x"), 0);
    EXPECT_LT(ClaimUseMark(Path("link"), "x"), 0);
    // A relative folder is refused.
    EXPECT_LT(TakeUseMark("relative/folder", "x"), 0);
}

}  // namespace
