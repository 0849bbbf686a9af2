/*
 * The provider's 24 exported entry points, in export order. Each line is
 *
 *   CSP_FN(name without the "CP" prefix, (parameters))
 *
 * Define CSP_FN before including this file; it is undefined again at the end.
 */
// clang-format off
CSP_FN(AcquireContext, (HCRYPTPROV* phProv, const char* szContainer, CSP_DWORD dwFlags, VTableProvStruc* pVTable))
CSP_FN(ReleaseContext, (HCRYPTPROV hProv, CSP_DWORD dwFlags))
CSP_FN(GenKey, (HCRYPTPROV hProv, CSP_ALG_ID Algid, CSP_DWORD dwFlags, HCRYPTKEY* phKey))
CSP_FN(DeriveKey, (HCRYPTPROV hProv, CSP_ALG_ID Algid, HCRYPTHASH hBaseData, CSP_DWORD dwFlags, HCRYPTKEY* phKey))
CSP_FN(DestroyKey, (HCRYPTPROV hProv, HCRYPTKEY hKey))
CSP_FN(SetKeyParam, (HCRYPTPROV hProv, HCRYPTKEY hKey, CSP_DWORD dwParam, const std::uint8_t* pbData, CSP_DWORD dwFlags))
CSP_FN(GetKeyParam, (HCRYPTPROV hProv, HCRYPTKEY hKey, CSP_DWORD dwParam, std::uint8_t* pbData, CSP_DWORD* pcbDataLen, CSP_DWORD dwFlags))
CSP_FN(SetProvParam, (HCRYPTPROV hProv, CSP_DWORD dwParam, const std::uint8_t* pbData, CSP_DWORD dwFlags))
CSP_FN(GetProvParam, (HCRYPTPROV hProv, CSP_DWORD dwParam, std::uint8_t* pbData, CSP_DWORD* pcbDataLen, CSP_DWORD dwFlags))
CSP_FN(SetHashParam, (HCRYPTPROV hProv, HCRYPTHASH hHash, CSP_DWORD dwParam, const std::uint8_t* pbData, CSP_DWORD dwFlags))
CSP_FN(GetHashParam, (HCRYPTPROV hProv, HCRYPTHASH hHash, CSP_DWORD dwParam, std::uint8_t* pbData, CSP_DWORD* pcbDataLen, CSP_DWORD dwFlags))
CSP_FN(ExportKey, (HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, CSP_DWORD dwBlobType, CSP_DWORD dwFlags, std::uint8_t* pbData, CSP_DWORD* pcbDataLen))
CSP_FN(ImportKey, (HCRYPTPROV hProv, const std::uint8_t* pbData, CSP_DWORD cbDataLen, HCRYPTKEY hPubKey, CSP_DWORD dwFlags, HCRYPTKEY* phKey))
CSP_FN(Encrypt, (HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, CSP_BOOL fFinal, CSP_DWORD dwFlags, std::uint8_t* pbData, CSP_DWORD* pcbDataLen, CSP_DWORD cbBufLen))
CSP_FN(Decrypt, (HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, CSP_BOOL fFinal, CSP_DWORD dwFlags, std::uint8_t* pbData, CSP_DWORD* pcbDataLen))
CSP_FN(CreateHash, (HCRYPTPROV hProv, CSP_ALG_ID Algid, HCRYPTKEY hKey, CSP_DWORD dwFlags, HCRYPTHASH* phHash))
CSP_FN(HashData, (HCRYPTPROV hProv, HCRYPTHASH hHash, const std::uint8_t* pbData, CSP_DWORD cbDataLen, CSP_DWORD dwFlags))
CSP_FN(HashSessionKey, (HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, CSP_DWORD dwFlags))
CSP_FN(SignHash, (HCRYPTPROV hProv, HCRYPTHASH hHash, CSP_DWORD dwKeySpec, const CSP_WCHAR* szDescription, CSP_DWORD dwFlags, std::uint8_t* pbSignature, CSP_DWORD* pcbSigLen))
CSP_FN(DestroyHash, (HCRYPTPROV hProv, HCRYPTHASH hHash))
CSP_FN(VerifySignature, (HCRYPTPROV hProv, HCRYPTHASH hHash, const std::uint8_t* pbSignature, CSP_DWORD cbSigLen, HCRYPTKEY hPubKey, const CSP_WCHAR* szDescription, CSP_DWORD dwFlags))
CSP_FN(GenRandom, (HCRYPTPROV hProv, CSP_DWORD dwLen, std::uint8_t* pbBuffer))
CSP_FN(GetUserKey, (HCRYPTPROV hProv, CSP_DWORD dwKeySpec, HCRYPTKEY* phUserKey))
CSP_FN(GetCSPName, (CSP_WCHAR* name))
// clang-format on
#undef CSP_FN
