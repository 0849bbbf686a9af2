// Cryptographic functions whose work is not built yet: each logs its entry
// and answers CKR_FUNCTION_NOT_SUPPORTED, touching no state.
#include "core/impl_api.h"
#include "log/p11_log.h"

namespace {
// The parameter is named kLogFn because P11LOG reads a kLogFn in scope, as the other functions
// define it, so both lines are logged under the caller's name.
CK_RV NotYet(const char* kLogFn) {
    P11LOG(LOG_TRACE, "in");
    P11LOG(LOG_TRACE, "return");
    return CKR_FUNCTION_NOT_SUPPORTED;
}
}  // namespace

// No LibFrame is taken: there is no initialised test, no mutex and no session lookup. Even an
// invalid handle, or a library that was never initialised, gets CKR_FUNCTION_NOT_SUPPORTED.
CK_RV iC_EncryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return NotYet("iC_EncryptInit"); }
CK_RV iC_Encrypt(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotYet("iC_Encrypt"); }
CK_RV iC_EncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotYet("iC_EncryptUpdate"); }
CK_RV iC_EncryptFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return NotYet("iC_EncryptFinal"); }
// Parameters are left unnamed because nothing reads them; output lengths are never written, not
// even for a size query.
CK_RV iC_DecryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return NotYet("iC_DecryptInit"); }
CK_RV iC_Decrypt(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotYet("iC_Decrypt"); }
CK_RV iC_DecryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotYet("iC_DecryptUpdate"); }
CK_RV iC_DecryptFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return NotYet("iC_DecryptFinal"); }
// The digest functions do not reach the digest objects made by CP11Factory::GenDigestObj; none are
// built or released here.
CK_RV iC_DigestInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR) { return NotYet("iC_DigestInit"); }
CK_RV iC_Digest(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotYet("iC_Digest"); }
CK_RV iC_DigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return NotYet("iC_DigestUpdate"); }
CK_RV iC_DigestKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return NotYet("iC_DigestKey"); }
CK_RV iC_DigestFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return NotYet("iC_DigestFinal"); }
// Signing does not start an operation, so a later iC_Sign on the same session answers the same
// code rather than CKR_OPERATION_NOT_INITIALIZED.
CK_RV iC_SignInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return NotYet("iC_SignInit"); }
CK_RV iC_Sign(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotYet("iC_Sign"); }
CK_RV iC_SignUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return NotYet("iC_SignUpdate"); }
CK_RV iC_SignFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return NotYet("iC_SignFinal"); }
CK_RV iC_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return NotYet("iC_SignRecoverInit"); }
CK_RV iC_SignRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotYet("iC_SignRecover"); }
// Verify functions answer the same way whatever the signature length.
CK_RV iC_VerifyInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return NotYet("iC_VerifyInit"); }
CK_RV iC_Verify(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG) { return NotYet("iC_Verify"); }
CK_RV iC_VerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return NotYet("iC_VerifyUpdate"); }
CK_RV iC_VerifyFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return NotYet("iC_VerifyFinal"); }
CK_RV iC_VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return NotYet("iC_VerifyRecoverInit"); }
CK_RV iC_VerifyRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotYet("iC_VerifyRecover"); }
// No object handle is written back, so a caller's output handles keep whatever they held before
// the call.
CK_RV iC_GenerateKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) { return NotYet("iC_GenerateKey"); }
CK_RV iC_GenerateKeyPair(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR) { return NotYet("iC_GenerateKeyPair"); }
CK_RV iC_WrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return NotYet("iC_WrapKey"); }
CK_RV iC_UnwrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) { return NotYet("iC_UnwrapKey"); }
// The random buffer is left untouched.
CK_RV iC_GenerateRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return NotYet("iC_GenerateRandom"); }
