// The operation machinery of a session driven by a scripted test key: the
// initialisation order, one operation per kind, the size protocol of the
// single-part functions, and when an operation ends (success and every
// failure except CKR_BUFFER_TOO_SMALL; a size query keeps it).
#include <cstring>
#include <memory>

#include "crypto_fixture.h"
#include "object/key_object.h"
#include "slot/slot_token_obj.h"

namespace p11crypto {
namespace {

using KeyOp = CSessionObj::KeyOp;

// What the test key answers, and what was asked of it.
struct Script {
    // Bytes a final step of a cipher writes, used both by GetOutSize and by the cipher final
    // steps; 4 bytes with 8 bytes of input gives the 12 that the single-part cases expect.
    CK_ULONG finalLen = 4;  // bytes a final step of a cipher writes
    CK_ULONG sigLen = 8;    // signature length
    // GetOutSize returns this before it writes any size; FailSize sets it so that a single-part
    // encrypt ends at its size step.
    CK_RV sizeRv = CKR_OK;
    // Every *Init of the key returns this; when it fails, the session's initialisation fails with
    // it and no operation is left behind, as InitialisationOrder checks.
    CK_RV initRv = CKR_OK;
    // Each update returns this before it writes anything; cases set it to a failure or to
    // CKR_BUFFER_TOO_SMALL.
    CK_RV updateRv = CKR_OK;
    // Each final step returns this before it writes anything, VerifyFinal included; cases set it
    // to key codes that the session has to translate.
    CK_RV finalRv = CKR_OK;
    // Counts Clone calls, which is how many working copies the session took of the key.
    int copies = 0;
    // The number of CTestKey objects alive for this script, the listed key and its working copies
    // alike; the tests read it to see when copies are freed.
    int alive = 0;
};

// A secret key whose every answer comes from the shared Script, so a case can change the outcome
// after the key is listed or copied.
class CTestKey : public CKeyObject {
public:
    explicit CTestKey(std::shared_ptr<Script> s)
        : CKeyObject(CKO_SECRET_KEY, CKK_GENERIC_SECRET), s_(std::move(s)) {
        // All six usage flags start true, so each kind of initialisation passes the usage check;
        // InitialisationOrder later clears two of them through C_SetAttributeValue.
        for (CK_ATTRIBUTE_TYPE t :
             {CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER, CKA_VERIFY, CKA_VERIFY_RECOVER})
            AddBool(t, true);
        ++s_->alive;
    }
    ~CTestKey() override { --s_->alive; }

    // The copy shares the same Script, so it also counts in alive and follows any later change to
    // the script.
    std::unique_ptr<CP11Object> Clone() const override {
        ++s_->copies;
        return CloneWithDevice(new CTestKey(s_));
    }
    // The storage hooks do nothing, so the key exists only in the slot's list.
    CK_RV InitPrivateAttr(DataObjInfoBlock*) override { return CKR_OK; }
    CK_RV ModifyPrivateAttr() override { return CKR_OK; }
    CK_RV DelFromToken() override { return CKR_OK; }
    CK_RV SaveObjToToken() override { return CKR_OK; }

