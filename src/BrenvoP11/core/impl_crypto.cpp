// The cryptographic functions: encryption, decryption, digests, signatures,
// verification, key generation, key wrapping and random numbers. Each runs
// the frame with a session look-up and hands the work to the session; the
// final steps of multi-part encryption, decryption and verification and the
// digest update and final run here on the session's active key or digest.
// C_GenerateRandom goes to the device back end.
//
// An operation ends on success and on every failure except
// CKR_BUFFER_TOO_SMALL; a size query keeps it.
#include "core/impl_api.h"
#include "core/lib_object.h"
#include "crypto/digest_obj.h"
#include "device/dev_lib.h"
#include "log/p11_log.h"
#include "log/value_names.h"
#include "object/key_object.h"
#include "session/session_obj.h"
#include "slot/slot_token_obj.h"

namespace {

using KeyOp = CSessionObj::KeyOp;

// The back end's own code for a short buffer; CipherFinal maps it to CKR_BUFFER_TOO_SMALL so that
// the keep rule and callers see the standard code.
constexpr CK_RV kSkfBufferTooSmall = 0x8A000020UL;

// The parameter is named kLogFn, the same name P11_IMPL_FN declares in each implementation
// function, so the caller's name is what this helper's log line uses.
CK_RV ArgumentsBad(const char* kLogFn) {
    P11LOG(LOG_ERROR, "------>CKR_ARGUMENTS_BAD");
    return CKR_ARGUMENTS_BAD;
}

// Arguments a call of a running operation cannot run with: CKR_ARGUMENTS_BAD,
// and, as every failure but CKR_BUFFER_TOO_SMALL does, the end of that
// operation when the session has one.
template <class End>
CK_RV ArgumentsBadEnding(const char* kLogFn, CK_SESSION_HANDLE hSession, End&& end) {
    // With an invalid handle there is no session to look up, so the result is CKR_ARGUMENTS_BAD
    // with nothing ended.
    if (hSession != CK_INVALID_HANDLE) {
        SessionFrame frame(kLogFn, hSession);
        // A failed look-up is not reported. The caller still gets CKR_ARGUMENTS_BAD, and only a
        // session that was found has its operation ended.
        if (frame.rv() == CKR_OK) end(*frame.session());
    }
    return ArgumentsBad(kLogFn);
}
CK_RV EndingKeyOp(const char* kLogFn, CK_SESSION_HANDLE hSession, KeyOp op) {
    return ArgumentsBadEnding(kLogFn, hSession, [op](CSessionObj& s) { s.EndOperation(op); });
}
CK_RV EndingDigest(const char* kLogFn, CK_SESSION_HANDLE hSession) {
    return ArgumentsBadEnding(kLogFn, hSession, [](CSessionObj& s) { s.EndDigest(); });
}

// An input buffer may be null only with length 0.
bool BadInput(const void* p, CK_ULONG len) { return p == nullptr && len != 0; }

// The frame with a session look-up; fn runs on the session under the
// library mutex. Afterwards the slot's sessions follow a login the back end
// dropped. word names the call in the failure line.
template <class Fn>
CK_RV OnSession(const char* kLogFn, const char* word, CK_SESSION_HANDLE hSession, Fn&& fn) {
    SessionFrame frame(kLogFn, hSession);
    // A missing session releases the frame before the error line is written. The frame's own rv is
    // then returned by the check that follows.
    if (frame.NoSession()) {
        frame.Release();
        P11LOG(LOG_ERROR, "------>CKR_SESSION_HANDLE_INVALID.");
    }
    if (frame.rv() != CKR_OK) return frame.rv();
    // fn runs while the frame is held, so every session call made from a lambda below runs under
    // it.
    const CK_RV rv = fn(*frame.session());
    // The frame is released before the failure and trace lines are logged, so logging does not
    // happen while the frame is held.
    frame.Release();
    if (rv != CKR_OK) P11LOG(LOG_ERROR, "%s[%08lx]", word, rv);
    P11LOG(LOG_TRACE, "return");
    return rv;
}

// The final step of an encryption or decryption on the active key.
CK_RV CipherFinal(CSessionObj& s, KeyOp op, CK_BYTE* out, CK_ULONG* outLen) {
    // With no active key of this kind, the call fails without touching the session's operation
    // state.
    CKeyObject* key = s.ActiveKey(op);
    if (key == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
    CK_RV rv = s.EnterPart(op, true);
    if (rv != CKR_OK) return rv;
    // The same helper serves both final steps; op alone chooses which method of the key runs.
    rv = op == KeyOp::Encrypt ? key->EncryptFinal(out, outLen) : key->DecryptFinal(out, outLen);
    if (rv == kSkfBufferTooSmall) rv = CKR_BUFFER_TOO_SMALL;
    // A size query and a too small buffer keep the operation.
    if ((rv == CKR_OK && out == nullptr) || rv == CKR_BUFFER_TOO_SMALL) return rv;
    // Reached on success with an output buffer and on every failure but a short buffer. For
    // example, a first call with a null buffer returns CKR_OK and keeps the operation, and a
    // second call with a buffer ends it.
    s.EndOperation(op);
    return rv;
}

}  // namespace

// ---- Encryption ----

CK_RV iC_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                     CK_OBJECT_HANDLE hKey) {
    P11_IMPL_FN(EncryptInit);
    P11LOG(LOG_TRACE, "in");
    // Init calls with bad arguments return before any session look-up, so no operation in that
    // session is touched.
    if (hSession == CK_INVALID_HANDLE || pMechanism == nullptr) return ArgumentsBad(kLogFn);
    // pMechanism is dereferenced for the log line only after the null check above.
    P11LOG(LOG_INFO, "hSession(%#lx) hKey(%#lx) pMechanism.mechanism(%s)", hSession, hKey,
           GetCKMName(pMechanism->mechanism));
    return OnSession(kLogFn, "EncryptInit", hSession,
                     [&](CSessionObj& s) { return s.EncryptInit(pMechanism, hKey); });
}

