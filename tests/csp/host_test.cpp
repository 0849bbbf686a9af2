// The provider's shared library as the host loads it: its exports, the
// acquisition edge cases through the host, the stubs it never calls, load
// and unload with a running watcher, and no PIN in any log.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <set>

#include "BrenvoCSP/entry/codes.h"
#include "BrenvoCSP/host/crypto_cmds.h"
#include "BrenvoCSP/host/csp_host.h"
#include "BrenvoCSP/host/error_names.h"
#include "fake_control.h"
#include "prov_fixture.h"

namespace csp_test {
namespace {

// Application name under which containers are created for the plain cases; containers under "A1"
// and "A2" give the named-application cases something to tell apart.
constexpr const char* kOneApp = "REVA-Zuzivezudiz";

// Returns only what the command wrote to standard output, or an empty string if popen fails; the
// exit status from pclose is discarded, so callers that need it use ShellStatus or append "echo
// status=$?" to the command.
std::string Shell(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// Each test gets a fresh ProvEnv root with the provider library and the fake SKF library copied
// side by side into root/lib. The fake is driven through FakeControl opened on that copy, and the
// provider is loaded through the member Host.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        env = std::make_unique<ProvEnv>();
        fs::create_directories(env->root / "tokens");
        libDir = env->root / "lib";
        fs::create_directories(libDir);
        so = (libDir / "libTovren_Kalvio_CSP.so").string();
        // The copy under libDir is what every test loads, so permission changes in one test touch
        // only this copy and not the built library.
        fs::copy_file(KV_CSP_SO, so);
        fs::copy_file(KV_FAKE_SKF, libDir / "libTovren_Kalvio_RIRUV.so");
        ASSERT_TRUE(fake.Open((libDir / "libTovren_Kalvio_RIRUV.so").c_str()));
        fake.Reset();
        SharedLogLevel_Write(5);  // every line, so that the checks below see them
    }
    // Teardown runs in the reverse order of setup: the provider is unloaded before the fake it was
    // loaded beside is reset and closed, and the environment goes last.
    void TearDown() override {
        host.Unload();
        fake.Reset();
        fake.Close();
        env.reset();
    }

    // rv holds errno after a failed acquire and 0 otherwise; container is "-" when no handle came
    // back and "" when a handle's container name is empty, as with a null name or a verify
    // context.
    struct Result {
        std::uint32_t rv;
        std::string container;  // "-" without a context
    };
    // The name gets two trailing NULs so that a multi-part name such as "Dup\0A1\0MultApp" ends
    // with a double terminator. When null is true nullptr is passed and bytes is ignored.
    Result Acquire(const std::string& bytes, bool null, std::uint32_t flags) {
        std::vector<char> name(bytes.begin(), bytes.end());
        name.insert(name.end(), 2, '\0');
        HCRYPTPROV h = 0;
        // errno is cleared first so that the value read right after the call belongs to this
        // acquisition and not to an earlier case.
        errno = 0;
        const CSP_BOOL ok =
            host.cp().AcquireContext(&h, null ? nullptr : name.data(), flags, host.vtable());
        const std::uint32_t err = static_cast<std::uint32_t>(errno);
        if (!ok) return {err, "-"};
        // A successful call can leave h at 0, as CRYPT_DELETEKEYSET does in the "delete: no
        // context" case, which therefore expects {0, "-"}.
        if (!h) return {0, "-"};
        // A 129-byte zeroed buffer with a length of 128 always keeps a final NUL. The GetProvParam
        // result is not checked, so a failure leaves the name empty.
        char cont[129] = {};
        CSP_DWORD n = 128;
        host.cp().GetProvParam(h, PP_CONTAINER, reinterpret_cast<std::uint8_t*>(cont), &n, 0);
        EXPECT_EQ(host.cp().ReleaseContext(h, 0), CSP_TRUE);
        return {0, cont};
    }

