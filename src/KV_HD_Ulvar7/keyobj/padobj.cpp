// Padding objects: cut a stream of Update calls into whole cipher blocks,
// keep the rest for the next call, and add or remove PKCS #5 padding.
#include <cstring>

#include "KV_HD_Ulvar7/keyobj/keyobj_internal.h"
#include "common/crypto/soft_error.h"

namespace ukkeys {

CPadObj::~CPadObj() { soft_wipe(buf_, sizeof buf_); }

void CPadObj::Reset(uint32_t direction, uint32_t blockSize) {
    direction_ = direction;
    block_ = blockSize == 8 ? 8 : 16;
    held_ = 0;
    soft_wipe(buf_, sizeof buf_);
}

uint32_t CPadObj::Update(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen) {
    if (uint64_t{*outLen} < uint64_t{n} + block_) return kPadError;
    const uint64_t d = uint64_t{n} + held_;
    if (d < block_) {
        std::memcpy(buf_ + held_, in, n);
        held_ = static_cast<uint32_t>(d);
        *outLen = 0;
        return 0;
    }
    const uint32_t keep = KeepBack(static_cast<uint32_t>(d % block_));
    // Emit the first d - keep bytes of (held || in), keep the last keep bytes.
    const uint64_t emit = d - keep;
    uint32_t done = 0;
    if (emit >= held_) {
        std::memcpy(out, buf_, held_);
        done = held_;
        const uint32_t fromIn = static_cast<uint32_t>(emit - held_);
        std::memcpy(out + done, in, fromIn);
        done += fromIn;
        std::memcpy(buf_, in + fromIn, keep);
    } else {
        // Only possible when nothing is emitted: everything is kept.
        std::memcpy(buf_ + held_, in, n);
    }
    held_ = keep;
    *outLen = done;
    return 0;
}

uint32_t CNoPadObj::GetOutLen(uint32_t n) const {
    return static_cast<uint32_t>((uint64_t{n} + held_) / block_ * block_);
}

uint32_t CNoPadObj::Final(uint8_t* out, uint32_t* outLen) {
    std::memcpy(out, buf_, held_);
    *outLen = held_;
    held_ = 0;
    soft_wipe(buf_, sizeof buf_);
    return 0;
}

uint32_t CNoPadObj::Unpad(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen) {
    std::memmove(out, in, n);
    *outLen = n;
    return 0;
}

uint32_t CPKCS5PadObj::KeepBack(uint32_t r) const {
    // When decrypting, the last whole block is kept for Final to unpad.
    return (direction_ == kDirDecrypt && r == 0) ? block_ : r;
}

uint32_t CPKCS5PadObj::GetOutLen(uint32_t n) const {
    const uint64_t d = uint64_t{n} + held_;
    if (direction_ == kDirEncrypt) return static_cast<uint32_t>(d / block_ * block_);
    if (d == 0) return 0;
    return static_cast<uint32_t>((d - 1) / block_ * block_);
}

uint32_t CPKCS5PadObj::Final(uint8_t* out, uint32_t* outLen) {
    if (direction_ == kDirEncrypt) {
        const uint8_t p = static_cast<uint8_t>(block_ - held_);
        std::memcpy(out, buf_, held_);
        std::memset(out + held_, p, p);
        *outLen = block_;
    } else {
        std::memcpy(out, buf_, held_);
        *outLen = held_;
    }
    held_ = 0;
    soft_wipe(buf_, sizeof buf_);
    return 0;
}

uint32_t CPKCS5PadObj::Unpad(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen) {
    if (n == 0) return kPadError;
    // Every padding byte must carry the padding length, 1 to one block: any
    // other block is not PKCS #5 padded and would give a wrong plain text.
    const uint8_t p = in[n - 1];
    if (p == 0 || p > block_ || p > n) return kPadError;
    for (uint32_t i = n - p; i < n; ++i)
        if (in[i] != p) return kPadError;
    std::memmove(out, in, n - p);
    *outLen = n - p;
    return 0;
}

std::unique_ptr<CPadObj> MakePadObj(uint32_t padding) {
    if (padding == 1) return std::make_unique<CNoPadObj>();
    if (padding == 2) return std::make_unique<CPKCS5PadObj>();
    return nullptr;
}

}  // namespace ukkeys