CK_RV iC_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                 CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
    P11_IMPL_FN(Encrypt);
    P11LOG(LOG_TRACE, "in");
    // Unlike Sign, a null pData fails here even with a zero length. The running encryption is
    // ended when the session handle is valid.
    if (hSession == CK_INVALID_HANDLE || pData == nullptr || pulEncryptedDataLen == nullptr)
        return EndingKeyOp(kLogFn, hSession, KeyOp::Encrypt);
    P11LOG(LOG_DEBUG, "ulDataLen(%lu)", ulDataLen);
    return OnSession(kLogFn, "Encrypt", hSession, [&](CSessionObj& s) {
        return s.Encrypt(pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
    });
}

CK_RV iC_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                       CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
    P11_IMPL_FN(EncryptUpdate);
    P11LOG(LOG_TRACE, "in");
    // pEncryptedPart may be null; only the input and the length pointer are required here.
    if (hSession == CK_INVALID_HANDLE || pPart == nullptr || pulEncryptedPartLen == nullptr)
        return EndingKeyOp(kLogFn, hSession, KeyOp::Encrypt);
    P11LOG(LOG_DEBUG, "ulPartLen(%lu)", ulPartLen);
    return OnSession(kLogFn, "EncryptUpdate", hSession, [&](CSessionObj& s) {
        return s.EncryptUpdate(pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
    });
}

CK_RV iC_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                      CK_ULONG_PTR pulLastEncryptedPartLen) {
    P11_IMPL_FN(EncryptFinal);
    P11LOG(LOG_TRACE, "in");
    // pLastEncryptedPart may be null, which makes the call a size query that keeps the operation,
    // as CipherFinal shows.
    if (hSession == CK_INVALID_HANDLE || pulLastEncryptedPartLen == nullptr)
        return EndingKeyOp(kLogFn, hSession, KeyOp::Encrypt);
    return OnSession(kLogFn, "EncryptFinal", hSession, [&](CSessionObj& s) {
        return CipherFinal(s, KeyOp::Encrypt, pLastEncryptedPart, pulLastEncryptedPartLen);
    });
}

