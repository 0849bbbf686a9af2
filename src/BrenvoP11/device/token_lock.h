// The token's cross-process lock (SKF_LockDev), held for the life of a
// TokenLock when asked to: the one holder of that lock in this library.
// Writers hold it while names of theirs are hidden
// (attrstore/hidden_names.h). Each use says how long it waits: a key
// import or a data object's write 5000 ms; a read and rewrite of a record
// the library keeps on the token, and the readings of the token's names
// and objects (CDevLib::HoldToken), the device mutex's wait; the removal
// of what writers left behind one second, as it can wait for a later
// login.
#pragma once

#include <cstdint>

#include "device/dev_lib.h"
#include "device/skf_access.h"
#include "device/token_ctx.h"

class TokenLock final : public TokenHold {
public:
    TokenLock(CSkfAccess& dev, DevTokenCtx* ctx, bool take, std::uint32_t waitMs = 5000)
        : _dev(dev), _ctx(ctx) {
        if (take) _rv = KV_SKF_CALL(dev.FuncList(), SKF_LockDev, ctx->hDev, waitMs);
        _held = take && _rv == SAR_OK;
    }
    ~TokenLock() override {
        if (_held) KV_SKF_CLOSE(_dev.FuncList(), SKF_UnlockDev, _ctx->hDev);
    }
    // SAR_OK, or the SKF result of a lock not taken.
    std::uint32_t Result() const { return _rv; }

private:
    CSkfAccess& _dev;
    DevTokenCtx* _ctx;
    std::uint32_t _rv = SAR_OK;
    bool _held = false;
};
