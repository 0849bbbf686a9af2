#include "slot/slot_token_obj.h"

#include <cstring>
#include <new>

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

void CSlotTokenObj::DropLostToken() {
    ClearSlot();
    _loginState = kLoginNobody;
    _loginDropped = false;
}

void CSlotTokenObj::ClearSlot() {
    DropAllObjects();
    if (_ctx == nullptr) return;
    if (_state == CKS_T_OPEN) {
        if (_dev->CloseDev(_ctx) != CKR_OK) return;  // kept for a later attempt
        _state = CKS_T_EXIST;
    } else {
        _dev->CloseDev(_ctx);
    }
    _ctx = nullptr;
}

void CSlotTokenObj::FreeLists() {
    _mechanisms.clear();
    _objects.clear();
}

CK_RV CSlotTokenObj::RefreshTokenInfo() {
    const CK_ULONG sessions = _tokenInfo.ulSessionCount;
    const CK_ULONG rw = _tokenInfo.ulRwSessionCount;
    CK_TOKEN_INFO fresh{};
    CK_RV rv = _dev->GetTokenInfo(_ctx, &fresh);
    if (rv != CKR_OK) return rv;
    _tokenInfo = fresh;
    _tokenInfo.ulSessionCount = sessions;
    _tokenInfo.ulRwSessionCount = rw;
    return CKR_OK;
}

CK_RV CSlotTokenObj::OpenSlotDev(bool* opened) {
    static constexpr const char* kLogFn = "CSlotTokenObj::OpenSlotDev";
    if (opened != nullptr) *opened = false;
    if (_state != CKS_T_OPEN && _state != CKS_T_EXIST) {
        P11LOG(LOG_ERROR, "------>CKR_TOKEN_NOT_PRESENT, TokenState(%lu)", _state);
        return CKR_TOKEN_NOT_PRESENT;
    }
    if (_ctx == nullptr) {
        CK_RV rv = _dev->OpenDev(_devName, &_ctx);
        if (rv != CKR_OK) {
            _ctx = nullptr;
            P11LOG(LOG_ERROR, "OpenDev(%s)[%#lx]", _devName, rv);
            return rv;
        }
        _state = CKS_T_OPEN;
        if (opened != nullptr) *opened = true;
        return RefreshTokenInfo();
    }
    if (_state == CKS_T_EXIST) {
        if (RefreshTokenInfo() == CKR_OK) return CKR_OK;
        // The context no longer answers: open the token afresh.
        _state = CKS_T_REOPEN;
        _dev->CloseDev(_ctx);
        _ctx = nullptr;
        if (_loginState != kLoginNobody) _loginDropped = true;
        _loginState = kLoginNobody;
        CK_RV rv = _dev->OpenDev(_devName, &_ctx);
        if (rv != CKR_OK) {
            _ctx = nullptr;
            _state = CKS_T_EXIST;
            return rv;
        }
        _state = CKS_T_OPEN;
        if (opened != nullptr) *opened = true;
        return RefreshTokenInfo();
    }
    return CKR_OK;
}

CK_RV CSlotTokenObj::CloseSlotDev() {
    if (_ctx == nullptr) return CKR_OK;
    if (_state == CKS_T_OPEN) {
        CK_RV rv = _dev->CloseDev(_ctx);
        if (rv != CKR_OK) return rv;
        _state = CKS_T_EXIST;
    } else {
        _dev->CloseDev(_ctx);
    }
    _ctx = nullptr;
    return CKR_OK;
}