// ---- Decryption ----

CK_RV iC_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                     CK_OBJECT_HANDLE hKey) {
    P11_IMPL_FN(DecryptInit);
    P11LOG(LOG_TRACE, "in");
    if (hSession == CK_INVALID_HANDLE || pMechanism == nullptr) return ArgumentsBad(kLogFn);
    P11LOG(LOG_INFO, "hSession(%#lx) hKey(%#lx) pMechanism.mechanism(%s)", hSession, hKey,
           GetCKMName(pMechanism->mechanism));
    return OnSession(kLogFn, "DecryptInit", hSession,
                     [&](CSessionObj& s) { return s.DecryptInit(pMechanism, hKey); });
}

CK_RV iC_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                 CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    P11_IMPL_FN(Decrypt);
    P11LOG(LOG_TRACE, "in");
    // Bad arguments end the running decryption, following the rule that every failure but a short
    // buffer ends an operation.
    if (hSession == CK_INVALID_HANDLE || pEncryptedData == nullptr || pulDataLen == nullptr)
        return EndingKeyOp(kLogFn, hSession, KeyOp::Decrypt);
    P11LOG(LOG_DEBUG, "ulEncryptedDataLen(%lu)", ulEncryptedDataLen);
    return OnSession(kLogFn, "Decrypt", hSession, [&](CSessionObj& s) {
        return s.Decrypt(pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
    });
}

CK_RV iC_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                       CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
    P11_IMPL_FN(DecryptUpdate);
    P11LOG(LOG_TRACE, "in");
    if (hSession == CK_INVALID_HANDLE || pEncryptedPart == nullptr || pulPartLen == nullptr)
        return EndingKeyOp(kLogFn, hSession, KeyOp::Decrypt);
    P11LOG(LOG_DEBUG, "ulEncryptedPartLen(%lu)", ulEncryptedPartLen);
    return OnSession(kLogFn, "DecryptUpdate", hSession, [&](CSessionObj& s) {
        return s.DecryptUpdate(pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
    });
}

CK_RV iC_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                      CK_ULONG_PTR pulLastPartLen) {
    P11_IMPL_FN(DecryptFinal);
    P11LOG(LOG_TRACE, "in");
    // Only the length pointer is required, so a null pLastPart asks for the size.
    if (hSession == CK_INVALID_HANDLE || pulLastPartLen == nullptr)
        return EndingKeyOp(kLogFn, hSession, KeyOp::Decrypt);
    return OnSession(kLogFn, "DecryptFinal", hSession, [&](CSessionObj& s) {
        return CipherFinal(s, KeyOp::Decrypt, pLastPart, pulLastPartLen);
    });
}

// ---- Digests ----

CK_RV iC_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
    P11_IMPL_FN(DigestInit);
    P11LOG(LOG_TRACE, "in");
    if (hSession == CK_INVALID_HANDLE || pMechanism == nullptr) return ArgumentsBad(kLogFn);
    P11LOG(LOG_INFO, "hSession(%#lx) pMechanism.mechanism(%s)", hSession,
           GetCKMName(pMechanism->mechanism));
    return OnSession(kLogFn, "DigestInit", hSession,
                     [&](CSessionObj& s) { return s.DigestInit(pMechanism); });
}

CK_RV iC_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    P11_IMPL_FN(Digest);
    P11LOG(LOG_TRACE, "in");
    // A digest has no KeyOp, so argument failures end it through EndDigest instead of
    // EndOperation.
    if (hSession == CK_INVALID_HANDLE || pData == nullptr || pulDigestLen == nullptr)
        return EndingDigest(kLogFn, hSession);
    P11LOG(LOG_DEBUG, "ulDataLen(%lu)", ulDataLen);
    return OnSession(kLogFn, "Digest", hSession, [&](CSessionObj& s) {
        return s.Digest(pData, ulDataLen, pDigest, pulDigestLen);
    });
}

