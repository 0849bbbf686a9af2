// Calls whose length argument claims far more than the caller's buffer
// holds (0xFFFFFFFF over 32 or 64 bytes): each is answered as it is without
// a log folder when a log folder is present (logging reads no more of the
// caller's buffer than the call does), none allocates by the claimed length
// (the process's peak resident size grows by less than 100 MB), and an IV length that no
// algorithm can use is refused.
#include <sys/resource.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "personalised_image.h"
#include "skf_sim.h"

namespace skftest {
namespace {

constexpr ULONG kHuge = 0xFFFFFFFFu;

long PeakKiB() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

class BadLengths : public SkfSimTest {};

TEST_F(BadLengths, SameAnswersWithAndWithoutALogFolderAndNoLargeAllocation) {
    ASSERT_NO_FATAL_FAILURE(OpenOneApp());
    std::string conName = "badlen";
    HCONTAINER con = nullptr;
    ASSERT_EQ(SKF(SKF_CreateContainer)(app_, conName.data(), &con), SAR_OK);
    ECCPUBLICKEYBLOB pub{};
    ASSERT_EQ(SKF(SKF_GenECCKeyPair)(con, SGD_SM2_1, &pub), SAR_OK);

    BYTE key16[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    HANDLE sm4 = nullptr, aes = nullptr, macKey = nullptr, mac = nullptr, hash = nullptr;
    ASSERT_EQ(SKF(SKF_SetSymmKey)(dev_, key16, SGD_SM4_ECB, &sm4), SAR_OK);
    ASSERT_EQ(SKF(SKF_SetSymmKey)(dev_, key16, SGD_AES128_ECB, &aes), SAR_OK);
    ASSERT_EQ(SKF(SKF_SetSymmKey)(dev_, key16, SGD_SM4_CBC, &macKey), SAR_OK);
    BLOCKCIPHERPARAM param{};
    param.IVLen = 16;
    ASSERT_EQ(SKF(SKF_MacInit)(macKey, &param, &mac), SAR_OK);
    ASSERT_EQ(SKF(SKF_DigestInit)(dev_, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);

    // The caller's buffers: 32 and 64 bytes.
    BYTE in32[32] = {0x30, 0x82, 0x01, 0x00};
    BYTE in64[64] = {};
    BYTE out[64];
    ECCSIGNATUREBLOB sig{};
    RSAPUBLICKEYBLOB rsaPub{};
    rsaPub.AlgID = SGD_RSA;
    rsaPub.BitLen = 1024;
    HANDLE made = nullptr;
    struct Row {
        const char* name;
        std::function<ULONG()> call;
    };
    const std::vector<Row> rows = {
        {"ImportCertificate", [&] { return SKF(SKF_ImportCertificate)(con, TRUE, in32, kHuge); }},
        {"ImportRSAKeyPair",
         [&] { return SKF(SKF_ImportRSAKeyPair)(con, SGD_SM4_ECB, in64, kHuge, in64, 64); }},
        {"ImportRSAKeyPair data",
         [&] { return SKF(SKF_ImportRSAKeyPair)(con, SGD_SM4_ECB, in64, 64, in64, kHuge); }},
        {"RSASignData",
         [&] {
             ULONG n = sizeof out;
             return SKF(SKF_RSASignData)(con, in32, kHuge, out, &n);
         }},
        {"RSAVerify", [&] { return SKF(SKF_RSAVerify)(dev_, &rsaPub, in32, kHuge, in64, 64); }},
        {"RSAVerify signature",
         [&] { return SKF(SKF_RSAVerify)(dev_, &rsaPub, in32, 32, in64, kHuge); }},
        {"ECCSignData", [&] { return SKF(SKF_ECCSignData)(con, in32, kHuge, &sig); }},
        {"ECCVerify", [&] { return SKF(SKF_ECCVerify)(dev_, &pub, in32, kHuge, &sig); }},
        {"ExtECCVerify", [&] { return SKF(SKF_ExtECCVerify)(dev_, &pub, in32, kHuge, &sig); }},
        {"ImportSessionKey",
         [&] { return SKF(SKF_ImportSessionKey)(con, SGD_SM4_ECB, in64, kHuge, &made); }},
        {"GenerateAgreementDataWithECC",
         [&] {
             ECCPUBLICKEYBLOB temp{};
             return SKF(SKF_GenerateAgreementDataWithECC)(con, SGD_SM4_ECB, &temp, in32, kHuge,
                                                          &made);
         }},
        {"DigestInit ID",
         [&] { return SKF(SKF_DigestInit)(dev_, SGD_SM3, &pub, in32, kHuge, &made); }},
        {"Mac",
         [&] {
             ULONG n = sizeof out;
             return SKF(SKF_Mac)(mac, in32, kHuge, out, &n);
         }},
        {"MacUpdate", [&] { return SKF(SKF_MacUpdate)(mac, in64, kHuge); }},
        {"Encrypt SM4",
         [&] {
             ULONG n = sizeof out;
             SKF(SKF_EncryptInit)(sm4, param);
             return SKF(SKF_Encrypt)(sm4, in32, kHuge, out, &n);
         }},
        {"Decrypt AES",
         [&] {
             ULONG n = sizeof out;
             SKF(SKF_DecryptInit)(aes, param);
             return SKF(SKF_Decrypt)(aes, in64, kHuge, out, &n);
         }},
        {"DecryptUpdate AES",
         [&] {
             ULONG n = sizeof out;
             SKF(SKF_DecryptInit)(aes, param);
             return SKF(SKF_DecryptUpdate)(aes, in64, kHuge, out, &n);
         }},
        {"RSADecrypt",
         [&] {
             ULONG n = sizeof out;
             return SKF(SKF_RSADecrypt)(con, in64, kHuge, out, &n);
         }},
        {"ExtRSAPubKeyOperation",
         [&] {
             ULONG n = sizeof out;
             return SKF(SKF_ExtRSAPubKeyOperation)(dev_, &rsaPub, in32, kHuge, out, &n);
         }},
    };

    auto run = [&] {
        std::vector<ULONG> answers;
        for (const Row& r : rows) {
            made = nullptr;
            answers.push_back(r.call());
            if (made != nullptr) SKF(SKF_CloseHandle)(made);
        }
        return answers;
    };
    const long peakBefore = PeakKiB();
    const std::string logDir = logDir_.string();
    ::unsetenv("KVSOFT_LOG_DIR");
    const std::vector<ULONG> without = run();
    ::setenv("KVSOFT_LOG_DIR", logDir.c_str(), 1);
    const std::vector<ULONG> with = run();
    ASSERT_EQ(with.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(with[i], without[i]) << rows[i].name;
        EXPECT_NE(without[i], SAR_OK) << rows[i].name;
    }
    // Earlier tests of this program may have set the peak; what the calls
    // add to it stays far below what any allocation by a claimed length
    // would (4 GiB).
    EXPECT_LT(PeakKiB() - peakBefore, 100L * 1024) << "growth of the peak resident size in KiB";

    // An IV longer than the parameter block can hold is refused; one the
    // algorithm uses is taken.
    BLOCKCIPHERPARAM longIv{};
    longIv.IVLen = kHuge;
    EXPECT_EQ(SKF(SKF_EncryptInit)(sm4, longIv), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF(SKF_DecryptInit)(aes, longIv), SAR_INVALIDPARAMERR);
    HANDLE mac2 = nullptr;
    EXPECT_EQ(SKF(SKF_MacInit)(macKey, &longIv, &mac2), SAR_INVALIDPARAMERR);
    EXPECT_EQ(mac2, nullptr);
    longIv.IVLen = MAX_IV_LEN + 1;
    EXPECT_EQ(SKF(SKF_EncryptInit)(sm4, longIv), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF(SKF_EncryptInit)(sm4, param), SAR_OK);

    for (HANDLE h : {sm4, aes, mac, macKey, hash}) SKF(SKF_CloseHandle)(h);
    SKF(SKF_CloseContainer)(con);
    EXPECT_EQ(SKF(SKF_DeleteContainer)(app_, conName.data()), SAR_OK);
}

// A token pulled out while its handles are open: the calls on them that
// reach for the token answer SAR_DEVICE_REMOVED (file, container, cipher,
// device and random calls); a call refused for its arguments keeps its
// answer; SKF_ConnectDev of the pulled token still answers SAR_FAIL (the
// token is not found by name), and SKF_GetDevState reports it absent.
TEST_F(BadLengths, PulledTokenAnswersDeviceRemoved) {
    ASSERT_NO_FATAL_FAILURE(OpenOneApp());
    std::string fileName = "pulled", conName = "pulledcon";
    ASSERT_EQ(
        SKF(SKF_CreateFile)(app_, fileName.data(), 16, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT),
        SAR_OK);
    HCONTAINER con = nullptr;
    ASSERT_EQ(SKF(SKF_CreateContainer)(app_, conName.data(), &con), SAR_OK);
    ECCPUBLICKEYBLOB pub{};
    ASSERT_EQ(SKF(SKF_GenECCKeyPair)(con, SGD_SM2_1, &pub), SAR_OK);
    BYTE key16[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    HANDLE sm4 = nullptr;
    ASSERT_EQ(SKF(SKF_SetSymmKey)(dev_, key16, SGD_SM4_ECB, &sm4), SAR_OK);
    BLOCKCIPHERPARAM param{};
    ASSERT_EQ(SKF(SKF_EncryptInit)(sm4, param), SAR_OK);
    const std::string serial = kv::testdata::kPersonalisedSerial;

    ASSERT_EQ(sim_.control(serial, "remove").rfind("ok", 0), 0u);
    ASSERT_TRUE(sim_.waitDescriptor(serial, false));

    BYTE buf[64] = {}, out[64];
    ULONG n = sizeof out;
    EXPECT_EQ(SKF(SKF_ReadFile)(app_, fileName.data(), 0, 16, out, &n), SAR_DEVICE_REMOVED);
    EXPECT_EQ(SKF(SKF_WriteFile)(app_, fileName.data(), 0, buf, 16), SAR_DEVICE_REMOVED);
    ULONG size = 0;
    EXPECT_EQ(SKF(SKF_EnumFiles)(app_, nullptr, &size), SAR_DEVICE_REMOVED);
    EXPECT_EQ(SKF(SKF_EnumContainer)(app_, nullptr, &size), SAR_DEVICE_REMOVED);
    ECCSIGNATUREBLOB sig{};
    EXPECT_EQ(SKF(SKF_ECCSignData)(con, buf, 32, &sig), SAR_DEVICE_REMOVED);
    n = sizeof out;
    EXPECT_EQ(SKF(SKF_Encrypt)(sm4, buf, 32, out, &n), SAR_DEVICE_REMOVED);
    EXPECT_EQ(SKF(SKF_GenRandom)(dev_, out, 8), SAR_DEVICE_REMOVED);
    DEVINFO info{};
    EXPECT_EQ(SKF(SKF_GetDevInfo)(dev_, &info), SAR_DEVICE_REMOVED);
    // Refused for its arguments before the token is asked: as before.
    EXPECT_EQ(SKF(SKF_GenRandom)(dev_, nullptr, 8), SAR_INVALIDPARAMERR);
    n = 1;
    EXPECT_EQ(SKF(SKF_ReadFile)(app_, fileName.data(), 0, 16, out, &n), SAR_DEVICE_REMOVED);
    // Connecting by name finds no token: SAR_FAIL, as for any name not found.
    std::string s = serial;
    DEVHANDLE again = nullptr;
    EXPECT_EQ(SKF(SKF_ConnectDev)(s.data(), &again), SAR_FAIL);
    ULONG state = 7;
    EXPECT_EQ(SKF(SKF_GetDevState)(s.data(), &state), SAR_OK);
    EXPECT_EQ(state, 0u);
    SKF(SKF_CloseHandle)(sm4);
    SKF(SKF_CloseContainer)(con);
}

}  // namespace
}  // namespace skftest
