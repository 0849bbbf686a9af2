/*
 * The library's own Cryptoki values: SM2, SM3, SM4 and SSF33 attributes,
 * mechanisms and key types, and the attribute that ties a token object to its
 * place on the token.
 */
#ifndef KV_P11_VENDOR_H
#define KV_P11_VENDOR_H

#include "cryptoki.h"

#ifdef __cplusplus
inline constexpr CK_ATTRIBUTE_TYPE CKA_SM2_CURVE_NAME = 0x10001UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_SM2_X = 0x10002UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_SM2_Y = 0x10003UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_SM2_D = 0x10004UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_SM2_BITS_LENGTH = 0x10005UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_DEV_OBJ_REF = 0x80000101UL;

inline constexpr CK_MECHANISM_TYPE CKM_SM2_CRYPT = 0x10001UL;
inline constexpr CK_MECHANISM_TYPE CKM_SM2_SIGN_VERIFY = 0x10002UL;
inline constexpr CK_MECHANISM_TYPE CKM_SM2_SM3_CRYPT = 0x10003UL;
inline constexpr CK_MECHANISM_TYPE CKM_SM2_SM3_SIGN_VERIFY = 0x10004UL;
inline constexpr CK_MECHANISM_TYPE CKM_SM3 = 0x10005UL;
inline constexpr CK_MECHANISM_TYPE CKM_SM4 = 0x10006UL;
inline constexpr CK_MECHANISM_TYPE CKM_SM4_ECB = 0x10007UL;
inline constexpr CK_MECHANISM_TYPE CKM_SM4_CBC = 0x10008UL;
inline constexpr CK_MECHANISM_TYPE CKM_SM2_KEY_PAIR_GEN = 0x10009UL;
inline constexpr CK_MECHANISM_TYPE CKM_SSF33_KEY_GEN = 0x80000001UL;
inline constexpr CK_MECHANISM_TYPE CKM_SSF33_ECB = 0x80000002UL;
inline constexpr CK_MECHANISM_TYPE CKM_SSF33_CBC = 0x80000003UL;
inline constexpr CK_MECHANISM_TYPE CKM_SSF33_CBC_PAD = 0x80000004UL;
inline constexpr CK_MECHANISM_TYPE CKM_SSF33_ECB_PAD = 0x80000005UL;

inline constexpr CK_KEY_TYPE CKK_SM2 = 0x10001UL;
inline constexpr CK_KEY_TYPE CKK_SSF33 = 0x80000001UL;
#endif

#endif /* KV_P11_VENDOR_H */
