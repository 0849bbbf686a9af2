// The provider's SKF binding and the device layer's token, list,
// authentication and certificate-walk routines against the stand-in SKF
// library.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "temp_folder.h"
#include "common/lib_trace.h"
#include "common/skf_function_list.h"
#include "fake_fixture.h"
#include "platform/last_error.h"

namespace csp_test {
namespace {

TEST(SkfBinding, ProviderSlotsAndReservedSlots) {
    ASSERT_EQ(LoadSKFFunctionListFile(KV_FAKE_SKF), 0);
    const kv::skf::SKFFunctionList* list = CspSkfList();
    ASSERT_NE(list, nullptr);
    EXPECT_NE(list->slot[1], nullptr);
    for (std::size_t s : {0, 82, 84, 85, 86, 87}) EXPECT_EQ(list->slot[s], nullptr) << s;
    // The provider binds 2..78, 83 and 88..93, nothing of 79..81 or 94..95.
    EXPECT_NE(list->slot[kv::skf::slot::SKF_EnumDev], nullptr);
    EXPECT_NE(list->slot[kv::skf::slot::SKF_GenExtECCKey], nullptr);
    // Slots 79..81 and 94..95 stay empty even though the library is loaded.
    for (std::size_t s : {79, 80, 81, 94, 95}) EXPECT_EQ(list->slot[s], nullptr) << s;
    UnloadSKFFunctionList();
    EXPECT_EQ(CspSkfList(), nullptr);
    UnloadSKFFunctionList();  // a second unbinding frees nothing
}

// A failed load still leaves a non-null list with every slot empty, so device calls meet empty
// slots rather than a null list; each call below checks the code the layer returns in that case.
TEST(SkfBinding, NoLibraryEveryCallIsAnEmptySlot) {
    EXPECT_EQ(LoadSKFFunctionListFile("/nonexistent/libTovren_Kalvio_RIRUV.so"), -1);
    const kv::skf::SKFFunctionList* list = CspSkfList();
    ASSERT_NE(list, nullptr);
    for (std::size_t s = 0; s < kv::skf::kSlotCount; ++s) ASSERT_EQ(list->slot[s], nullptr) << s;

    // The last error is cleared first, so the 120 seen afterwards can only come from the
    // empty-slot call.
    kv::plat::SetLastErrorCode(0);
    NameList tokens;
    EXPECT_EQ(EnumToken(&tokens), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(kv::plat::GetLastErrorCode(), 120u);
    char sn[33] = {};
    EXPECT_EQ(dev_GetDevSn(1, sn), 648u);
    EXPECT_EQ(dev_GetContainer(sn, 0), 648u);
    EXPECT_EQ(dev_GetDevInfo("X", nullptr, nullptr, nullptr, 0), 4319u);
    CspContainerInfo info{};
    CspHashObj hash{};
    EXPECT_EQ(dev_HashInit(&info, CALG_SHA1, &hash), NTE_BAD_DATA);
    kv::plat::SetLastErrorCode(0);
    // Closing through an empty slot sets the last error to 120, just as a call that returns a code
    // does.
    CSP_SKF_CLOSE(SKF_CloseHandle, nullptr);
    EXPECT_EQ(kv::plat::GetLastErrorCode(), 120u);
    UnloadSKFFunctionList();
    UnloadSKFFunctionList();
    // A null path is refused with -1, the same as a missing file.
    EXPECT_EQ(LoadSKFFunctionListFile(nullptr), -1);
    UnloadSKFFunctionList();
}

// The NORAW library lacks SKF_ECCSignRawData but has SKF_ECCSignData, and device signing succeeds
// only in the form that does not need the missing entry.
TEST(SkfBinding, LibraryWithoutEccRawSigning) {
    ASSERT_EQ(LoadSKFFunctionListFile(KV_FAKE_SKF_NORAW), 0);
    EXPECT_EQ(CspSkfList()->slot[kv::skf::slot::SKF_ECCSignRawData], nullptr);
    EXPECT_NE(CspSkfList()->slot[kv::skf::slot::SKF_ECCSignData], nullptr);
    FakeControl fake;
    ASSERT_TRUE(fake.Open(KV_FAKE_SKF_NORAW));
    fake.Reset();
    fake.AddToken("T", 2);
    fake.AddContainer("T", "A", "C");
    CspContainerInfo info{};
    // Handles are opened by hand through CSP_SKF in device, application, container order and are
    // closed in reverse order at the end.
    ASSERT_EQ(CSP_SKF(SKF_ConnectDev, const_cast<char*>("T"), &info.hDev), 0u);
    ASSERT_EQ(CSP_SKF(SKF_OpenApplication, info.hDev, const_cast<char*>("A"), &info.hApp), 0u);
    ASSERT_EQ(CSP_SKF(SKF_OpenContainer, info.hApp, const_cast<char*>("C"), &info.hCon), 0u);
    CspKeyObj key;
    CspKeyObj_Init(&key);
    key.algId = CALG_SM2_SIGN;
    key.sessionFlag = 0;
    key.keyLen = 32;
    // The key of algId CALG_SM2_SIGN and length 32 is created through dev_GenRSAKeyPair, which
    // gives the container a pair to sign with.
    ASSERT_EQ(dev_GenRSAKeyPair(&info, &key), 0u);

    std::uint8_t data[32] = {1, 2, 3}, sig[64];
    std::uint32_t sigLen = sizeof sig;
    kv::plat::SetLastErrorCode(0);
    // With the two flags set to 1, the sign call fails with NTE_FAIL and last error 120, the
    // empty-slot code; with both set to 0 it returns a 64-byte signature.
    EXPECT_EQ(dev_PriKeySign(&info, &key, 1, 1, data, sizeof data, sig, &sigLen), NTE_FAIL);
    EXPECT_EQ(kv::plat::GetLastErrorCode(), 120u);
    // sigLen is an in/out length, so it is reset to the buffer size before the second call.
    sigLen = sizeof sig;
    EXPECT_EQ(dev_PriKeySign(&info, &key, 0, 0, data, sizeof data, sig, &sigLen), 0u);
    EXPECT_EQ(sigLen, 64u);
    CSP_SKF_CLOSE(SKF_CloseContainer, info.hCon);
    CSP_SKF_CLOSE(SKF_CloseApplication, info.hApp);
    CSP_SKF_CLOSE(SKF_DisConnectDev, info.hDev);
    fake.Reset();
    fake.Close();
    UnloadSKFFunctionList();
}

// The provider's trace in a private log folder for one test.
class TraceFile {
public:
    // The folder variable must be set before LibTraceSetPath is called, so that the trace file
    // lands in the temporary folder.
    TraceFile() {
        setenv("KVSOFT_LOG_DIR", dir_.c_str(), 1);
        LibTraceSetPath(LIBTRACE_CSP_PATH);
    }
    // The steps are undone in reverse order, so the provider stops tracing before the variable is
    // removed.
    ~TraceFile() {
        LibTraceSetPath(nullptr);
        unsetenv("KVSOFT_LOG_DIR");
    }
    // Reads the whole trace file as it stands, so each call sees everything written up to that
    // point.
    std::string Text() const {
        std::ifstream in(LibTraceFile(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    // folder_ is declared before dir_, so it already exists when dir_ is initialised from its
    // path; swapping the two would read a folder that has not been built yet.
    kv_test::TempFolder folder_{"kv-csp-trace"};
    std::string dir_ = folder_.path();
};

TEST(SkfBinding, MissingNamesAndLibraryAreTraced) {
    TraceFile trace;
    ASSERT_EQ(LoadSKFFunctionListFile(KV_FAKE_SKF_NORAW), 0);
    std::string text = trace.Text();
    // After this marker the trace names each entry that failed to bind, and it leaves out the
    // entries that did bind.
    EXPECT_NE(text.find("---->GetProcAddress "), std::string::npos) << text;
    EXPECT_NE(text.find("SKF_ECCSignRawData"), std::string::npos);
    EXPECT_EQ(text.find("SKF_ECCSignData"), std::string::npos);  // bound
    UnloadSKFFunctionList();
    // A failed load also writes the library path into the trace.
    EXPECT_EQ(LoadSKFFunctionListFile("/nonexistent/libX.so"), -1);
    EXPECT_NE(trace.Text().find("/nonexistent/libX.so"), std::string::npos);
    UnloadSKFFunctionList();
}

class DeviceLists : public FakeSkfTest {};

// The failed PIN and device-authentication steps are traced with their error codes, yet neither
// the PIN nor the key text appears in the trace.
TEST_F(DeviceLists, TracesNameTheStepNeverTheSecret) {
    TraceFile trace;
    OpenContext();
    EXPECT_EQ(dev_Login(info.hApp, "654321"), SAR_PIN_INCORRECT);
    EXPECT_NE(dev_AuthDev(info.hDev, "SECRETKEY0123456"), 0u);
    const std::string text = trace.Text();
    // The expected trace line ends in CR LF.
    EXPECT_NE(text.find("---->SKF_VerifyPIN. Error Code : 0x0A000024 \r\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("---->SKF_DevAuth. Error Code : "), std::string::npos);
    EXPECT_EQ(text.find("654321"), std::string::npos);
    EXPECT_EQ(text.find("SECRETKEY"), std::string::npos);
}

// dev_GetContainer rebuilds the list across every token and application; A2 adds nothing, so index
// 2 is c31, and index 4 lies past the four names and gives 259.
TEST_F(DeviceLists, ContainerListInTokenApplicationContainerOrder) {
    fake.AddToken("T1", 2);
    fake.AddContainer("T1", "A1", "c11");
    fake.AddContainer("T1", "A1", "c12");
    fake.AddContainer("T1", "A2", "");  // an application without containers
    fake.AddContainer("T1", "A3", "c31");
    fake.AddToken("T2", 1);
    fake.AddContainer("T2", "B1", "c21");
    const char* expected[] = {"c11", "c12", "c31", "c21"};
    char name[128];
    for (std::uint32_t i = 0; i < 4; ++i) {
        ASSERT_EQ(dev_GetContainer(name, i), 0u) << i;
        EXPECT_STREQ(name, expected[i]);
    }
    EXPECT_EQ(dev_GetContainer(name, 4), 259u);
    // Every handle opened for the walk has been closed again.
    EXPECT_EQ(fake.OpenHandles(), 0);

    // A failed step ends the rebuild with 648 and closes what it opened.
    fake.Fail("SKF_EnumContainer", SAR_FAIL);
    EXPECT_EQ(dev_GetContainer(name, 0), 648u);
    EXPECT_EQ(fake.OpenHandles(), 0);
    // After the failed rebuild no entry is left, so index 1 also gives 259.
    EXPECT_EQ(dev_GetContainer(name, 1), 259u);
}

// Token numbers start at 1, so with two tokens both 0 and 3 are refused, and number 2 names SN-B.
TEST_F(DeviceLists, TokenNumbersAndInformation) {
    fake.AddToken("SN-A", 2);
    fake.AddToken("SN-B", 1);
    char sn[33];
    for (std::uint32_t bad : {0u, 3u}) EXPECT_EQ(dev_GetDevSn(bad, sn), NTE_BAD_FLAGS) << bad;
    ASSERT_EQ(dev_GetDevSn(2, sn), 0u);
    EXPECT_STREQ(sn, "SN-B");
    char label[33], serial[33];
    // A null text pointer skips the certificate text; the label is the one the fake reports for
    // this token.
    ASSERT_EQ(dev_GetDevInfo("SN-A", label, serial, nullptr, 0), 0u);
    EXPECT_STREQ(label, "label-SN-A");
    EXPECT_STREQ(serial, "SN-A");
    EXPECT_EQ(dev_GetDevInfo("nobody", label, serial, nullptr, 0), 4319u);
    fake.Fail("SKF_GetDevInfo", SAR_FAIL);
    // Once SKF_GetDevInfo fails, both the information call and the serial lookup give 1107; a
    // failing device enumeration gives 648 instead.
    EXPECT_EQ(dev_GetDevInfo("SN-A", label, serial, nullptr, 0), 1107u);
    EXPECT_EQ(dev_GetDevSn(1, sn), 1107u);
    fake.Fail("SKF_EnumDev", SAR_FAIL);
    EXPECT_EQ(dev_GetDevSn(1, sn), 648u);
    EXPECT_EQ(fake.OpenHandles(), 0);
}

TEST_F(DeviceLists, CertificateTextAndCount) {
    fake.AddToken("T", 2);
    fake.AddContainer("T", "A", "c1");
    fake.AddContainer("T", "A", "c2");
    std::uint32_t count = 99;
    char text[1024];
    // With no certificates, the count is overwritten from 99 to 0 and the text is empty.
    ASSERT_EQ(dev_GetDevCertCt(1, &count), 0u);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(dev_GetDevInfo("T", nullptr, nullptr, text, sizeof text), 0u);
    EXPECT_STREQ(text, "");

    const Bytes alice = MakeCert(RsaKey(1024), "Alice"), bob = MakeCert(Sm2Key(), "Bob");
    // A short sequence that is not a certificate, used to show that an entry which does not parse
    // is still counted.
    const Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x00};
    fake.SetCert("T", "A", "c1", 0, alice.data(), ULONG(alice.size()));
    fake.SetCert("T", "A", "c1", 1, bob.data(), ULONG(bob.size()));
    fake.SetCert("T", "A", "c2", 1, junk.data(), ULONG(junk.size()));
    ASSERT_EQ(dev_GetDevCertCt(1, &count), 0u);
    // Three certificates across both containers, the junk one included.
    EXPECT_EQ(count, 3u);
    ASSERT_EQ(dev_GetDevInfo("T", nullptr, nullptr, text, sizeof text), 0u);
    // Encryption certificate first; one that does not parse gives an empty name.
    EXPECT_STREQ(text, "CN=Alice\r\nCN=Bob\r\nCN=\r\n");

    // A full buffer stops the text, not the count.
    char small[16];
    HANDLE hDev = nullptr;
    ASSERT_EQ(CSP_SKF(SKF_ConnectDev, const_cast<char*>("T"), &hDev), 0u);
    // small holds 16 bytes: "CN=Alice\r\n" needs 10 plus the terminator, and adding "CN=Bob\r\n"
    // would need 19, so the text stops after Alice while the count still reaches 3.
    ASSERT_EQ(dev_GetCertInfo(hDev, small, sizeof small, &count), 0u);
    EXPECT_STREQ(small, "CN=Alice\r\n");
    EXPECT_EQ(count, 3u);
    CSP_SKF_CLOSE(SKF_DisConnectDev, hDev);
    // Only one token exists, so number 2 is refused.
    EXPECT_EQ(dev_GetDevCertCt(2, &count), NTE_BAD_FLAGS);
    EXPECT_EQ(fake.OpenHandles(), 0);
}

TEST_F(DeviceLists, DeviceAuthenticationAndLogin) {
    OpenContext();
    // The factory key of the suite settings, as the token holds it.
    EXPECT_EQ(dev_AuthDev(info.hDev, nullptr), 0u);
    // This 16-byte key differs from the factory key; once the token holds it, the default key
    // fails and passing the key as text succeeds.
    const BYTE other[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                            '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    fake.SetDevAuthKey("TOK1", other);
    EXPECT_EQ(dev_AuthDev(info.hDev, nullptr), SAR_FAIL);
    EXPECT_EQ(dev_AuthDev(info.hDev, "0123456789abcdef"), 0u);
    EXPECT_EQ(fake.OpenKeyHandles(), 0);

    // The key handle is closed also when the encryption fails.
    fake.Fail("SKF_Encrypt", SAR_INDATALENERR);
    EXPECT_EQ(dev_AuthDev(info.hDev, "0123456789abcdef"), SAR_INDATALENERR);
    EXPECT_EQ(fake.OpenKeyHandles(), 0);
    // The SKF_DevAuth calls run as success, failure, success; the fourth attempt returns at the
    // failing SKF_Encrypt before reaching SKF_DevAuth, which leaves three.
    EXPECT_EQ(fake.Calls("SKF_DevAuth"), 3u);

    EXPECT_EQ(dev_Login(info.hApp, "123456"), 0u);
    EXPECT_EQ(dev_Login(info.hApp, "654321"), SAR_PIN_INCORRECT);

    std::uint8_t buf[2000];
    // The random call accepts at most 1024 bytes, so 1025 is refused; a token failure comes back
    // as NTE_FAIL.
    EXPECT_EQ(uk_GenRandom(&info, 1025, buf), NTE_BAD_LEN);
    EXPECT_EQ(uk_GenRandom(&info, 1024, buf), 0u);
    fake.Fail("SKF_GenRandom", SAR_FAIL);
    EXPECT_EQ(uk_GenRandom(&info, 16, buf), NTE_FAIL);
}

}  // namespace
}  // namespace csp_test
