// CSessionObj: one open session of a slot. The library object owns the
// sessions in its table, keyed by their handles.
#pragma once

#include "include/cryptoki.h"

class CSessionObj {
public:
    CSessionObj(CK_SESSION_HANDLE handle, CK_SLOT_ID slotId, CK_STATE state, CK_FLAGS flags)
        : _handle(handle), _slotId(slotId), _state(state), _flags(flags) {}
    virtual ~CSessionObj() = default;
    CSessionObj(const CSessionObj&) = delete;
    CSessionObj& operator=(const CSessionObj&) = delete;

    CK_SESSION_HANDLE Handle() const { return _handle; }
    CK_SLOT_ID SlotId() const { return _slotId; }
    CK_STATE State() const { return _state; }
    CK_FLAGS Flags() const { return _flags; }

protected:
    CK_SESSION_HANDLE _handle;
    CK_SLOT_ID _slotId;
    CK_STATE _state;
    CK_FLAGS _flags;
};
