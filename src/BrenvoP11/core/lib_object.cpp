/*
 * Holds the process-wide Cryptoki state in one object made at load: the locking policy and mutex,
 * the slot table built from the devices the factory offers, and the session table keyed by handle.
 * SetInitArgs picks the locking callbacks and fills the slots, then CreateP11Mutex and
 * MarkInitialized complete initialisation, and Finalize undoes all of it. Each stateful call runs
 * inside a LibFrame or SessionFrame, which checks that this process initialised the library and
 * holds the mutex until Release. Initialisation is tied to the pid that did it, and a fork handler
 * swaps in empty tables in the child.
 */
#include "core/lib_object.h"

#include "device/dev_lib.h"

#include <cstdint>
#include <mutex>
#include <new>
#include <pthread.h>
#include <unistd.h>

#include "device/p11_factory.h"
#include "log/p11_log.h"
#include "session/session_obj.h"
#include "slot/slot_token_obj.h"

CP11libObj* GetP11lib() {
    // A function-local static is built once even when several threads call at once; nothrow new
    // leaves it null for good if that one allocation fails.
    static CP11libObj* lib = new (std::nothrow) CP11libObj();
    return lib;
}

namespace {

void ForgetParentsStateInChild() {
    // Runs only in the child, as the third pthread_atfork handler, before the child's own code
    // resumes.
    if (CP11libObj* lib = GetP11lib()) lib->ForgetParentInChild();
}

// The library object is made at the load, before any call can come: a child
// made by fork never finds it half made by a thread of its parent.
const bool g_libForkSafe =
    (GetP11lib(), pthread_atfork(nullptr, nullptr, ForgetParentsStateInChild) == 0);

}  // namespace

// ---- Default locking callbacks ----

CK_RV OsCreateMutex(CK_VOID_PTR_PTR ppMutex) {
    // Only the out pointer is checked; on any failure it is left unwritten.
    if (ppMutex == nullptr) return CKR_ARGUMENTS_BAD;
    auto* m = new (std::nothrow) std::mutex();
    if (m == nullptr) return CKR_HOST_MEMORY;
    *ppMutex = m;
    return CKR_OK;
}

CK_RV OsDestroyMutex(CK_VOID_PTR pMutex) {
    // Deleting a null pointer does nothing, so a null handle still answers CKR_OK.
    delete static_cast<std::mutex*>(pMutex);
    return CKR_OK;
}

CK_RV OsLockMutex(CK_VOID_PTR pMutex) {
    // A null handle is skipped rather than locked, and the call still reports CKR_OK.
    if (pMutex != nullptr) static_cast<std::mutex*>(pMutex)->lock();
    return CKR_OK;
}

CK_RV OsUnlockMutex(CK_VOID_PTR pMutex) {
    if (pMutex != nullptr) static_cast<std::mutex*>(pMutex)->unlock();
    return CKR_OK;
}

// ---- State ----

bool CP11libObj::IsInitialized() const {
    // A child made by fork sees its parent's pid here, so it counts as uninitialised even when no
    // fork handler cleared the flag.
    return _initialized.load(std::memory_order_acquire) && _initPid.load() == ::getpid();
}

bool CP11libObj::IsInherited() const {
    // True in two cases: a handler already forgot a parent that had initialised, or the parent's
    // flag is still set under another pid.
    return _forgottenPid.load() != 0 ||
           (_initialized.load(std::memory_order_acquire) && _initPid.load() != ::getpid());
}

void CP11libObj::DropInherited() {
    static constexpr const char* kLogFn = "CP11libObj::DropInherited";
    // A zero _forgottenPid means no handler ran, so the parent's state is forgotten here before it
    // is logged.
    if (_forgottenPid.load() == 0) ForgetParentInChild();
    P11LOG(LOG_INFO, "state of process %d dropped", static_cast<int>(_forgottenPid.load()));
    _forgottenPid.store(0);
}

void CP11libObj::ForgetParentInChild() noexcept {
    // The parent's pid is kept only when it had initialised, so IsInherited stays false in a child
    // of a parent that never did.
    if (_initialized.load(std::memory_order_acquire)) _forgottenPid.store(_initPid.load());
    // The parent's tables are left as they are, with their objects, contexts
    // and mutex: closing them here would act on the parent's tokens, and
    // walking them could follow a link another thread was changing. New
    // empty tables take their place (made without allocating).
    new (&_slots) decltype(_slots)();
    // The map's default constructor is used so the handler allocates nothing.
    new (&_sessions) decltype(_sessions)();
    _mutex = nullptr;
    _lockingOff = true;
    _createMutex = nullptr;
    _destroyMutex = nullptr;
    _lockMutex = nullptr;
    _unlockMutex = nullptr;
    _TokenSize = 0;
    _initialized.store(false, std::memory_order_release);
    _initPid.store(0);
}

