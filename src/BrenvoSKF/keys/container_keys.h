// Helpers of the keys family around a container's record and the device
// library's key objects.
#pragma once

#include <string>

#include "core/devlib.h"
#include "core/frame.h"
#include "keys/keys_df.h"
#include "store/store_df.h"

#define KLOG(level, fmt, ...) SKF_MODLOG_F(::skf::kFileDevFunc, level, fmt, ##__VA_ARGS__)

namespace skf {

// A key object on the token, released when it leaves scope.
class TokenKeyObject {
public:
    TokenKeyObject() = default;
    ~TokenKeyObject() { release(); }
    TokenKeyObject(const TokenKeyObject&) = delete;
    TokenKeyObject& operator=(const TokenKeyObject&) = delete;
    // AsymKeyInit for the key file fid (algorithm, use, padding, key size).
    uint32_t init(UkTokenContext* token, BYTE alg, BYTE use, BYTE padding, const UkFid* fid,
                  DWORD keySize);
    CASymKeyObject* get() const { return obj_; }
    void release();

private:
    CASymKeyObject* obj_ = nullptr;
};

// The chosen private key of a signature: the signature key when present,
// else the exchange key; null when neither is.
const UkFid* SigningKey(const UkContainerRecord& rec, BYTE* sizeByte);

}  // namespace skf