CK_RV iC_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    P11_IMPL_FN(DigestUpdate);
    P11LOG(LOG_TRACE, "in");
    if (hSession == CK_INVALID_HANDLE || pPart == nullptr) return EndingDigest(kLogFn, hSession);
    P11LOG(LOG_DEBUG, "ulPartLen(%lu)", ulPartLen);
    return OnSession(kLogFn, "DigestUpdate", hSession, [&](CSessionObj& s) {
        CDigest* d = s.ActiveDigest();
        // A missing digest returns before EnterDigestPart, so that call sees only sessions with an
        // active digest.
        if (d == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
        CK_RV rv = s.EnterDigestPart(true);
        if (rv != CKR_OK) return rv;
        rv = d->Update(pPart, ulPartLen);
        // A failed update ends the digest; a successful one keeps it for further parts or the
        // final step.
        if (rv != CKR_OK) s.EndDigest();
        return rv;
    });
}

CK_RV iC_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
    P11_IMPL_FN(DigestKey);
    P11LOG(LOG_TRACE, "in");
    // Only the session handle is checked here; hKey goes to the session as it is.
    if (hSession == CK_INVALID_HANDLE) return ArgumentsBad(kLogFn);
    P11LOG(LOG_INFO, "hSession(%#lx) hKey(%#lx)", hSession, hKey);
    return OnSession(kLogFn, "DigestKey", hSession,
                     [&](CSessionObj& s) { return s.DigestKey(hKey); });
}

CK_RV iC_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    P11_IMPL_FN(DigestFinal);
    P11LOG(LOG_TRACE, "in");
    if (hSession == CK_INVALID_HANDLE || pulDigestLen == nullptr)
        return EndingDigest(kLogFn, hSession);
    return OnSession(kLogFn, "DigestFinal", hSession, [&](CSessionObj& s) {
        CDigest* d = s.ActiveDigest();
        if (d == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
        CK_RV rv = s.EnterDigestPart(true);
        if (rv != CKR_OK) return rv;
        // The length first: a size query or a short buffer keep the digest.
        CK_ULONG size = 0;
        // The length is asked before Final, so a size query or a short buffer never consumes the
        // digest. For example, a 32-byte digest with *pulDigestLen at 20 sets it to 32, returns
        // CKR_BUFFER_TOO_SMALL and keeps the digest.
        rv = d->HashLength(&size);
        if (rv == CKR_OK && pDigest == nullptr) {
            *pulDigestLen = size;
            return CKR_OK;
        }
        if (rv == CKR_OK && *pulDigestLen < size) {
            *pulDigestLen = size;
            return CKR_BUFFER_TOO_SMALL;
        }
        if (rv == CKR_OK) rv = d->Final(pDigest, pulDigestLen);
        // Reached after Final or after a failed HashLength; either way the digest ends here.
        s.EndDigest();
        return rv;
    });
}

// ---- Signatures ----

CK_RV iC_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    P11_IMPL_FN(SignInit);
    P11LOG(LOG_TRACE, "in");
    if (hSession == CK_INVALID_HANDLE || pMechanism == nullptr) return ArgumentsBad(kLogFn);
    // Handles are logged as pointers here, while the other init calls print them as hexadecimal
    // numbers.
    P11LOG(LOG_INFO, "hSession(%p) hKey(%p) pMechanism.mechanism(%s)",
           reinterpret_cast<void*>(hSession), reinterpret_cast<void*>(hKey),
           GetCKMName(pMechanism->mechanism));
    // The mechanism parameter is dumped only at debug level, with the caller's length.
    P11LOG_HEX(LOG_DEBUG, "(unsigned char *)pMechanism->pParameter", pMechanism->pParameter,
               pMechanism->ulParameterLen);
    return OnSession(kLogFn, "SignInit", hSession,
                     [&](CSessionObj& s) { return s.SignInit(pMechanism, hKey); });
}