CK_RV CP11libObj::SetInitArgs(CK_VOID_PTR pInitArgs) {
    static constexpr const char* kLogFn = "CP11libObj::SetInitArgs";
    // A forked child fails IsInitialized here, so it can initialise again over the forgotten
    // state.
    if (IsInitialized()) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    if (pInitArgs == nullptr) {
        P11LOG(LOG_DEBUG, "pInitArgs == NULL_PTR");
        _lockingOff = true;
    } else {
        const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
        if (args->pReserved != nullptr) {
            P11LOG(LOG_ERROR, "pInitArgs->pReseved is not NULL_PTR");
            return CKR_ARGUMENTS_BAD;
        }
        // Each non-null callback adds one, so the count tells all, none, or some.
        const int supplied = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                             (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
        // Four callbacks: the application's own locking is used as given.
        if (supplied == 4) {
            _createMutex = args->CreateMutex;
            _destroyMutex = args->DestroyMutex;
            _lockMutex = args->LockMutex;
            _unlockMutex = args->UnlockMutex;
            _lockingOff = false;
        } else if (supplied == 0 && (args->flags & CKF_OS_LOCKING_OK) != 0) {
            _createMutex = OsCreateMutex;
            _destroyMutex = OsDestroyMutex;
            _lockMutex = OsLockMutex;
            _unlockMutex = OsUnlockMutex;
            _lockingOff = false;
        } else if (supplied == 0) {
            _lockingOff = true;
        } else {
            P11LOG(LOG_ERROR, "------>Mutex supply part in CI_SetMutexFunctions");
            return CKR_ARGUMENTS_BAD;
        }
    }
    InitSlotList();
    return CKR_OK;
}

void CP11libObj::InitSlotList() {
    static constexpr const char* kLogFn = "CP11libObj::InitSlotList";
    // Any slots from an earlier build are released first, so slot ids restart at 1.
    DiscardSlots();
    CP11Factory* factory = CP11Factory::GetInstance();
    CDevLib* dev = factory != nullptr ? factory->GetSupportDev(true) : nullptr;
    if (dev == nullptr) {
        P11LOG(LOG_ERROR, "GetSupportDev");
        return;
    }
    _TokenSize = 0;
    // Ids run on across devices: two devices listing 2 and 3 slots give ids 1 to 5.
    CK_SLOT_ID next = 1;
    for (; dev != nullptr; dev = factory->GetSupportDev(false)) {
        CK_RV r = dev->InitDevEnv();
        if (r != CKR_OK) {
            P11LOG(LOG_WARN, "InitDevEnv[%08lx]", r);
            // A device that fails to set up or enumerate adds no slots, and the loop moves on to
            // the next one.
            continue;
        }
        // At most eight rows per device; the loop also stops at eight, whatever count the device
        // returns.
        DevSlotRow rows[8];
        CK_ULONG count = 8;
        r = dev->EnumDevSlot(rows, &count);
        if (r != CKR_OK) {
            P11LOG(LOG_WARN, "EnumDevSlot[%#lx]", r);
            continue;
        }
        P11LOG(LOG_DEBUG, "slotsize(%lu)", count);
        for (CK_ULONG i = 0; i < count && i < 8; ++i) {
            std::unique_ptr<CSlotTokenObj> made(new (std::nothrow) CSlotTokenObj(dev));
            if (!made) continue;
            // A slot is added even without a token; it becomes CKS_T_EXIST only when the row says
            // so and its device name is accepted.
            if (rows[i].state == CKS_T_EXIST && made->SetDevName(rows[i].devName))
                made->SetState(CKS_T_EXIST);
            made->SetSlotId(next);
            // Only slots holding a token are counted toward _TokenSize.
            if (made->State() == CKS_T_EXIST) ++_TokenSize;
            _slots[next] = std::move(made);
            ++next;
        }
    }
    P11LOG(LOG_DEBUG, "_TokenSize(%lu)", _TokenSize);
}

CK_RV CP11libObj::CreateP11Mutex() {
    // With locking off, _mutex stays null and LockMutex and UnlockMutex do nothing.
    if (_lockingOff) return CKR_OK;
    return _createMutex(&_mutex);
}

void CP11libObj::MarkInitialized() {
    // The pid is stored before the flag is released, so a reader that sees the flag set also sees
    // this pid.
    _initPid.store(::getpid());
    _initialized.store(true, std::memory_order_release);
}

void CP11libObj::DiscardSlots() {
    for (auto& entry : _slots) {
        // Each slot is cleared and its lists freed before the map destroys the slot.
        entry.second->ClearSlot();
        entry.second->FreeLists();
    }
    _slots.clear();
    _TokenSize = 0;
}

void CP11libObj::Finalize() {
    // The mutex is destroyed first, while the callback that made it is still stored.
    if (!_lockingOff && _destroyMutex != nullptr) _destroyMutex(_mutex);
    _mutex = nullptr;
    _initialized.store(false, std::memory_order_release);
    _initPid.store(0);
    // Sessions go before slots.
    _sessions.clear();
    DiscardSlots();
    _lockingOff = true;
    _createMutex = nullptr;
    _destroyMutex = nullptr;
    _lockMutex = nullptr;
    _unlockMutex = nullptr;
}

CK_RV CP11libObj::LockMutex() {
    // Locking off answers CKR_OK without a mutex.
    if (_lockingOff) return CKR_OK;
    return _lockMutex(_mutex);
}

void CP11libObj::UnlockMutex() {
    // The unlock callback's result is ignored: a frame can only release.
    if (!_lockingOff) (void)_unlockMutex(_mutex);
}

// ---- Slots ----

CSlotTokenObj* CP11libObj::GetSlot(CK_SLOT_ID slotId) const {
    auto it = _slots.find(slotId);
    return it != _slots.end() ? it->second.get() : nullptr;
}

void CP11libObj::RefreshSlotState() {
    // The count is rebuilt from each slot's state as the device reports it now.
    _TokenSize = 0;
    for (auto& entry : _slots) {
        const CK_ULONG before = entry.second->State();
        CK_ULONG state = entry.second->CheckSlotState();
        // A token pulled out ends its sessions: a token inserted later never
        // inherits them or their login.
        if ((before == CKS_T_OPEN || before == CKS_T_EXIST) && state == CKS_T_ABSENT)
            CloseSlotSessions(entry.first);
        if (state == CKS_T_EXIST || state == CKS_T_OPEN) ++_TokenSize;
    }
}

CK_RV CP11libObj::GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    if (list == nullptr) {
        RefreshSlotState();
        *count = tokenPresent ? _TokenSize : _slots.size();
        return CKR_OK;
    }
    if (tokenPresent) {
        // Checked against the count from the last refresh; the loop below also stops at *count.
        if (*count < _TokenSize) {
            *count = _TokenSize;
            return CKR_BUFFER_TOO_SMALL;
        }
        CK_ULONG n = 0;
        for (auto& entry : _slots) {
            CK_ULONG s = entry.second->State();
            // Only slots with a token in CKS_T_OPEN or CKS_T_EXIST are listed.
            if ((s == CKS_T_OPEN || s == CKS_T_EXIST) && n < *count) list[n++] = entry.first;
        }
        *count = n;
        return CKR_OK;
    }
    // All slots are listed whether or not a token is present.
    if (*count < _slots.size()) {
        *count = _slots.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    CK_ULONG n = 0;
    for (auto& entry : _slots) list[n++] = entry.first;
    *count = n;
    return CKR_OK;
}

// ---- Sessions ----

void CP11libObj::AddSession(std::unique_ptr<CSessionObj> session) {
    if (!session) return;
    if (session->Handle() == CK_INVALID_HANDLE) {
        // The complement of the low 32 bits of the session's address, moved
        // on past a handle in use.
        CK_SESSION_HANDLE h = ~reinterpret_cast<std::uintptr_t>(session.get()) & 0xFFFFFFFFUL;
        while (h == CK_INVALID_HANDLE || _sessions.count(h) != 0) h = (h + 1) & 0xFFFFFFFFUL;
        session->SetHandle(h);
    }
    const CK_SESSION_HANDLE h = session->Handle();
    // A session that arrives with a handle set keeps it and replaces any session already stored
    // under that handle.
    _sessions[h] = std::move(session);
}

CSessionObj* CP11libObj::GetSession(CK_SESSION_HANDLE handle) const {
    // CK_INVALID_HANDLE never names a session, even when one is stored under it.
    if (handle == CK_INVALID_HANDLE) return nullptr;
    auto it = _sessions.find(handle);
    return it != _sessions.end() ? it->second.get() : nullptr;
}

std::unique_ptr<CSessionObj> CP11libObj::RemoveSession(CK_SESSION_HANDLE handle) {
    auto it = _sessions.find(handle);
    // An unknown handle returns null and leaves the table unchanged.
    if (it == _sessions.end()) return nullptr;
    std::unique_ptr<CSessionObj> s = std::move(it->second);
    _sessions.erase(it);
    return s;
}

bool CP11libObj::HasReadOnlySession(CK_SLOT_ID slotId) const {
    for (auto& entry : _sessions) {
        const CSessionObj& s = *entry.second;
        if (s.SlotId() == slotId &&
            (s.State() == CKS_RO_PUBLIC_SESSION || s.State() == CKS_RO_USER_FUNCTIONS))
            return true;
    }
    return false;
}

void CP11libObj::SetSlotSessionState(CK_SLOT_ID slotId, CK_USER_TYPE userType) {
    for (auto& entry : _sessions)
        if (entry.second->SlotId() == slotId) entry.second->SetSessionState(userType);
}

void CP11libObj::CloseSlotSessions(CK_SLOT_ID slotId) {
    for (auto it = _sessions.begin(); it != _sessions.end();) {
        if (it->second->SlotId() == slotId) {
            // The session is taken out and erased before it is destroyed, so its destructor runs
            // only after the table no longer holds it.
            std::unique_ptr<CSessionObj> s = std::move(it->second);
            it = _sessions.erase(it);
            s.reset();
        } else {
            ++it;
        }
    }
}

void CP11libObj::FollowLogin(CSlotTokenObj* slot) {
    // 0xFF puts every session of the slot into its no-login state, and only when SyncLogin reports
    // a change.
    if (slot != nullptr && slot->SyncLogin()) SetSlotSessionState(slot->SlotId(), 0xFF);
}

// ---- Frame ----

LibFrame::LibFrame(const char* fn) {
    const char* kLogFn = fn;
    _lib = GetP11lib();
    if (_lib == nullptr) {
        P11LOG(LOG_ERROR, "pP11lib == NULL");
        _rv = CKR_FUNCTION_FAILED;
        return;
    }
    // A forked child is refused here until it initialises itself.
    if (!_lib->IsInitialized()) {
        _rv = CKR_CRYPTOKI_NOT_INITIALIZED;
        P11LOG(LOG_ERROR, "LockP11Mutex[%08lx]", _rv);
        return;
    }
    _rv = _lib->LockMutex();
    if (_rv != CKR_OK) {
        P11LOG(LOG_ERROR, "LockP11Mutex[%08lx]", _rv);
        return;
    }
    // Set only once the lock is held, so Release never unlocks a mutex this frame did not lock.
    _locked = true;
}

void LibFrame::Release() {
    if (_locked) {
        // Cleared before unlocking, so a second Release or the destructor does nothing.
        _locked = false;
        _lib->UnlockMutex();
    }
}

LibFrame::~LibFrame() { Release(); }

SessionFrame::SessionFrame(const char* fn, CK_SESSION_HANDLE hSession) : _frame(fn) {
    _rv = _frame.rv();
    // On a failed LibFrame, _rv keeps its code, and no session or slot is looked up.
    if (_rv != CKR_OK) return;
    _session = _frame.lib()->GetSession(hSession);
    if (_session == nullptr) {
        _rv = CKR_SESSION_HANDLE_INVALID;
        return;
    }
    _slot = _session->Slot();
    // The flag is cleared on entry, so Release acts only on a loss seen during this call.
    t_devRelayLost = false;
}

void SessionFrame::Release() {
    // Release runs at most once, whether called early or from the destructor.
    if (_released) return;
    _released = true;
    if (_slot != nullptr && t_devRelayLost) {
        // The token is gone for this process (DevResult): so are its sessions.
        t_devRelayLost = false;
        // This also destroys the frame's own session, so _session is nulled right after.
        _frame.lib()->CloseSlotSessions(_slot->SlotId());
        _slot->DropLostToken();
        _session = nullptr;
    }
    // The login follows while the mutex is still held, so the session table is changed under the
    // lock.
    if (_slot != nullptr) _frame.lib()->FollowLogin(_slot);
    _frame.Release();
}

SessionFrame::~SessionFrame() { Release(); }
