/*
 * Builds the suite's environment and the helpers its tests share. Set-up runs once per suite: it
 * points the library's logs at a temporary folder, starts the simulated token and binds the real
 * SKF library. It then swaps five entries of the bound table for wrappers that forward to the
 * saved real entries, while counting hash and key handles in HandleBook and recording requests in
 * SkfSeen. Each test initialises the library, opens a read/write session on slot 1 and logs the
 * user in; after its C_Finalize, HandleBook must hold no open handle. CipherRun and DigestAll
 * drive Cryptoki ciphers and digests, whole or in pieces, with a size query before each output
 * call.
 */
#include "crypto_fixture.h"

#include <cstdio>
#include <cstring>

#include "BrenvoSKF/include/skf_api.h"

namespace p11crypto {

std::mutex HandleBook::lock;
std::set<void*> HandleBook::open;
int HandleBook::opened = 0;
int HandleBook::closed = 0;

unsigned long SkfSeen::lastAlg = 0;
unsigned long SkfSeen::lastIvLen = 0;
unsigned long SkfSeen::lastPadding = 0;
CK_BYTE SkfSeen::lastIv[16] = {};
int SkfSeen::digestInits = 0;
int SkfSeen::randoms = 0;

namespace {

// The real entries the wrappers forward to, saved by Wrap; they stay null until the suite's set-up
// runs.
PFN_SKF_DigestInit g_digestInit = nullptr;
PFN_SKF_SetSymmKey g_setSymmKey = nullptr;
PFN_SKF_CloseHandle g_closeHandle = nullptr;
PFN_SKF_EncryptInit g_encryptInit = nullptr;
PFN_SKF_GenRandom g_genRandom = nullptr;

// Records a handle only when the open succeeded, so a failed call's output never enters the set.
void Opened(ULONG rv, HANDLE h) {
    if (rv != SAR_OK) return;
    std::lock_guard<std::mutex> g(HandleBook::lock);
    HandleBook::open.insert(h);
    ++HandleBook::opened;
}

// Counts every SKF_DigestInit call, failed ones too, so tests can tell whether a request reached
// the SKF library at all.
ULONG CountingDigestInit(DEVHANDLE dev, ULONG alg, ECCPUBLICKEYBLOB* pub, BYTE* id, ULONG idLen,
                         HANDLE* h) {
    ++SkfSeen::digestInits;
    const ULONG rv = g_digestInit(dev, alg, pub, id, idLen, h);
    Opened(rv, *h);
    return rv;
}

// Records the algorithm before the call, so lastAlg shows the request even when the SKF library
// refuses it.
ULONG CountingSetSymmKey(DEVHANDLE dev, BYTE* key, ULONG alg, HANDLE* h) {
    SkfSeen::lastAlg = alg;
    const ULONG rv = g_setSymmKey(dev, key, alg, h);
    Opened(rv, *h);
    return rv;
}

// Copies the first 16 bytes of the IV whatever IVLen says; tests compare only the first IVLen of
// them.
ULONG SeeingEncryptInit(HANDLE h, BLOCKCIPHERPARAM param) {
    SkfSeen::lastIvLen = param.IVLen;
    SkfSeen::lastPadding = param.PaddingType;
    std::memcpy(SkfSeen::lastIv, param.IV, sizeof SkfSeen::lastIv);
    return g_encryptInit(h, param);
}

ULONG CountingGenRandom(DEVHANDLE dev, BYTE* out, ULONG len) {
    ++SkfSeen::randoms;
    return g_genRandom(dev, out, len);
}

// Only a handle recorded as open counts as closed, so closing one the wrappers never saw leaves
// the counters alone. The lock is released before the real close runs.
ULONG CountingCloseHandle(HANDLE h) {
    {
        std::lock_guard<std::mutex> g(HandleBook::lock);
        if (HandleBook::open.erase(h) != 0) ++HandleBook::closed;
    }
    return g_closeHandle(h);
}

// Puts the wrapper into the table once (the table stays bound for the
// process; each test suite comes here again).
template <class T>
void Wrap(kv::skf::SKFFunctionList* t, std::size_t slot, T* real, T wrapper) {
    // Without this check, a later suite would save the wrapper itself as the real entry, and the
    // wrapper would then call itself without end.
    if (t->slot[slot] == reinterpret_cast<void*>(wrapper)) return;
    *real = reinterpret_cast<T>(t->slot[slot]);
    t->slot[slot] = reinterpret_cast<void*>(wrapper);
}

}  // namespace

// Takes two hex digits per byte, so "0a1b" gives {0x0a, 0x1b}. A trailing odd digit is ignored,
// and std::stoi throws on a pair that is not hex.
Bytes Hex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<CK_BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Writes two lower-case digits per byte; buf has room for both plus the terminating NUL.
std::string ToHex(const Bytes& b) {
    std::string s;
    char buf[3];
    for (CK_BYTE c : b) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        s += buf;
    }
    return s;
}