CK_RV iC_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
              CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    P11_IMPL_FN(Sign);
    P11LOG(LOG_TRACE, "in");
    // pSignature may be null for a size query. pData may be null only with a zero length, which
    // signing an empty message needs.
    if (hSession == CK_INVALID_HANDLE || pulSignatureLen == nullptr || BadInput(pData, ulDataLen))
        return EndingKeyOp(kLogFn, hSession, KeyOp::Sign);
    P11LOG(LOG_DEBUG, "ulDataLen(%lu)", ulDataLen);
    return OnSession(kLogFn, "Sign", hSession, [&](CSessionObj& s) {
        return s.Sign(pData, ulDataLen, pSignature, pulSignatureLen);
    });
}

CK_RV iC_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    P11_IMPL_FN(SignUpdate);
    P11LOG(LOG_TRACE, "in");
    // BadInput lets a null part through with length 0, so an empty update reaches the session.
    if (hSession == CK_INVALID_HANDLE || BadInput(pPart, ulPartLen))
        return EndingKeyOp(kLogFn, hSession, KeyOp::Sign);
    P11LOG(LOG_DEBUG, "ulPartLen(%lu)", ulPartLen);
    return OnSession(kLogFn, "SignUpdate", hSession,
                     [&](CSessionObj& s) { return s.SignUpdate(pPart, ulPartLen); });
}

CK_RV iC_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                   CK_ULONG_PTR pulSignatureLen) {
    P11_IMPL_FN(SignFinal);
    P11LOG(LOG_TRACE, "in");
    // pSignature is passed on unchecked; only the length pointer is required.
    if (hSession == CK_INVALID_HANDLE || pulSignatureLen == nullptr)
        return EndingKeyOp(kLogFn, hSession, KeyOp::Sign);
    return OnSession(kLogFn, "SignFinal", hSession,
                     [&](CSessionObj& s) { return s.SignFinal(pSignature, pulSignatureLen); });
}

CK_RV iC_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                         CK_OBJECT_HANDLE hKey) {
    P11_IMPL_FN(SignRecoverInit);
    P11LOG(LOG_TRACE, "in");
    if (hSession == CK_INVALID_HANDLE || pMechanism == nullptr) return ArgumentsBad(kLogFn);
    P11LOG(LOG_INFO, "hSession(%#lx) hKey(%#lx) pMechanism.mechanism(%s)", hSession, hKey,
           GetCKMName(pMechanism->mechanism));
    return OnSession(kLogFn, "SignRecoverInit", hSession,
                     [&](CSessionObj& s) { return s.SignRecoverInit(pMechanism, hKey); });
}

CK_RV iC_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                     CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    P11_IMPL_FN(SignRecover);
    P11LOG(LOG_TRACE, "in");
    // Argument failures end the session's Sign operation, the same KeyOp that plain signing uses.
    if (hSession == CK_INVALID_HANDLE || pulSignatureLen == nullptr || BadInput(pData, ulDataLen))
        return EndingKeyOp(kLogFn, hSession, KeyOp::Sign);
    return OnSession(kLogFn, "SignRecover", hSession, [&](CSessionObj& s) {
        return s.SignRecover(pData, ulDataLen, pSignature, pulSignatureLen);
    });
}

// ---- Verification ----

CK_RV iC_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                    CK_OBJECT_HANDLE hKey) {
    P11_IMPL_FN(VerifyInit);
    P11LOG(LOG_TRACE, "in");
    if (hSession == CK_INVALID_HANDLE || pMechanism == nullptr) return ArgumentsBad(kLogFn);
    P11LOG(LOG_INFO, "hSession(%#lx) hKey(%#lx) pMechanism.mechanism(%s)", hSession, hKey,
           GetCKMName(pMechanism->mechanism));
    return OnSession(kLogFn, "VerifyInit", hSession,
                     [&](CSessionObj& s) { return s.VerifyInit(pMechanism, hKey); });
}

CK_RV iC_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    P11_IMPL_FN(Verify);
    P11LOG(LOG_TRACE, "in");
    // Verify has no output, so both inputs are checked only through BadInput, and no size query
    // exists.
    if (hSession == CK_INVALID_HANDLE || BadInput(pData, ulDataLen) ||
        BadInput(pSignature, ulSignatureLen))
        return EndingKeyOp(kLogFn, hSession, KeyOp::Verify);
    P11LOG(LOG_DEBUG, "ulDataLen(%lu) ulSignatureLen(%lu)", ulDataLen, ulSignatureLen);
    return OnSession(kLogFn, "Verify", hSession, [&](CSessionObj& s) {
        return s.Verify(pData, ulDataLen, pSignature, ulSignatureLen);
    });
}

