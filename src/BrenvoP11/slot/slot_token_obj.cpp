#include "slot/slot_token_obj.h"

#include <cstring>

#include "log/p11_log.h"

CSlotTokenObj::CSlotTokenObj(CDevLib* dev) : _dev(dev) {}

CSlotTokenObj::~CSlotTokenObj() = default;

bool CSlotTokenObj::SetDevName(const char* name) {
    if (name == nullptr) return false;
    const std::size_t n = ::strnlen(name, kSlotDevNameSize);
    if (n > kSlotDevNameMax) return false;
    std::memset(_devName, 0, sizeof _devName);
    std::memcpy(_devName, name, n);
    return true;
}

CK_ULONG CSlotTokenObj::CheckSlotState() {
    static constexpr const char* kLogFn = "CSlotTokenObj::CheckSlotState";
    CK_ULONG answer = _dev != nullptr ? _dev->CheckDevState(_devName) : CKS_T_ABSENT;
    if (answer != CKS_T_ABSENT && answer != CKS_T_EXIST && answer != CKS_T_REOPEN) {
        // The tokens could not be enumerated: nothing is known, nothing changes.
        P11LOG(LOG_WARN, "CheckDevState[%#lx], state(%lu) kept", answer, _state);
        return _state;
    }
    if (_state == CKS_T_OPEN || _state == CKS_T_EXIST) {
        P11LOG(LOG_DEBUG, "Token(%s) is Exist", _devName);
        if (answer == CKS_T_ABSENT || answer == CKS_T_REOPEN) {
            P11LOG(LOG_DEBUG, "Token absent now");
            ClearSlot();
            _devName[0] = '\0';
            _loginState = 0;
            answer = CKS_T_ABSENT;
        }
    } else if (answer == CKS_T_REOPEN) {
        answer = CKS_T_ABSENT;
    }
    _state = answer;
    return answer;
}

void CSlotTokenObj::ClearSlot() {
    if (_ctx == nullptr) return;
    if (_state == CKS_T_OPEN) {
        if (_dev->CloseDev(_ctx) != CKR_OK) return;   // kept for a later attempt
        _state = CKS_T_EXIST;
    } else {
        _dev->CloseDev(_ctx);
    }
    _ctx = nullptr;
}

void CSlotTokenObj::FreeLists() { _mechanisms.clear(); }