CUlvarDev* Backend() {
    return dynamic_cast<CUlvarDev*>(CP11Factory::GetInstance()->GetSupportDev(true));
}

void CryptoToken::SetUpTestSuite() {
    // Each step returns an empty string on success, or a message that ends the lambda early.
    // error_ keeps what SetUpSteps returns, and SetUp fails every test while it is not empty. The
    // log folder and its environment variable come before binding, as does serving the simulated
    // token.
    error_ = kv_test::SetUpSteps([] {
        logs_ = std::make_unique<kv_test::TempFolder>("kvp11");
        ::setenv("KVSOFT_LOG_DIR", logs_->path().c_str(), 1);
        sim_ = std::make_unique<kv::sim::SimProcess>();
        if (std::string e = sim_->installPersonalised(); !e.empty()) return e;
        if (std::string e = sim_->serve({kv::testdata::kPersonalisedSerial}); !e.empty()) return e;
        sim_->exportTokenDir();
        if (std::string e = p11test::BindRealSkf(); !e.empty()) return e;
        kv::skf::SKFFunctionList* t = Backend()->FuncList();
        // This is checked before wrapping, so a library without SKF_DigestInit is reported rather
        // than a null real entry being saved.
        if (t->slot[kv::skf::slot::SKF_DigestInit] == nullptr)
            return std::string("the SKF library has no SKF_DigestInit");
        Wrap(t, kv::skf::slot::SKF_DigestInit, &g_digestInit, &CountingDigestInit);
        Wrap(t, kv::skf::slot::SKF_SetSymmKey, &g_setSymmKey, &CountingSetSymmKey);
        Wrap(t, kv::skf::slot::SKF_CloseHandle, &g_closeHandle, &CountingCloseHandle);
        Wrap(t, kv::skf::slot::SKF_EncryptInit, &g_encryptInit, &SeeingEncryptInit);
        Wrap(t, kv::skf::slot::SKF_GenRandom, &g_genRandom, &CountingGenRandom);
        return std::string();
    });
}

void CryptoToken::TearDownTestSuite() {
    sim_.reset();
    logs_.reset();
}

void CryptoToken::SetUp() {
    // A failed suite set-up ends every test here, before any Cryptoki call.
    ASSERT_EQ(error_, "") << "the suite's set-up failed";
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    session_ = OpenSession(true);
    ASSERT_NE(session_, 0u);
    const std::string pin = SuiteSettings_Get().factoryUserPin;
    // C_Login takes a non-const pointer, hence the const_cast; the length is the PIN's byte count
    // without a terminator.
    ASSERT_EQ(C_Login(session_, CKU_USER,
                      reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size()),
              CKR_OK);
}

void CryptoToken::TearDown() {
    // After a failed suite set-up nothing was initialised, so there is nothing to finalize or
    // check.
    if (!error_.empty()) return;
    // C_Finalize comes before the handle check, so any operation a test leaves running must have
    // its handles closed by it.
    C_Finalize(nullptr);
    // Every hash and key handle a test opened is closed by its end.
    EXPECT_EQ(HandleBook::OpenCount(), 0u);
}

CK_SESSION_HANDLE CryptoToken::OpenSession(bool readWrite) {
    CK_SESSION_HANDLE h = 0;
    const CK_FLAGS flags = CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0);
    if (C_OpenSession(Slot(), flags, nullptr, nullptr, &h) != CKR_OK) return 0;
    return h;
}

CK_OBJECT_HANDLE CryptoToken::SecretKey(CK_KEY_TYPE keyType, const Bytes& value,
                                        std::vector<CK_ATTRIBUTE> extra) {
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_BBOOL no = CK_FALSE;
    // The template points at locals and at value's bytes, all alive until C_CreateObject returns.
    // CKA_TOKEN false makes a session object, and extra follows the four base attributes. A
    // failure gives 0.
    std::vector<CK_ATTRIBUTE> t = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_TOKEN, &no, sizeof no},
        {CKA_VALUE, const_cast<CK_BYTE*>(value.data()), value.size()},
    };
    t.insert(t.end(), extra.begin(), extra.end());
    CK_OBJECT_HANDLE h = 0;
    if (C_CreateObject(session_, t.data(), t.size(), &h) != CKR_OK) return 0;
    return h;
}