CK_RV CSlotTokenObj::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) {
    if (_mechanisms.empty()) {
        CK_RV rv = OpenSlotDev();
        if (rv != CKR_OK) return rv;
        std::vector<CK_MECHANISM_TYPE> buf(256);
        CK_ULONG n = buf.size();
        rv = _dev->GetMechList(_ctx, buf.data(), &n);
        if (rv != CKR_OK) return rv;
        buf.resize(n < buf.size() ? n : buf.size());
        _mechanisms = std::move(buf);
    }
    const CK_ULONG n = _mechanisms.size();
    if (list == nullptr) {
        *count = n;
        return CKR_OK;
    }
    if (*count < n) {
        *count = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    for (CK_ULONG i = 0; i < n; ++i) list[i] = _mechanisms[i];
    *count = n;
    return CKR_OK;
}

CK_RV CSlotTokenObj::CheckMechanism(CK_MECHANISM_TYPE type) {
    CK_ULONG n = 0;
    CK_RV rv = GetMechanismList(nullptr, &n);
    if (rv != CKR_OK) return rv;
    for (CK_MECHANISM_TYPE m : _mechanisms)
        if (m == type) return CKR_OK;
    return CKR_MECHANISM_INVALID;
}

CK_RV CSlotTokenObj::InitToken(const CK_UTF8CHAR* pin, CK_ULONG pinLen,
                               const CK_UTF8CHAR* label32) {
    CK_RV rv = OpenSlotDev();
    if (rv != CKR_OK) return rv;
    if (_tokenInfo.ulSessionCount != 0) return CKR_SESSION_EXISTS;
    if (!PinLenInRange(pinLen)) return CKR_PIN_LEN_RANGE;
    rv = _dev->InitTokenDev(_ctx, pin, pinLen, label32);
    if (rv != CKR_OK) return rv;
    _loginState = kLoginNobody;
    return CloseSlotDev();
}

CK_RV CSlotTokenObj::OpenSession(CK_FLAGS flags, CK_STATE* state) {
    const bool rw = (flags & CKF_RW_SESSION) != 0;
    if (rw) {
        *state = _loginState == kLoginSo     ? CKS_RW_SO_FUNCTIONS
                 : _loginState == kLoginUser ? CKS_RW_USER_FUNCTIONS
                                             : CKS_RW_PUBLIC_SESSION;
    } else {
        if (_loginState == kLoginSo) return CKR_SESSION_READ_WRITE_SO_EXISTS;
        *state = _loginState == kLoginUser ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
    }
    bool opened = false;
    CK_RV rv = OpenSlotDev(&opened);
    if (rv != CKR_OK) return rv;
    // The object list follows the token: one kept open by other sessions is
    // read again for what other processes added or removed meanwhile. A
    // reading the token fails (a transport error, a reset, a malformed
    // answer) fails the opening: a short list is never shown as the token's.
    // The token is held meanwhile, so that no other program deletes a
    // container between its name and its reading (one gone before is left
    // out).
    bool changed = false;
    {
        const std::unique_ptr<TokenHold> hold = _dev->HoldToken(_ctx);
        rv = opened ? CKR_OK : FollowToken(&changed);
        if (rv == CKR_OK) rv = RefreshObjects();
    }
    if (IsTokenFailure(rv)) {
        if (_tokenInfo.ulSessionCount == 0) CloseSlotDev();
        return rv;
    }
    ++_tokenInfo.ulSessionCount;
    if (rw) ++_tokenInfo.ulRwSessionCount;
    return CKR_OK;
}

CK_RV CSlotTokenObj::CloseSession(CK_STATE st, CK_SESSION_HANDLE handle) {
    if ((st == CKS_RW_PUBLIC_SESSION || st == CKS_RW_USER_FUNCTIONS || st == CKS_RW_SO_FUNCTIONS) &&
        _tokenInfo.ulRwSessionCount > 0)
        --_tokenInfo.ulRwSessionCount;
    if (_tokenInfo.ulSessionCount > 0) --_tokenInfo.ulSessionCount;
    // The session's key pairs leave the token with it.
    if (handle != CK_INVALID_HANDLE) {
        RemoveSessionPairs(handle);
        DropSessionObjects(handle);
    }
    if (_tokenInfo.ulSessionCount == 0) {
        DropAllObjects();
        // Closing the last session logs everybody out.
        if (_ctx != nullptr) {
            _dev->Logout(_ctx, CKU_SO);
            _dev->Logout(_ctx, CKU_USER);
        }
        CloseSlotDev();
        _loginState = kLoginNobody;
    }
    return CKR_OK;
}

CK_RV CSlotTokenObj::Login(CK_USER_TYPE userType, const CK_UTF8CHAR* pin, CK_ULONG pinLen) {
    const CK_ULONG wanted = userType == CKU_SO ? kLoginSo : kLoginUser;
    // One role at a time: no SO privilege stays hidden behind a user's login.
    if (_loginState != kLoginNobody && _loginState != wanted)
        return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    if (pinLen != 0 && !PinLenInRange(pinLen)) return CKR_PIN_LEN_RANGE;
    CK_RV rv = OpenSlotDev();
    if (rv != CKR_OK) return rv;
    rv = _dev->Login(_ctx, userType, pin, pinLen);
    if (rv != CKR_OK) return rv;
    _loginState = wanted;
    if (_loginState != kLoginUser) return CKR_OK;
    // The removal of leftovers and the listing share one presentation of the
    // PIN (each costs a multi-application token's flash writes), and the
    // token is held from the names to the objects read for them.
    const std::unique_ptr<TokenHold> hold = _dev->HoldToken(_ctx);
    AppRun run(_dev, _ctx);
    // With the user's PIN: what killed writers and ended processes left half
    // made goes before anything is listed.
    _dev->RemoveLeftovers(_ctx);
    // The user's private objects join the list (objects listed stay once);
    // when other processes added or removed objects since the list was read,
    // the whole list follows the token. A token that fails under that
    // listing fails the login and is logged out.
    {
        bool changed = false;
        rv = FollowToken(&changed);
        if (rv == CKR_OK)
            rv = changed || !_replaced.empty() ? RefreshObjects() : EnumTokenObject(true);
        if (IsTokenFailure(rv)) {
            run.End();
            _dev->Logout(_ctx, CKU_USER);
            _loginState = kLoginNobody;
            return rv;
        }
    }
    return CKR_OK;
}

CK_RV CSlotTokenObj::LogOut() {
    if (_loginState == kLoginNobody) return CKR_OK;
    // Session key pairs need the user's PIN on the token: they go now.
    if (_loginState == kLoginUser) RemoveSessionPairs(CK_INVALID_HANDLE);
    if (_ctx != nullptr) {
        CK_RV rv = _dev->Logout(_ctx, _loginState == kLoginSo ? CKU_SO : CKU_USER);
        if (rv != CKR_OK) return rv;
    }
    DropPrivateObjects();
    _loginState = kLoginNobody;
    return CKR_OK;
}

bool CSlotTokenObj::SyncLogin() {
    // A token opened afresh holds no login.
    if (_loginDropped) {
        _loginDropped = false;
        DropPrivateObjects();
        return true;
    }
    if (_loginState == kLoginNobody) return false;
    const unsigned roles = _ctx != nullptr ? _dev->LoggedInRoles(_ctx) : 0;
    const unsigned need = _loginState == kLoginSo ? 2u : 1u;
    if ((roles & need) != 0) return false;
    _loginState = kLoginNobody;
    DropPrivateObjects();
    return true;
}