    std::unique_ptr<ProvEnv> env;
    fs::path libDir;
    std::string so;
    FakeControl fake;
    kv::csphost::Host host;
};

// Takes the last word of each line of nm's defined dynamic symbols and compares the whole set with
// kCspExportNames, so any extra or missing export fails the test.
TEST_F(HostTest, ExactlyTheEntryPointsAndTheStubsUnused) {
    std::set<std::string> names;
    std::istringstream nm(Shell("nm -D --defined-only '" + so + "'"));
    std::string line;
    while (std::getline(nm, line)) names.insert(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(names, std::set<std::string>(std::begin(kCspExportNames), std::end(kCspExportNames)));

    ASSERT_EQ(host.Load(so), "");
    fake.AddToken("TOK1", 2);
    fake.AddContainer("TOK1", kOneApp, "C1");
    EXPECT_EQ(Acquire("C1", false, 0).container, "C1");
    // An unknown key parameter is logged by its number, then refused.
    HCRYPTPROV h = 0;
    // The literal's own terminator plus the explicit "\0" give the double NUL that Acquire builds
    // by hand.
    ASSERT_EQ(host.cp().AcquireContext(&h, "C1\0", 0, host.vtable()), CSP_TRUE);
    const std::uint8_t data[4] = {};
    // Parameter 46 is 0x2e, the number the log check further down looks for.
    EXPECT_EQ(host.cp().SetKeyParam(h, 1, 46, data, 0), CSP_FALSE);
    CSP_DWORD n = 4;
    // The last argument is a nonzero flag value; it is refused, and errno carries NTE_BAD_FLAGS.
    EXPECT_EQ(host.cp().GetKeyParam(h, 1, 7, nullptr, &n, 1), CSP_FALSE);
    EXPECT_EQ(static_cast<std::uint32_t>(errno), NTE_BAD_FLAGS);
    // A name answer reports 128 bytes; the log reads no more than the
    // caller's buffer held (a heap buffer of exactly the name's size).
    std::vector<std::uint8_t> small(3);
    n = 3;
    EXPECT_EQ(host.cp().GetProvParam(h, PP_ENUMCONTAINERS, small.data(), &n, CRYPT_FIRST),
              CSP_TRUE);
    // "C1" and its NUL fit in the three bytes, yet the reported length is 128 and not the length
    // of the name.
    EXPECT_EQ(n, 128u);
    EXPECT_STREQ(reinterpret_cast<char*>(small.data()), "C1");
    EXPECT_EQ(host.cp().ReleaseContext(h, 0), CSP_TRUE);
    EXPECT_NE(env->Logs().find("UNKNOWN-dwParam: 0x2e"), std::string::npos);
    CSP_WCHAR name[kCspNameChars];
    EXPECT_EQ(host.cp().GetCSPName(name), CSP_TRUE);
    EXPECT_EQ(std::u16string(name), u"BRENVO FOR Kalvio CSP v1.1.0");
    // These static counters show that the stub entry points were never reached through load,
    // acquire, the parameter calls or GetCSPName.
    EXPECT_EQ(kv::csphost::Host::verifyImageCalls(), 0);
    EXPECT_EQ(kv::csphost::Host::returnHwndCalls(), 0);

    // Runs the host program's params command against the same copy; the checks look for the
    // provider name, one algorithm line and the stub counters as the program prints them.
    const std::string out = Shell("'" KV_CSP_HOST "' --provider '" + so + "' params");
    EXPECT_NE(out.find("name BRENVO FOR Kalvio CSP v1.1.0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("alg 0x6666 128 SM1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("stubs verify=0 hwnd=0\n"), std::string::npos) << out;
}

TEST_F(HostTest, RefusesProvidersOthersMayWrite) {
    // A bare file name without a directory is refused before any permission check is made.
    EXPECT_NE(host.Load("libTovren_Kalvio_CSP.so"), "");
    // Adding group write to the copy is enough for the load to fail and leave nothing loaded; the
    // program, with stderr merged in, says why.
    fs::permissions(so, fs::perms::group_write, fs::perm_options::add);
    EXPECT_NE(host.Load(so), "");
    EXPECT_FALSE(host.loaded());
    EXPECT_NE(
        Shell("'" KV_CSP_HOST "' --provider '" + so + "' params 2>&1").find("written by others"),
        std::string::npos);
}

// The cases run in order against one shared token state, so later cases depend on earlier ones:
// "new on the second token" creates Fresh, "delete: no context" removes it, and "delete: gone"
// then finds nothing.
TEST_F(HostTest, AcquisitionEdgeCases) {
    ASSERT_EQ(host.Load(so), "");
    fake.AddToken("TOK1", 2);
    fake.AddContainer("TOK1", kOneApp, "C1");
    fake.AddContainer("TOK1", kOneApp, "Brenvo CSP Container");
    fake.AddContainer("TOK1", "A1", "Dup");
    fake.AddContainer("TOK1", "A1", "C1x");
    fake.AddToken("TOK2", 1);
    fake.AddContainer("TOK2", "A2", "C2");
    using namespace std::string_literals;
    struct Case {
        const char* what;
        std::string name;
        bool null;
        std::uint32_t flags;
        std::vector<std::string> script;
        std::uint32_t rv;
        std::string container;
    };
    // Malformed application parts (33 characters, a control character, a marker other than
    // "MultApp") fall back to a plain name lookup and find C1. A 128-character name passes the
    // length check and fails only because it is absent, while 129 characters gives NTE_BAD_LEN.
    const std::vector<Case> cases = {
        {"first match", "C1", false, 0, {}, 0, "C1"},
        {"second token", "C2", false, 0, {}, 0, "C2"},
        {"named application", "Dup\0A1\0MultApp"s, false, 0, {}, 0, "Dup"},
        {"met first in another application",
         "C1\0A1\0MultApp"s,
         false,
         0,
         {},
         ERROR_ENUM_FAILED,
         "-"},
        {"application of 33 characters ignored",
         "C1\0"s + std::string(33, 'a') + "\0MultApp"s,
         false,
         0,
         {},
         0,
         "C1"},
        {"control character ignored", "C1\0A\x01\0MultApp"s, false, 0, {}, 0, "C1"},
        {"no marker ignored", "C1\0A1\0Other"s, false, 0, {}, 0, "C1"},
        {"null name: no container", "", true, 0, {}, 0, ""},
        {"absent name", "Missing", false, 0, {}, NTE_BAD_KEYSET, "-"},
        {"empty name", "", false, 0, {}, NTE_BAD_KEYSET, "-"},
        {"128 characters accepted", std::string(128, 'n'), false, 0, {}, NTE_BAD_KEYSET, "-"},
        {"129 characters", std::string(129, 'n'), false, 0, {}, NTE_BAD_LEN, "-"},
        {"machine keyset", "C1", false, CRYPT_MACHINE_KEYSET, {}, NTE_BAD_FLAGS, "-"},
        {"default container optional",
         "C1",
         false,
         CRYPT_DEFAULT_CONTAINER_OPTIONAL,
         {},
         NTE_BAD_FLAGS,
         "-"},
        {"new and delete",
         "C1",
         false,
         CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET,
         {},
         NTE_BAD_FLAGS,
         "-"},
        {"new: exists", "C1", false, CRYPT_NEWKEYSET, {"ok 0"}, NTE_EXISTS, "-"},
        {"new and silent (0x48): exists",
         "C2",
         false,
         CRYPT_NEWKEYSET | CRYPT_SILENT,
         {},
         NTE_SILENT_CONTEXT,
         "-"},
        {"new: device choice cancelled",
         "Fresh",
         false,
         CRYPT_NEWKEYSET,
         {"cancel"},
         ERROR_CANCELLED,
         "-"},
        {"new on the second token",
         "Fresh",
         false,
         CRYPT_NEWKEYSET,
         {"ok 1", ProvEnv::Pin("123456")},
         0,
         "Fresh"},
        {"verify context", "", true, CRYPT_VERIFYCONTEXT, {}, 0, ""},
        {"delete: no context",
         "Fresh",
         false,
         CRYPT_DELETEKEYSET,
         {ProvEnv::Pin("123456")},
         0,
         "-"},
        {"delete: gone", "Fresh", false, CRYPT_DELETEKEYSET, {}, NTE_BAD_KEYSET, "-"},
    };
    for (const Case& c : cases) {
        // The script supplies the prompt answers each case needs, in order, such as a device
        // choice ("ok 1", "cancel") and then a PIN.
        env->Script(c.script);
        const Result r = Acquire(c.name, c.null, c.flags);
        EXPECT_EQ(r.rv, c.rv) << c.what;
        EXPECT_EQ(r.container, c.container) << c.what;
        EXPECT_EQ(fake.OpenHandles(), 0) << c.what;  // every path closes what it opened
    }
    // Fresh was created on TOK2 through the "ok 1" choice and removed by the delete case, so
    // nothing named Fresh is left there.
    EXPECT_FALSE(fake.HasContainer("TOK2", "A2", "Fresh"));
    // The PIN typed reached no log, in text or in hex.
    const std::string logs = env->Logs();
    EXPECT_FALSE(logs.empty());
    EXPECT_EQ(logs.find("123456"), std::string::npos);
    EXPECT_EQ(logs.find("313233343536"), std::string::npos);
    EXPECT_EQ(logs.find("31 32 33 34 35 36"), std::string::npos);
    // The silent-new case passes 0x48, which the log names as an unknown provider type.
    EXPECT_NE(logs.find("UNKNOWN-ProvType: 0x48"), std::string::npos);
}

// Runs the command through the shell; its exit status and what it wrote to
// both streams.
int ShellStatus(const std::string& cmd, std::string* out) {
    out->clear();
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    const int status = ::pclose(p);
    // Gives -1 when popen fails or when the command did not exit normally, for example when it was
    // killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each refusal comes from the host program before the provider is reached. The command must exit
// with 1 and name both the path and the reason, with the size limit quoted as 67108864 bytes.
TEST_F(HostTest, InputsThatAreNotRegularFilesOrTooBigAreRefusedByName) {
    fake.AddToken("TOK1", 2);
    fake.AddContainer("TOK1", kOneApp, "C1");
    const fs::path dir = env->root / "in";
    fs::create_directories(dir);
    const std::string data = (dir / "data").string(), fifo = (dir / "fifo").string(),
                      big = (dir / "big").string(), locked = (dir / "locked").string();
    std::ofstream(data) << "abc";
    std::ofstream(locked) << "abc";
    // With no permission bits the file cannot be opened, except by the superuser as checked below.
    fs::permissions(locked, fs::perms::none);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // One byte over the limit, without writing it (a sparse file).
    std::ofstream(big).close();
    // Resizing creates a sparse file that is one byte over the limit, so the size check is
    // exercised without writing 64 MiB.
    fs::resize_file(big, kv::csphost::kMaxInputBytes + 1);
    const std::string host = "'" KV_CSP_HOST "' --provider '" + so + "' ";
    const std::string sig = (dir / "sig").string();
    struct Case {
        std::string args, named, reason;
    } cases[] = {
        {"hash sha1 " + dir.string(), dir.string(), "is a directory"},
        {"hash sha1 /dev/zero", "/dev/zero", "is not a regular file"},
        {"sign C1 sha1 /dev/zero " + sig, "/dev/zero", "is not a regular file"},
        {"hash md5 " + fifo, fifo, "is not a regular file"},  // no writer: never waits
        {"hash sha256 " + big, big, "is larger than 67108864 bytes"},
        {"hash sm3 " + (dir / "missing").string(), (dir / "missing").string(),
         "No such file or directory"},
        {"hash sha1 " + data + "/x", data + "/x", "Not a directory"},
        {"hash sha1 /proc/self/mem", "/proc/self/mem", "Input/output error"},  // a read that fails
        {"verify C1 sha1 " + data + " " + dir.string(), dir.string(), "is a directory"},
        {"encrypt C1 /dev/null " + sig, "/dev/null", "is not a regular file"},
        {"import C1 " + data + " /dev/zero", "/dev/zero", "is not a regular file"},
        {"set-cert C1 1 " + dir.string(), dir.string(), "is a directory"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(ShellStatus(host + c.args, &out), 1) << c.args;
        EXPECT_NE(out.find("kvcsp-host: cannot read " + c.named + ": " + c.reason + "\n"),
                  std::string::npos)
            << c.args << "\n"
            << out;
    }
    std::string out;
    if (::geteuid() != 0) {  // the superuser reads it anyway
        EXPECT_EQ(ShellStatus(host + "hash sha1 " + locked, &out), 1);
        EXPECT_NE(out.find("cannot read " + locked + ": Permission denied"), std::string::npos)
            << out;
    }
    // A regular file is read and goes on to the provider.
    ShellStatus(host + "hash sha1 " + data, &out);
    EXPECT_EQ(out.find("cannot read"), std::string::npos) << out;
    EXPECT_NE(out.find("CPAcquireContext result=1"), std::string::npos) << out;
}

// ErrorText writes "0x" and eight lowercase hex digits, then a known name after a space. Zero and
// unknown codes such as 0x12345678 get only the hex form.
TEST(HostErrorText, NamesBesideTheCode) {
    const struct {
        std::uint32_t code;
        const char* text;
    } cases[] = {
        {0, "0x00000000"},
        {NTE_BAD_SIGNATURE, "0x80090006 NTE_BAD_SIGNATURE"},
        {NTE_BAD_KEYSET, "0x80090016 NTE_BAD_KEYSET"},
        {NTE_FAIL, "0x80090020 NTE_FAIL"},
        {0x0A000024, "0x0a000024 SAR_PIN_INCORRECT"},
        {0x0A000003, "0x0a000003 SAR_NOTSUPPORTYETERR"},
        {55, "0x00000037 ERROR_DEV_NOT_EXIST"},
        {1223, "0x000004c7 ERROR_CANCELLED"},
        {0x800704C7, "0x800704c7 HRESULT_FROM_WIN32(ERROR_CANCELLED)"},
        {0x12345678, "0x12345678"},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::csphost::ErrorText(c.code), c.text);
}

// The program itself over the stand-in without a token.
TEST_F(HostTest, ProgramNamesErrorsAndAsksForAToken) {
    const std::string err = (env->root / "stderr").string();
    const struct {
        const char* args;
        int status;
        const char* out;      // in standard output
        const char* errText;  // in standard error ("" : empty)
    } cases[] = {
        {"containers", 1, "CPReleaseContext result=1", "kvcsp-host: no token present\n"},
        {"acquire Missing", 1, "CPAcquireContext result=0 error=0x00000037 ERROR_DEV_NOT_EXIST\n",
         ""},
        {"--help", 0, "a freshly generated pair", ""},
        {"frobnicate", 2, "", "usage: kvcsp-host"},
    };
    for (const auto& c : cases) {
        // KVSOFT_DEBUG_OUTPUT is removed from the program's environment. Standard error goes to a
        // file, and the shell appends "status=N" to standard output so the exit code can be
        // checked in the text.
        const std::string cmd = "env -u KVSOFT_DEBUG_OUTPUT '" KV_CSP_HOST "' --provider '" + so +
                                "' " + c.args + " 2>'" + err + "'; echo status=$?";
        const std::string out = Shell(cmd);
        EXPECT_NE(out.find("status=" + std::to_string(c.status) + "\n"), std::string::npos)
            << c.args << "\n"
            << out;
        EXPECT_NE(out.find(c.out), std::string::npos) << c.args << "\n" << out;
        std::ifstream in(err);
        const std::string errOut((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
        // An empty errText means standard error must be completely empty, not merely free of some
        // phrase.
        if (*c.errText == 0)
            EXPECT_EQ(errOut, "") << c.args;
        else
            EXPECT_NE(errOut.find(c.errText), std::string::npos) << c.args << "\n" << errOut;
    }
}

// Loads and unloads the provider 100 times with a context open on each pass. Odd passes release it
// first, and even passes leave it for Unload, so both ways of ending a context are repeated across
// reloads.
TEST_F(HostTest, LoadAndUnloadWithARunningWatcher) {
    fake.AddToken("TOK1", 2);
    fake.AddContainer("TOK1", kOneApp, "C1");
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(host.Load(so), "");
        HCRYPTPROV h = 0;
        ASSERT_EQ(host.cp().AcquireContext(&h, "C1\0", 0, host.vtable()), CSP_TRUE);
        if (i % 2) {  // else freed at unload
            ASSERT_EQ(host.cp().ReleaseContext(h, 0), CSP_TRUE);
        }
        host.Unload();
    }
}

}  // namespace
}  // namespace csp_test