CK_RV iC_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    P11_IMPL_FN(VerifyUpdate);
    P11LOG(LOG_TRACE, "in");
    if (hSession == CK_INVALID_HANDLE || BadInput(pPart, ulPartLen))
        return EndingKeyOp(kLogFn, hSession, KeyOp::Verify);
    P11LOG(LOG_DEBUG, "ulPartLen(%lu)", ulPartLen);
    return OnSession(kLogFn, "VerifyUpdate", hSession,
                     [&](CSessionObj& s) { return s.VerifyUpdate(pPart, ulPartLen); });
}

CK_RV iC_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    P11_IMPL_FN(VerifyFinal);
    P11LOG(LOG_TRACE, "in");
    // An empty signature is allowed through with a null pointer; the key decides whether it
    // verifies.
    if (hSession == CK_INVALID_HANDLE || BadInput(pSignature, ulSignatureLen))
        return EndingKeyOp(kLogFn, hSession, KeyOp::Verify);
    return OnSession(kLogFn, "VerifyFinal", hSession, [&](CSessionObj& s) {
        CKeyObject* key = s.ActiveKey(KeyOp::Verify);
        if (key == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
        CK_RV rv = s.EnterPart(KeyOp::Verify, true);
        if (rv != CKR_OK) return rv;
        rv = key->VerifyFinal(pSignature, ulSignatureLen);
        // The operation ends whatever VerifyFinal returns, since there is no output buffer for a
        // size query to keep it for.
        s.EndOperation(KeyOp::Verify);
        return rv;
    });
}

CK_RV iC_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                           CK_OBJECT_HANDLE hKey) {
    P11_IMPL_FN(VerifyRecoverInit);
    P11LOG(LOG_TRACE, "in");
    if (hSession == CK_INVALID_HANDLE || pMechanism == nullptr) return ArgumentsBad(kLogFn);
    P11LOG(LOG_INFO, "hSession(%#lx) hKey(%#lx) pMechanism.mechanism(%s)", hSession, hKey,
           GetCKMName(pMechanism->mechanism));
    return OnSession(kLogFn, "VerifyRecoverInit", hSession,
                     [&](CSessionObj& s) { return s.VerifyRecoverInit(pMechanism, hKey); });
}

CK_RV iC_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                       CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    P11_IMPL_FN(VerifyRecover);
    P11LOG(LOG_TRACE, "in");
    // Unlike Verify, a null pSignature fails here even with a zero length. pData may be null for a
    // size query.
    if (hSession == CK_INVALID_HANDLE || pSignature == nullptr || pulDataLen == nullptr)
        return EndingKeyOp(kLogFn, hSession, KeyOp::Verify);
    return OnSession(kLogFn, "VerifyRecover", hSession, [&](CSessionObj& s) {
        return s.VerifyRecover(pSignature, ulSignatureLen, pData, pulDataLen);
    });
}

// ---- Keys ----

CK_RV iC_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
    P11_IMPL_FN(GenerateKey);
    P11LOG(LOG_TRACE, "in");
    // Key generation has no running operation to end, so bad arguments return before any session
    // look-up. A null template passes only with a count of 0.
    if (hSession == CK_INVALID_HANDLE || pMechanism == nullptr || phKey == nullptr ||
        BadInput(pTemplate, ulCount))
        return ArgumentsBad(kLogFn);
    P11LOG(LOG_INFO, "hSession(%#lx) pMechanism.mechanism(%s) ulCount(%lu)", hSession,
           GetCKMName(pMechanism->mechanism), ulCount);
    return OnSession(kLogFn, "GenerateKey", hSession, [&](CSessionObj& s) {
        return s.GenerateKey(pMechanism, pTemplate, ulCount, phKey);
    });
}