    CK_RV GetOutSize(CK_ATTRIBUTE_TYPE op, CK_ULONG inLen, bool, CK_ULONG* size) override {
        if (s_->sizeRv != CKR_OK) return s_->sizeRv;
        *size = op == CKA_SIGN ? s_->sigLen : inLen + s_->finalLen;
        return CKR_OK;
    }
    // All four initialisations ignore the mechanism and answer with initRv.
    CK_RV EncryptInit(const CK_MECHANISM*) override { return s_->initRv; }
    CK_RV DecryptInit(const CK_MECHANISM*) override { return s_->initRv; }
    CK_RV SignInit(const CK_MECHANISM*) override { return s_->initRv; }
    CK_RV VerifyInit(const CK_MECHANISM*) override { return s_->initRv; }
    CK_RV EncryptUpdate(const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* outLen) override {
        return Update(in, n, out, outLen);
    }
    CK_RV DecryptUpdate(const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* outLen) override {
        return Update(in, n, out, outLen);
    }
    CK_RV EncryptFinal(CK_BYTE* out, CK_ULONG* outLen) override {
        return Final(out, outLen, s_->finalLen);
    }
    CK_RV DecryptFinal(CK_BYTE* out, CK_ULONG* outLen) override {
        return Final(out, outLen, s_->finalLen);
    }
    // The sign and verify updates take no output and only report updateRv.
    CK_RV SignUpdate(const CK_BYTE*, CK_ULONG) override { return s_->updateRv; }
    CK_RV VerifyUpdate(const CK_BYTE*, CK_ULONG) override { return s_->updateRv; }
    CK_RV SignFinal(CK_BYTE* out, CK_ULONG* outLen) override {
        return Final(out, outLen, s_->sigLen);
    }
    // The signature passed in is ignored; only finalRv decides the result.
    CK_RV VerifyFinal(const CK_BYTE*, CK_ULONG) override { return s_->finalRv; }

private:
    // Echoes the input as the output under the size protocol: a null output asks for the size, a
    // short buffer gets the needed size with CKR_BUFFER_TOO_SMALL, and otherwise n bytes are
    // copied.
    CK_RV Update(const CK_BYTE* in, CK_ULONG n, CK_BYTE* out, CK_ULONG* outLen) {
        if (s_->updateRv != CKR_OK) return s_->updateRv;
        if (out == nullptr) {
            *outLen = n;
            return CKR_OK;
        }
        // The needed length is written back even when the call refuses, so the caller learns the
        // size.
        if (*outLen < n) {
            *outLen = n;
            return CKR_BUFFER_TOO_SMALL;
        }
        if (n != 0) std::memcpy(out, in, n);
        *outLen = n;
        return CKR_OK;
    }
    // Follows the same protocol as Update but for a fixed need, which is finalLen for the cipher
    // finals and sigLen for SignFinal; on success the output is filled with one constant byte.
    CK_RV Final(CK_BYTE* out, CK_ULONG* outLen, CK_ULONG need) {
        if (s_->finalRv != CKR_OK) return s_->finalRv;
        if (out == nullptr) {
            *outLen = need;
            return CKR_OK;
        }
        if (*outLen < need) {
            *outLen = need;
            return CKR_BUFFER_TOO_SMALL;
        }
        std::memset(out, 0xEE, need);
        *outLen = need;
        return CKR_OK;
    }
    std::shared_ptr<Script> s_;
};

// Input for every step; each step takes its first 8 bytes, and C_Verify also passes them as the
// signature.
CK_BYTE g_in[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// 64 bytes, more than any length the key asks for here (at most 12).
CK_BYTE g_out[64];
// The in/out length of the last step; TakeStep sets it, and WhenOperationsEnd compares it with
// wantLen afterwards.
CK_ULONG g_len;

// The step each case takes after its initialisation.
enum class Step {
    Single,          // C_Encrypt / C_Decrypt / C_Sign / C_SignRecover / C_Verify / C_VerifyRecover
    SingleQuery,     // the same with a null output
    SingleTooSmall,  // the same with a 2-byte output
    Update,          // C_*Update
    Final,           // C_EncryptFinal / C_DecryptFinal / C_SignFinal / C_VerifyFinal
    // A final step with a null output, which asks only for the size.
    FinalQuery,
    // A final step with a 2-byte output.
    FinalTooSmall,
};

// The recovery kinds have single-part steps only.
enum class Kind { Encrypt, Decrypt, Sign, SignRecover, Verify, VerifyRecover };

// Maps a kind to the session slot it occupies: SignRecover shares Sign's slot, and VerifyRecover,
// like Verify, falls to the default.
KeyOp OpOf(Kind k) {
    switch (k) {
        case Kind::Encrypt:
            return KeyOp::Encrypt;
        case Kind::Decrypt:
            return KeyOp::Decrypt;
        case Kind::Sign:
        case Kind::SignRecover:
            return KeyOp::Sign;
        default:
            return KeyOp::Verify;
    }
}

// The mechanism is vendor-defined with no parameter; once the session's own checks pass, the key's
// initRv decides the result.
CK_RV Init(CK_SESSION_HANDLE s, Kind k, CK_OBJECT_HANDLE key) {
    CK_MECHANISM m = {CKM_VENDOR_DEFINED, nullptr, 0};
    switch (k) {
        case Kind::Encrypt:
            return C_EncryptInit(s, &m, key);
        case Kind::Decrypt:
            return C_DecryptInit(s, &m, key);
        case Kind::Sign:
            return C_SignInit(s, &m, key);
        case Kind::SignRecover:
            return C_SignRecoverInit(s, &m, key);
        case Kind::Verify:
            return C_VerifyInit(s, &m, key);
        case Kind::VerifyRecover:
            return C_VerifyRecoverInit(s, &m, key);
    }
    // Reached only for a value outside the enum.
    return CKR_GENERAL_ERROR;
}

CK_RV TakeStep(CK_SESSION_HANDLE s, Kind k, Step step) {
    // Reset before each step: 2 bytes for the too-small steps, otherwise the whole 64-byte buffer.
    g_len = step == Step::SingleTooSmall || step == Step::FinalTooSmall ? 2 : sizeof g_out;
    CK_BYTE* out = step == Step::SingleQuery || step == Step::FinalQuery ? nullptr : g_out;
    const bool single =
        step == Step::Single || step == Step::SingleQuery || step == Step::SingleTooSmall;
    // C_Verify takes a signature instead of an output, so a verify step leaves g_len untouched.
    if (single) {
        switch (k) {
            case Kind::Encrypt:
                return C_Encrypt(s, g_in, 8, out, &g_len);
            case Kind::Decrypt:
                return C_Decrypt(s, g_in, 8, out, &g_len);
            case Kind::Sign:
                return C_Sign(s, g_in, 8, out, &g_len);
            case Kind::SignRecover:
                return C_SignRecover(s, g_in, 8, out, &g_len);
            case Kind::Verify:
                return C_Verify(s, g_in, 8, g_in, 8);
            case Kind::VerifyRecover:
                return C_VerifyRecover(s, g_in, 8, out, &g_len);
        }
    }
    // An update always passes the real buffer; the recovery kinds have no multi-part step and
    // yield CKR_GENERAL_ERROR.
    if (step == Step::Update) {
        switch (k) {
            case Kind::Encrypt:
                return C_EncryptUpdate(s, g_in, 8, g_out, &g_len);
            case Kind::Decrypt:
                return C_DecryptUpdate(s, g_in, 8, g_out, &g_len);
            case Kind::Sign:
                return C_SignUpdate(s, g_in, 8);
            case Kind::Verify:
                return C_VerifyUpdate(s, g_in, 8);
            default:
                return CKR_GENERAL_ERROR;
        }
    }
    // Any other step is a final step; here too the recovery kinds yield CKR_GENERAL_ERROR.
    switch (k) {
        case Kind::Encrypt:
            return C_EncryptFinal(s, out, &g_len);
        case Kind::Decrypt:
            return C_DecryptFinal(s, out, &g_len);
        case Kind::Sign:
            return C_SignFinal(s, out, &g_len);
        case Kind::Verify:
            return C_VerifyFinal(s, g_in, 8);
        default:
            return CKR_GENERAL_ERROR;
    }
}

// One row of WhenOperationsEnd: initialise kind, apply tweak, take step, then expect want, the
// length, and whether the kind's slot is still in use.
struct StateCase {
    const char* name;
    Kind kind;
    Step step;
    // Applied after initialisation and after any preparatory update, so only the step under test
    // sees it.
    void (*tweak)(Script&);
    CK_RV want;
    // True only for the size queries and the CKR_BUFFER_TOO_SMALL outcomes, where the operation
    // must survive the step.
    bool activeAfter;
    CK_ULONG wantLen;  // 0: not checked
};

// Leaves the script as constructed.
void Plain(Script&) {}
void FailUpdate(Script& s) { s.updateRv = CKR_DATA_LEN_RANGE; }
// A key code that the table expects the session to report as CKR_DATA_LEN_RANGE.
void FailFinal(Script& s) { s.finalRv = 0x8A000010UL; }
void UpdateTooSmall(Script& s) { s.updateRv = CKR_BUFFER_TOO_SMALL; }
// A key code from the final step that the table expects back as CKR_BUFFER_TOO_SMALL with the
// operation kept, just like a genuine too-small answer.
void SkfTooSmall(Script& s) { s.finalRv = 0x8A000020UL; }
void WrongSignature(Script& s) { s.finalRv = CKR_SIGNATURE_INVALID; }
// This and NoMemory set key codes that the table expects as CKR_CANCEL and CKR_HOST_MEMORY.
void Cancelled(Script& s) { s.finalRv = 0x9000FF06UL; }
void NoMemory(Script& s) { s.finalRv = 0x9000FF07UL; }
// A key code the table expects to surface as CKR_FUNCTION_FAILED.
void OtherKeyCode(Script& s) { s.finalRv = 0x80000123UL; }
// A standard code that the verify-recover case expects passed through unchanged.
void NoSignFinal(Script& s) { s.finalRv = CKR_KEY_FUNCTION_NOT_PERMITTED; }
void FailSize(Script& s) { s.sizeRv = CKR_KEY_SIZE_RANGE; }

// By these rows, failures injected at update or final end the single-part encrypt, decrypt, sign,
// sign recover and verify. Single lengths are 12 (8 + finalLen 4) for the ciphers and verify
// recover, and sigLen 8 for sign and sign recover; a final step alone gives 4 or 8.
const StateCase kCases[] = {
    {"encrypt", Kind::Encrypt, Step::Single, Plain, CKR_OK, false, 12},
    {"encrypt size query", Kind::Encrypt, Step::SingleQuery, Plain, CKR_OK, true, 12},
    {"encrypt too small", Kind::Encrypt, Step::SingleTooSmall, Plain, CKR_BUFFER_TOO_SMALL, true,
     12},
    {"encrypt size failure", Kind::Encrypt, Step::Single, FailSize, CKR_KEY_SIZE_RANGE, false, 0},
    {"encrypt update failure", Kind::Encrypt, Step::Single, FailUpdate, CKR_DATA_LEN_RANGE, false,
     0},
    {"encrypt final failure", Kind::Encrypt, Step::Single, FailFinal, CKR_DATA_LEN_RANGE, false, 0},
    {"encrypt update", Kind::Encrypt, Step::Update, Plain, CKR_OK, true, 8},
    {"encrypt update failure (parts)", Kind::Encrypt, Step::Update, FailUpdate, CKR_DATA_LEN_RANGE,
     false, 0},
    {"encrypt update too small", Kind::Encrypt, Step::Update, UpdateTooSmall, CKR_BUFFER_TOO_SMALL,
     true, 0},
    {"encrypt final", Kind::Encrypt, Step::Final, Plain, CKR_OK, false, 4},
    {"encrypt final size query", Kind::Encrypt, Step::FinalQuery, Plain, CKR_OK, true, 4},
    {"encrypt final too small", Kind::Encrypt, Step::FinalTooSmall, Plain, CKR_BUFFER_TOO_SMALL,
     true, 4},
    {"encrypt final too small (SKF)", Kind::Encrypt, Step::Final, SkfTooSmall, CKR_BUFFER_TOO_SMALL,
     true, 0},
    {"encrypt final failure (parts)", Kind::Encrypt, Step::Final, FailFinal, CKR_DATA_LEN_RANGE,
     false, 0},
    {"decrypt", Kind::Decrypt, Step::Single, Plain, CKR_OK, false, 12},
    {"decrypt size query", Kind::Decrypt, Step::SingleQuery, Plain, CKR_OK, true, 12},
    {"decrypt final failure", Kind::Decrypt, Step::Single, FailFinal, CKR_DATA_LEN_RANGE, false, 0},
    {"decrypt update failure (parts)", Kind::Decrypt, Step::Update, FailUpdate, CKR_DATA_LEN_RANGE,
     false, 0},
    {"decrypt final size query", Kind::Decrypt, Step::FinalQuery, Plain, CKR_OK, true, 4},
    {"decrypt final failure (parts)", Kind::Decrypt, Step::Final, FailFinal, CKR_DATA_LEN_RANGE,
     false, 0},
    {"sign", Kind::Sign, Step::Single, Plain, CKR_OK, false, 8},
    {"sign size query", Kind::Sign, Step::SingleQuery, Plain, CKR_OK, true, 8},
    {"sign too small", Kind::Sign, Step::SingleTooSmall, Plain, CKR_BUFFER_TOO_SMALL, true, 8},
    {"sign final failure", Kind::Sign, Step::Single, OtherKeyCode, CKR_FUNCTION_FAILED, false, 0},
    {"sign update failure (parts)", Kind::Sign, Step::Update, FailUpdate, CKR_DATA_LEN_RANGE, false,
     0},
    {"sign final", Kind::Sign, Step::Final, Plain, CKR_OK, false, 8},
    {"sign final size query", Kind::Sign, Step::FinalQuery, Plain, CKR_OK, true, 8},
    {"sign final too small", Kind::Sign, Step::FinalTooSmall, Plain, CKR_BUFFER_TOO_SMALL, true, 8},
    {"sign final cancelled", Kind::Sign, Step::Final, Cancelled, CKR_CANCEL, false, 0},
    {"sign final out of memory", Kind::Sign, Step::Final, NoMemory, CKR_HOST_MEMORY, false, 0},
    {"sign final key code", Kind::Sign, Step::Final, OtherKeyCode, CKR_FUNCTION_FAILED, false, 0},
    {"sign recover", Kind::SignRecover, Step::Single, Plain, CKR_OK, false, 8},
    {"sign recover final failure", Kind::SignRecover, Step::Single, FailFinal, CKR_DATA_LEN_RANGE,
     false, 0},
    {"verify", Kind::Verify, Step::Single, Plain, CKR_OK, false, 0},
    {"verify wrong signature", Kind::Verify, Step::Single, WrongSignature, CKR_SIGNATURE_INVALID,
     false, 0},
    {"verify update failure", Kind::Verify, Step::Single, FailUpdate, CKR_DATA_LEN_RANGE, false, 0},
    {"verify update failure (parts)", Kind::Verify, Step::Update, FailUpdate, CKR_DATA_LEN_RANGE,
     false, 0},
    {"verify final", Kind::Verify, Step::Final, Plain, CKR_OK, false, 0},
    {"verify final wrong signature", Kind::Verify, Step::Final, WrongSignature,
     CKR_SIGNATURE_INVALID, false, 0},
    {"verify recover size query", Kind::VerifyRecover, Step::SingleQuery, Plain, CKR_OK, true, 12},
    {"verify recover refused", Kind::VerifyRecover, Step::Single, NoSignFinal,
     CKR_KEY_FUNCTION_NOT_PERMITTED, false, 0},
};

// Adds helpers that list scripted keys in the slot and tell whether the current session still
// holds an operation.
class OperationState : public CryptoToken {
protected:
    // A scripted key in the slot's list.
    CK_OBJECT_HANDLE AddKey(const std::shared_ptr<Script>& script, bool isPrivate = false) {
        // The new key is appended to the current slot's object list; the C_ functions take the
        // handle returned.
        auto key = std::make_shared<CTestKey>(script);
        // Marks the key private, so that using it needs a login, as InitialisationOrder checks
        // after C_Logout.
        if (isPrivate) key->SetBoolAttr(CKA_PRIVATE, true);
        GetP11lib()->GetSlot(Slot())->AppendObject(key);
        return key->Handle();
    }
    // True while the current session holds a working key for op, that is, while that operation is
    // in progress.
    bool Active(KeyOp op) { return SessionObj(Session())->ActiveKey(op) != nullptr; }
};

TEST_F(OperationState, WhenOperationsEnd) {
    for (const StateCase& c : kCases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own script and key, so alive counts only this case's key and its
        // copies.
        auto script = std::make_shared<Script>();
        const CK_OBJECT_HANDLE key = AddKey(script);
        ASSERT_EQ(Init(Session(), c.kind, key), CKR_OK);
        // Steps on the way to a final step succeed first.
        const bool toFinal =
            c.step == Step::Final || c.step == Step::FinalQuery || c.step == Step::FinalTooSmall;
        // Runs before the tweak, so the injected failure cannot affect the preparatory update.
        if (toFinal) {
            ASSERT_EQ(TakeStep(Session(), c.kind, Step::Update), CKR_OK);
        }
        c.tweak(*script);
        EXPECT_EQ(TakeStep(Session(), c.kind, c.step), c.want);
        // A wantLen of 0 skips the check, as for verify, where no length comes back.
        if (c.wantLen != 0) {
            EXPECT_EQ(g_len, c.wantLen);
        }
        EXPECT_EQ(Active(OpOf(c.kind)), c.activeAfter);
        // Ended: a new initialisation is taken; still active: refused.
        script->sizeRv = script->initRv = script->updateRv = script->finalRv = CKR_OK;
        // A still-active operation refuses the new initialisation; an ended one accepts it and
        // starts afresh.
        EXPECT_EQ(Init(Session(), c.kind, key), c.activeAfter ? CKR_OPERATION_ACTIVE : CKR_OK);
        // (An operation carried on in parts ends in parts.)
        const bool parts = toFinal || c.step == Step::Update;
        // Finishes either the kept operation or the new one; an operation run in parts ends with a
        // final step, a single-part one with another single step.
        EXPECT_EQ(TakeStep(Session(), c.kind, parts ? Step::Final : Step::Single), CKR_OK);
        EXPECT_FALSE(Active(OpOf(c.kind)));
        // The working copies are gone with their operations.
        EXPECT_EQ(script->alive, 1);
    }
}

TEST_F(OperationState, StepsWithoutInitialisation) {
    // On a session with nothing initialised, all six kinds refuse a single-part step.
    for (Kind k : {Kind::Encrypt, Kind::Decrypt, Kind::Sign, Kind::SignRecover, Kind::Verify,
                   Kind::VerifyRecover})
        EXPECT_EQ(TakeStep(Session(), k, Step::Single), CKR_OPERATION_NOT_INITIALIZED);
    // The recovery kinds are left out because TakeStep has no multi-part step for them.
    for (Kind k : {Kind::Encrypt, Kind::Decrypt, Kind::Sign, Kind::Verify}) {
        EXPECT_EQ(TakeStep(Session(), k, Step::Update), CKR_OPERATION_NOT_INITIALIZED);
        EXPECT_EQ(TakeStep(Session(), k, Step::Final), CKR_OPERATION_NOT_INITIALIZED);
    }
}

TEST_F(OperationState, InitialisationOrder) {
    auto script = std::make_shared<Script>();
    const CK_OBJECT_HANDLE key = AddKey(script);
    // Active first, before the key is even looked up.
    ASSERT_EQ(Init(Session(), Kind::Encrypt, key), CKR_OK);
    // The handle is not listed (it gives CKR_OBJECT_HANDLE_INVALID below), yet the answer is
    // CKR_OPERATION_ACTIVE, so the active check comes before the lookup.
    EXPECT_EQ(Init(Session(), Kind::Encrypt, 0xDEAD), CKR_OPERATION_ACTIVE);
    // The kinds are independent; recovery shares the slot of its kind.
    EXPECT_EQ(Init(Session(), Kind::Decrypt, key), CKR_OK);
    EXPECT_EQ(Init(Session(), Kind::Sign, key), CKR_OK);
    // Refused because Sign holds the shared slot; VerifyRecover then takes the Verify slot, so
    // Verify is refused.
    EXPECT_EQ(Init(Session(), Kind::SignRecover, key), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(Init(Session(), Kind::VerifyRecover, key), CKR_OK);
    EXPECT_EQ(Init(Session(), Kind::Verify, key), CKR_OPERATION_ACTIVE);
    // Another session has its own operations.
    const CK_SESSION_HANDLE other = OpenSession(true);
    EXPECT_EQ(Init(other, Kind::Encrypt, key), CKR_OK);
    // One listed key plus five copies: encrypt, decrypt, sign and verify recover here, and encrypt
    // in the other session.
    EXPECT_EQ(script->alive, 6);

    // Unknown handles, objects that are no keys, usage, login, the key's refusal.
    EXPECT_EQ(Init(other, Kind::Decrypt, 0xDEAD), CKR_OBJECT_HANDLE_INVALID);
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE data[] = {{CKA_CLASS, &cls, sizeof cls}};
    CK_OBJECT_HANDLE dataObj = 0;
    ASSERT_EQ(C_CreateObject(other, data, 1, &dataObj), CKR_OK);
    // A data object is refused exactly like an unknown handle.
    EXPECT_EQ(Init(other, Kind::Decrypt, dataObj), CKR_OBJECT_HANDLE_INVALID);
    auto noSign = std::make_shared<Script>();
    const CK_OBJECT_HANDLE plain = AddKey(noSign);
    CK_BBOOL no = CK_FALSE;
    // CKA_SIGN_RECOVER stays true, so sign recover still passes below even though it shares the
    // Sign slot with sign.
    CK_ATTRIBUTE off[] = {{CKA_SIGN, &no, 1}, {CKA_VERIFY_RECOVER, &no, 1}};
    ASSERT_EQ(C_SetAttributeValue(other, plain, off, 2), CKR_OK);
    EXPECT_EQ(Init(other, Kind::Sign, plain), CKR_KEY_FUNCTION_NOT_PERMITTED);
    EXPECT_EQ(Init(other, Kind::VerifyRecover, plain), CKR_KEY_FUNCTION_NOT_PERMITTED);
    // This takes the other session's Sign slot.
    EXPECT_EQ(Init(other, Kind::SignRecover, plain), CKR_OK);
    noSign->initRv = CKR_MECHANISM_INVALID;
    // The key's own refusal becomes the result of the initialisation.
    EXPECT_EQ(Init(other, Kind::Verify, plain), CKR_MECHANISM_INVALID);
    // The failed initialisation left nothing in the Verify slot.
    EXPECT_EQ(TakeStep(other, Kind::Verify, Step::Single), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(C_Logout(other), CKR_OK);
    const CK_OBJECT_HANDLE secret = AddKey(std::make_shared<Script>(), true);
    // After logout the private key is refused; the public key below still works once its script
    // stops refusing.
    EXPECT_EQ(Init(other, Kind::Decrypt, secret), CKR_USER_NOT_LOGGED_IN);
    noSign->initRv = CKR_OK;
    EXPECT_EQ(Init(other, Kind::Decrypt, plain), CKR_OK);
}

TEST_F(OperationState, KeysOutliveTheirListingAndSessionsEndTheirOperations) {
    auto script = std::make_shared<Script>();
    const CK_OBJECT_HANDLE key = AddKey(script);
    const CK_SESSION_HANDLE other = OpenSession(true);
    ASSERT_EQ(Init(other, Kind::Sign, key), CKR_OK);
    ASSERT_EQ(Init(Session(), Kind::Encrypt, key), CKR_OK);
    // Each initialisation cloned the listed key once.
    EXPECT_EQ(script->copies, 2);
    // The listed key itself takes no part in the operations.
    ASSERT_EQ(C_DestroyObject(Session(), key), CKR_OK);
    // Destroying the listed key leaves both working copies alive, and the encrypt operation goes
    // on with its copy.
    EXPECT_EQ(script->alive, 2);
    EXPECT_EQ(TakeStep(Session(), Kind::Encrypt, Step::Update), CKR_OK);
    // Closing a session mid-operation ends it.
    ASSERT_EQ(C_CloseSession(other), CKR_OK);
    // Closing the other session freed its sign copy.
    EXPECT_EQ(script->alive, 1);
    EXPECT_EQ(TakeStep(Session(), Kind::Encrypt, Step::Final), CKR_OK);
    // The final step ended the encrypt operation and freed the last copy.
    EXPECT_EQ(script->alive, 0);
}

TEST_F(OperationState, ClosingASessionLeavesTheKeyListed) {
    auto script = std::make_shared<Script>();
    const CK_OBJECT_HANDLE key = AddKey(script);
    const CK_SESSION_HANDLE other = OpenSession(true);
    ASSERT_EQ(Init(other, Kind::Sign, key), CKR_OK);
    ASSERT_EQ(C_CloseSession(other), CKR_OK);
    // Only the working copy went with the session; the slot still finds the listed key by its
    // handle.
    EXPECT_EQ(script->alive, 1);
    EXPECT_NE(GetP11lib()->GetSlot(Slot())->GetObject(key), nullptr);
}

TEST_F(OperationState, ArgumentChecks) {
    auto script = std::make_shared<Script>();
    const CK_OBJECT_HANDLE key = AddKey(script);
    CK_ULONG len = 0;
    EXPECT_EQ(C_SignInit(Session(), nullptr, key), CKR_ARGUMENTS_BAD);
    // Session 0 with a null mechanism gives CKR_ARGUMENTS_BAD rather than a session error, while
    // the unknown session on C_EncryptFinal below gives CKR_SESSION_HANDLE_INVALID.
    EXPECT_EQ(C_EncryptInit(0, nullptr, key), CKR_ARGUMENTS_BAD);
    // The null data, null length pointer and null signature calls below are refused even though no
    // operation was initialised.
    EXPECT_EQ(C_Encrypt(Session(), nullptr, 4, g_out, &len), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_Encrypt(Session(), g_in, 4, g_out, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_Sign(Session(), nullptr, 4, g_out, &len), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_Verify(Session(), g_in, 4, nullptr, 8), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_SignFinal(Session(), g_out, nullptr), CKR_ARGUMENTS_BAD);
    // Refused for a null mechanism, then for a null public-key handle output; the EC pair
    // mechanism is refused as invalid.
    EXPECT_EQ(C_GenerateKeyPair(Session(), nullptr, nullptr, 0, nullptr, 0, &len, &len),
              CKR_ARGUMENTS_BAD);
    CK_MECHANISM m = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE a = 0, b = 0;
    EXPECT_EQ(C_GenerateKeyPair(Session(), &m, nullptr, 0, nullptr, 0, nullptr, &b),
              CKR_ARGUMENTS_BAD);
    CK_MECHANISM ec = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    EXPECT_EQ(C_GenerateKeyPair(Session(), &ec, nullptr, 0, nullptr, 0, &a, &b),
              CKR_MECHANISM_INVALID);
    EXPECT_EQ(C_EncryptFinal(0x4242, g_out, &len), CKR_SESSION_HANDLE_INVALID);
    CK_MECHANISM derive = {CKM_VENDOR_DEFINED, nullptr, 0};
    // Key derivation is refused even for a listed key with every usage flag set.
    EXPECT_EQ(C_DeriveKey(Session(), &derive, key, nullptr, 0, &a), CKR_FUNCTION_NOT_SUPPORTED);
}

}  // namespace
}  // namespace p11crypto