// Reads the length first, then the value into a buffer of that size. Any failure gives an empty
// result, as does a zero-length attribute.
Bytes CryptoToken::Attribute(CK_OBJECT_HANDLE key, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a = {type, nullptr, 0};
    if (C_GetAttributeValue(session_, key, &a, 1) != CKR_OK) return {};
    Bytes v(a.ulValueLen);
    a.pValue = v.data();
    if (C_GetAttributeValue(session_, key, &a, 1) != CKR_OK) return {};
    return v;
}

namespace {

using InitFn = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
using OneFn = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
using FinalFn = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR);

// With piece 0, the single-part function runs twice: a size query with null output, then the call
// into a buffer of the reported size. Otherwise each piece goes through a sized update, and the
// final follows the same pattern. For example, 64 bytes in pieces of 13 make updates of 13, 13,
// 13, 13 and 12. The input is copied first, so in and out may be the same vector.
CK_RV CipherRun(CK_SESSION_HANDLE s, InitFn init, OneFn one, OneFn update, FinalFn final,
                CK_OBJECT_HANDLE key, CK_MECHANISM m, const Bytes& in, Bytes* out,
                std::size_t piece) {
    CK_RV rv = init(s, &m, key);
    if (rv != CKR_OK) return rv;
    Bytes data = in;
    data.reserve(1);  // a buffer also for no data
    if (piece == 0) {
        CK_ULONG len = 0;
        rv = one(s, data.data(), data.size(), nullptr, &len);
        if (rv != CKR_OK) return rv;
        out->assign(len, 0);
        rv = one(s, data.data(), data.size(), out->data(), &len);
        if (rv == CKR_OK) out->resize(len);
        return rv;
    }
    out->clear();
    // Empty input with a nonzero piece makes no update at all, only the final.
    for (std::size_t pos = 0; pos < data.size(); pos += piece) {
        const std::size_t n = std::min(piece, data.size() - pos);
        CK_ULONG len = 0;
        rv = update(s, data.data() + pos, n, nullptr, &len);
        if (rv != CKR_OK) return rv;
        // One byte more than reported keeps the buffer non-empty when len is 0, so the second call
        // gets a real pointer and is not another size query.
        Bytes part(len + 1);
        rv = update(s, data.data() + pos, n, part.data(), &len);
        if (rv != CKR_OK) return rv;
        out->insert(out->end(), part.begin(), part.begin() + len);
    }
    CK_ULONG len = 0;
    rv = final(s, nullptr, &len);
    if (rv != CKR_OK) return rv;
    Bytes last(len + 1);
    rv = final(s, last.data(), &len);
    if (rv == CKR_OK) out->insert(out->end(), last.begin(), last.begin() + len);
    return rv;
}

}  // namespace

CK_RV CryptoToken::EncryptAll(CK_OBJECT_HANDLE key, CK_MECHANISM m, const Bytes& in, Bytes* out,
                              std::size_t piece) {
    return CipherRun(session_, &C_EncryptInit, &C_Encrypt, &C_EncryptUpdate, &C_EncryptFinal, key,
                     m, in, out, piece);
}

CK_RV CryptoToken::DecryptAll(CK_OBJECT_HANDLE key, CK_MECHANISM m, const Bytes& in, Bytes* out,
                              std::size_t piece) {
    return CipherRun(session_, &C_DecryptInit, &C_Decrypt, &C_DecryptUpdate, &C_DecryptFinal, key,
                     m, in, out, piece);
}

// Follows the same pattern as CipherRun, but updates return no output, so only the final needs a
// size query.
CK_RV CryptoToken::DigestAll(CK_MECHANISM_TYPE mech, const Bytes& in, Bytes* out,
                             std::size_t piece) {
    CK_MECHANISM m = {mech, nullptr, 0};
    CK_RV rv = C_DigestInit(session_, &m);
    if (rv != CKR_OK) return rv;
    Bytes data = in;
    if (piece == 0) {
        CK_ULONG len = 0;
        rv = C_Digest(session_, data.data(), data.size(), nullptr, &len);
        if (rv != CKR_OK) return rv;
        out->assign(len, 0);
        rv = C_Digest(session_, data.data(), data.size(), out->data(), &len);
        if (rv == CKR_OK) out->resize(len);
        return rv;
    }
    for (std::size_t pos = 0; pos < data.size(); pos += piece) {
        rv = C_DigestUpdate(session_, data.data() + pos, std::min(piece, data.size() - pos));
        if (rv != CKR_OK) return rv;
    }
    CK_ULONG len = 0;
    rv = C_DigestFinal(session_, nullptr, &len);
    if (rv != CKR_OK) return rv;
    out->assign(len, 0);
    rv = C_DigestFinal(session_, out->data(), &len);
    if (rv == CKR_OK) out->resize(len);
    return rv;
}

}  // namespace p11crypto