CK_RV iC_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                         CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                         CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                         CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
    P11_IMPL_FN(GenerateKeyPair);
    P11LOG(LOG_TRACE, "in");
    // Both handle outputs are required, while either template may be null when its count is 0.
    if (hSession == CK_INVALID_HANDLE || pMechanism == nullptr || phPublicKey == nullptr ||
        phPrivateKey == nullptr || BadInput(pPublicKeyTemplate, ulPublicKeyAttributeCount) ||
        BadInput(pPrivateKeyTemplate, ulPrivateKeyAttributeCount))
        return ArgumentsBad(kLogFn);
    P11LOG(LOG_INFO, "hSession(%#lx) pMechanism.mechanism(%s)", hSession,
           GetCKMName(pMechanism->mechanism));
    return OnSession(kLogFn, "GenerateKeyPair", hSession, [&](CSessionObj& s) {
        return s.GenerateKeyPair(pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                                 pPrivateKeyTemplate, ulPrivateKeyAttributeCount, phPublicKey,
                                 phPrivateKey);
    });
}

CK_RV iC_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                 CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
                 CK_ULONG_PTR pulWrappedKeyLen) {
    P11_IMPL_FN(WrapKey);
    P11LOG(LOG_TRACE, "in");
    // pWrappedKey may be null, which lets the session answer a size query; only the length pointer
    // is required.
    if (hSession == CK_INVALID_HANDLE || pMechanism == nullptr || pulWrappedKeyLen == nullptr)
        return ArgumentsBad(kLogFn);
    P11LOG(LOG_INFO, "hSession(%#lx) hWrappingKey(%#lx) hKey(%#lx) pMechanism.mechanism(%s)",
           hSession, hWrappingKey, hKey, GetCKMName(pMechanism->mechanism));
    return OnSession(kLogFn, "WrapKey", hSession, [&](CSessionObj& s) {
        return s.WrapKey(pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen);
    });
}

CK_RV iC_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                   CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                   CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                   CK_OBJECT_HANDLE_PTR phKey) {
    P11_IMPL_FN(UnwrapKey);
    P11LOG(LOG_TRACE, "in");
    // pWrappedKey must be non-null even when ulWrappedKeyLen is 0.
    if (hSession == CK_INVALID_HANDLE || pMechanism == nullptr || pWrappedKey == nullptr ||
        phKey == nullptr || BadInput(pTemplate, ulAttributeCount))
        return ArgumentsBad(kLogFn);
    P11LOG(LOG_INFO, "hSession(%#lx) hUnwrappingKey(%#lx) pMechanism.mechanism(%s)", hSession,
           hUnwrappingKey, GetCKMName(pMechanism->mechanism));
    return OnSession(kLogFn, "UnwrapKey", hSession, [&](CSessionObj& s) {
        return s.UnwrapKey(pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen, pTemplate,
                           ulAttributeCount, phKey);
    });
}

// ---- Random numbers ----

CK_RV iC_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen) {
    P11_IMPL_FN(GenerateRandom);
    P11LOG(LOG_TRACE, "in");
    // A null buffer is rejected even when ulRandomLen is 0.
    if (hSession == CK_INVALID_HANDLE || pRandomData == nullptr) return ArgumentsBad(kLogFn);
    P11LOG(LOG_DEBUG, "ulRandomLen(%lu)", ulRandomLen);
    return OnSession(kLogFn, "GenerateRandom", hSession, [&](CSessionObj& s) -> CK_RV {
        // A zero length succeeds without any need for a slot or device.
        if (ulRandomLen == 0) return CKR_OK;
        CSlotTokenObj* slot = s.Slot();
        // A session with no slot, or a slot with no device, is reported as CKR_GENERAL_ERROR, not
        // as a session error.
        if (slot == nullptr || slot->Dev() == nullptr) return CKR_GENERAL_ERROR;
        // The device fills the buffer within the slot's token context, and its return value goes
        // back unchanged.
        return slot->Dev()->GenRandom(slot->TokenCtx(), pRandomData, ulRandomLen);
    });
}
