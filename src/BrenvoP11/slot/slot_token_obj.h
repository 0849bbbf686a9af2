// CSlotTokenObj: one slot and the token in it. The device back end makes the
// slot objects and writes each present token's device name and state; the
// library object numbers them and asks them for presence at every size query
// of C_GetSlotList. The token context, the token information and the caches
// of mechanisms and objects live here too (filled as tokens are opened).
#pragma once

#include <vector>

#include "device/dev_lib.h"

class CSlotTokenObj {
public:
    explicit CSlotTokenObj(CDevLib* dev);
    ~CSlotTokenObj();
    CSlotTokenObj(const CSlotTokenObj&) = delete;
    CSlotTokenObj& operator=(const CSlotTokenObj&) = delete;

    CK_SLOT_ID SlotId() const { return _slotId; }
    void SetSlotId(CK_SLOT_ID id) { _slotId = id; }
    CK_ULONG State() const { return _state; }
    void SetState(CK_ULONG state) { _state = state; }
    CK_ULONG LoginState() const { return _loginState; }
    CDevLib* Dev() const { return _dev; }
    DevTokenCtx* TokenCtx() const { return _ctx; }

    // The token's device name ("" when the slot has no token).
    const char* DevName() const { return _devName; }
    // Takes a name of at most 250 characters; false (and nothing changed)
    // for a longer one.
    bool SetDevName(const char* name);

    // Asks the back end whether the token is (still) there, or whether a new
    // one came for an empty slot. A token gone: the slot is cleared and its
    // name dropped. An enumeration that fails changes nothing; the stored
    // state is returned then.
    CK_ULONG CheckSlotState();
    // Destroys the slot's objects and closes its token context.
    void ClearSlot();
    // Releases the lists without closing anything (the slot is discarded).
    void FreeLists();

    CK_TOKEN_INFO& TokenInfo() { return _tokenInfo; }
    std::vector<CK_MECHANISM_TYPE>& Mechanisms() { return _mechanisms; }

private:
    CK_SLOT_ID _slotId = 0;
    CK_ULONG _state = CKS_T_ABSENT;
    CK_ULONG _loginState = 0;
    CDevLib* _dev;
    char _devName[kSlotDevNameSize] = {};
    DevTokenCtx* _ctx = nullptr;
    CK_TOKEN_INFO _tokenInfo{};
    std::vector<CK_MECHANISM_TYPE> _mechanisms;
};
