// Exported entries of the key and hash objects.
#include "KV_HD_Ulvar7/uk_face_shape.h"

using namespace ukface;

extern "C" {

// Each Init entry passes PendingEntry the entry name, the token handle, whether the parameter
// block and the out-handle pointer are both non-null, and a trace line. Its result is returned
// unchanged.
UK_EXPORT DWORD RZ771_SymKeyEncInit(UkTokenContext* h, const UkSymKeyParam* param, CSymKeyObj** ph) {
  return PendingEntry("SymKeyEncInit", h, param != nullptr && ph != nullptr, "---->SymKeyEncInit ......\n");
}
UK_EXPORT DWORD RZ771_SymKeyDecInit(UkTokenContext* h, const UkSymKeyParam* param, CSymKeyObj** ph) {
  return PendingEntry("SymKeyDecInit", h, param != nullptr && ph != nullptr, "---->SymKeyDecInit ......\n");
}
// Same shape as the symmetric Init entries, with an asymmetric parameter block.
UK_EXPORT DWORD RZ771_AsymKeyInit(UkTokenContext* h, const UkAsymKeyParam* param, CASymKeyObject** ph) {
  return PendingEntry("AsymKeyInit", h, param != nullptr && ph != nullptr, "---->AsymKeyInit ......\n");
}
// The algorithm argument is unnamed and not passed on; only the out-handle pointer is checked.
UK_EXPORT DWORD RZ771_HashInit(UkTokenContext* h, DWORD, CHashObject** ph) {
  return PendingEntry("HashInit", h, ph != nullptr, "---->HashInit ......\n");
}
// Object entries pass the key or hash object to ObjectEntry instead of a token. Here input, output
// and pOutLen must all be non-null, and the input length is not forwarded.
UK_EXPORT DWORD RZ771_SymKeyEncUpdate(CSymKeyObj* k, const BYTE* in, DWORD, BYTE* out, DWORD* pOutLen) {
  return ObjectEntry("SymKeyEncUpdate", k, in != nullptr && out != nullptr && pOutLen != nullptr);
}
UK_EXPORT DWORD RZ771_SymKeyEncFinal(CSymKeyObj* k, BYTE* out, DWORD* pOutLen) {
  return ObjectEntry("SymKeyEncFinal", k, out != nullptr && pOutLen != nullptr);
}
UK_EXPORT DWORD RZ771_SymKeyDecUpdate(CSymKeyObj* k, const BYTE* in, DWORD, BYTE* out, DWORD* pOutLen) {
  return ObjectEntry("SymKeyDecUpdate", k, in != nullptr && out != nullptr && pOutLen != nullptr);
}
UK_EXPORT DWORD RZ771_SymKeyDecFinal(CSymKeyObj* k, BYTE* out, DWORD* pOutLen) {
  return ObjectEntry("SymKeyDecFinal", k, out != nullptr && pOutLen != nullptr);
}
// There are no pointer arguments to check, so the check value is always true.
UK_EXPORT DWORD RZ771_AsymKeyFinal(CASymKeyObject* k) { return ObjectEntry("AsymKeyFinal", k, true); }
// The output buffer is unnamed and not in the check; only the input and pOutLen must be non-null.
UK_EXPORT DWORD RZ771_PubkeyEnc(CASymKeyObject* k, const BYTE* in, DWORD, BYTE*, DWORD* pOutLen) {
  return ObjectEntry("PubkeyEnc", k, in != nullptr && pOutLen != nullptr);
}
UK_EXPORT DWORD RZ771_PrikeyDec(CASymKeyObject* k, const BYTE* in, DWORD, BYTE*, DWORD* pOutLen) {
  return ObjectEntry("PrikeyDec", k, in != nullptr && pOutLen != nullptr);
}
// The two arguments after the key are unnamed and not forwarded; data, sig and pSigLen are
// checked.
UK_EXPORT DWORD RZ771_PrikeySign(CASymKeyObject* k, DWORD, BYTE, const BYTE* data, DWORD, BYTE* sig,
                                 DWORD* pSigLen) {
  return ObjectEntry("PrikeySign", k, data != nullptr && sig != nullptr && pSigLen != nullptr);
}
UK_EXPORT DWORD RZ771_PubkeyVerify(CASymKeyObject* k, const BYTE* data, DWORD, const BYTE* sig,
                                   DWORD* pSigLen) {
  return ObjectEntry("PubkeyVerify", k, data != nullptr && sig != nullptr && pSigLen != nullptr);
}
// The length is never looked at, so a null data pointer fails the check even for zero length.
UK_EXPORT DWORD RZ771_HashUpdate(CHashObject* hh, const BYTE* data, DWORD) {
  return ObjectEntry("HashUpdate", hh, data != nullptr);
}
// Both the digest buffer and its length pointer must be non-null.
UK_EXPORT DWORD RZ771_HashFinal(CHashObject* hh, BYTE* digest, DWORD* pLen) {
  return ObjectEntry("HashFinal", hh, digest != nullptr && pLen != nullptr);
}

}  // extern "C"
