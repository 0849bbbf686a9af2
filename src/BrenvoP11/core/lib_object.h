// CP11libObj: the library's Cryptoki state: whether it is initialised (and by
// which process), the locking policy and the library mutex, the slot table
// and the session table. One object per process, made once and never freed;
// C_Finalize returns it to the uninitialised state.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <sys/types.h>

#include "include/cryptoki.h"

class CSlotTokenObj;
class CSessionObj;

class CP11libObj {
public:
    CP11libObj() = default;
    CP11libObj(const CP11libObj&) = delete;
    CP11libObj& operator=(const CP11libObj&) = delete;

    // Initialised, and by this process (a forked child counts as not
    // initialised until it calls C_Initialize itself).
    bool IsInitialized() const;
    // In a child made by fork: the state of the parent, which had initialised
    // the library, was forgotten at the fork and C_Initialize has not yet
    // said so; or, in a child whose fork ran no handlers (_Fork, a bare
    // clone), it is still there.
    bool IsInherited() const;
    // At the child's C_Initialize: logs the parent's state forgotten (and
    // forgets it now where no fork handler did).
    void DropInherited();
    // The fork's handler in the child, before the child's code runs again:
    // forgets the parent's slots, sessions, locking and mutex without closing
    // or even reading anything. They belong to the parent, and another thread
    // of the parent may have been changing a table, or held the mutex, at the
    // fork. Allocates nothing.
    void ForgetParentInChild() noexcept;

    // Chooses the locking policy and builds the slot table.
    CK_RV SetInitArgs(CK_VOID_PTR pInitArgs);
    void InitSlotList();
    // Makes the library mutex when locking is on.
    CK_RV CreateP11Mutex();
    // Marks the object initialised by this process.
    void MarkInitialized();
    // Empties the slot table again (a C_Initialize that fails after it).
    void DiscardSlots();
    // C_Finalize's work: mutex destroyed, sessions and slots released.
    void Finalize();

    bool LockingOn() const { return !_lockingOff; }
    CK_RV LockMutex();
    void UnlockMutex();

    CSlotTokenObj* GetSlot(CK_SLOT_ID slotId) const;
    CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count);
    void RefreshSlotState();
    CK_ULONG TokenSize() const { return _TokenSize; }
    CK_ULONG SlotCount() const { return _slots.size(); }

    void AddSession(std::unique_ptr<CSessionObj> session);
    CSessionObj* GetSession(CK_SESSION_HANDLE handle) const;
    std::unique_ptr<CSessionObj> RemoveSession(CK_SESSION_HANDLE handle);
    bool HasReadOnlySession(CK_SLOT_ID slotId) const;
    // Every session of the slot takes the state of a login of userType
    // (0xFF: nobody logged in).
    void SetSlotSessionState(CK_SLOT_ID slotId, CK_USER_TYPE userType);
    // Ends every session of the slot.
    void CloseSlotSessions(CK_SLOT_ID slotId);
    // After a token operation of the slot: when the back end logged a role
    // out (its PIN was refused on presenting it again), the slot's sessions
    // follow.
    void FollowLogin(CSlotTokenObj* slot);

private:
    bool _lockingOff = true;
    std::atomic<bool> _initialized{false};
    std::atomic<pid_t> _initPid{0};
    std::atomic<pid_t> _forgottenPid{0};  // the parent whose state the fork forgot
    CK_CREATEMUTEX _createMutex = nullptr;
    CK_DESTROYMUTEX _destroyMutex = nullptr;
    CK_LOCKMUTEX _lockMutex = nullptr;
    CK_UNLOCKMUTEX _unlockMutex = nullptr;
    CK_VOID_PTR _mutex = nullptr;
    std::map<CK_SLOT_ID, std::unique_ptr<CSlotTokenObj>> _slots;
    std::map<CK_SESSION_HANDLE, std::unique_ptr<CSessionObj>> _sessions;
    CK_ULONG _TokenSize = 0;
};

// The library object (never null once made; null only when it cannot be made).
CP11libObj* GetP11lib();

// The default locking callbacks: a process-local mutex that is never entered
// twice by one thread.
CK_RV OsCreateMutex(CK_VOID_PTR_PTR ppMutex);
CK_RV OsDestroyMutex(CK_VOID_PTR pMutex);
CK_RV OsLockMutex(CK_VOID_PTR pMutex);
CK_RV OsUnlockMutex(CK_VOID_PTR pMutex);

// The frame of every stateful implementation function: the library object,
// the initialised test and the library mutex, released on leaving. Failure
// lines go to the module log under the function's name.
class LibFrame {
public:
    explicit LibFrame(const char* fn);
    ~LibFrame();
    LibFrame(const LibFrame&) = delete;
    LibFrame& operator=(const LibFrame&) = delete;

    CK_RV rv() const { return _rv; }
    CP11libObj* lib() const { return _lib; }
    // Releases the mutex early (before the result lines are written).
    void Release();

private:
    CP11libObj* _lib = nullptr;
    CK_RV _rv = CKR_OK;
    bool _locked = false;
};

// The frame of every implementation function that works on a session:
// LibFrame's checks and mutex, then the session of the handle. On leaving
// (Release or the end of the frame), the slot's sessions follow a login the
// back end dropped (CP11libObj::FollowLogin) before the mutex is released.
class SessionFrame {
public:
    SessionFrame(const char* fn, CK_SESSION_HANDLE hSession);
    ~SessionFrame();
    SessionFrame(const SessionFrame&) = delete;
    SessionFrame& operator=(const SessionFrame&) = delete;

    // LibFrame's result, else CKR_SESSION_HANDLE_INVALID without a session.
    CK_RV rv() const { return _rv; }
    CP11libObj* lib() const { return _frame.lib(); }
    CSessionObj* session() const { return _session; }
    // The library was ready but the handle names no session.
    bool NoSession() const { return _frame.rv() == CKR_OK && _session == nullptr; }
    // Follows the login and releases the mutex (before the result lines are
    // written); the session may be gone by then.
    void Release();

private:
    LibFrame _frame;
    CSessionObj* _session = nullptr;
    CSlotTokenObj* _slot = nullptr;
    CK_RV _rv = CKR_OK;
    bool _released = false;
};
