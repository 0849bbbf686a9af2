// The fixture of the cryptographic-function tests: the personalised
// simulated token served from a private folder, the real SKF library bound
// in process, and counting wrappers around the SKF entries that open and
// close hash and key handles. Each test gets an initialised library with a
// read/write session in which the user is logged in.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/suite_settings.h"
#include "core/lib_object.h"
#include "device/p11_factory.h"
#include "device/ulvar_dev.h"
#include "include/cryptoki.h"
#include "include/p11_vendor.h"
#include "p11_test_util.h"
#include "personalised_image.h"
#include "session/session_obj.h"
#include "sim_process.h"

namespace p11crypto {

using Bytes = std::vector<CK_BYTE>;

Bytes Hex(const std::string& hex);
std::string ToHex(const Bytes& b);
inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The SKF hash and key handles opened and not yet closed.
struct HandleBook {
    static std::mutex lock;
    static std::set<void*> open;
    static int opened;
    static int closed;
    static std::size_t OpenCount() {
        std::lock_guard<std::mutex> g(lock);
        return open.size();
    }
};

// What the SKF library was last asked (through the same wrappers).
struct SkfSeen {
    static unsigned long lastAlg;    // SKF_SetSymmKey's algorithm
    static unsigned long lastIvLen;  // SKF_EncryptInit's parameter block
    static unsigned long lastPadding;
    static CK_BYTE lastIv[16];
    static int digestInits;
    static int randoms;  // SKF_GenRandom calls
};

CUlvarDev* Backend();

class CryptoToken : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // A read/write session with the user logged in (the test's session).
    CK_SESSION_HANDLE Session() const { return session_; }
    CK_SESSION_HANDLE OpenSession(bool readWrite);
    CSessionObj* SessionObj(CK_SESSION_HANDLE h) const { return GetP11lib()->GetSession(h); }
    CK_SLOT_ID Slot() const { return 1; }

    // A session secret key made with C_CreateObject.
    CK_OBJECT_HANDLE SecretKey(CK_KEY_TYPE keyType, const Bytes& value,
                               std::vector<CK_ATTRIBUTE> extra = {});
    Bytes Attribute(CK_OBJECT_HANDLE key, CK_ATTRIBUTE_TYPE type);

    // Single-part and multi-part runs (pieces of piece bytes, 0: one piece).
    CK_RV EncryptAll(CK_OBJECT_HANDLE key, CK_MECHANISM m, const Bytes& in, Bytes* out,
                     std::size_t piece = 0);
    CK_RV DecryptAll(CK_OBJECT_HANDLE key, CK_MECHANISM m, const Bytes& in, Bytes* out,
                     std::size_t piece = 0);
    CK_RV DigestAll(CK_MECHANISM_TYPE mech, const Bytes& in, Bytes* out, std::size_t piece = 0);

    static inline std::unique_ptr<kv::sim::SimProcess> sim_;
    static inline std::unique_ptr<kv_test::TempFolder> logs_;
    static inline std::string error_;
    CK_SESSION_HANDLE session_ = 0;
};

}  // namespace p11crypto
