// CSlotTokenObj: one slot and the token in it. The device back end makes the
// slot objects and writes each present token's device name and state; the
// library object numbers them and asks them for presence at every size query
// of C_GetSlotList. The token context, the token information and the caches
// of mechanisms and objects live here too (filled as tokens are opened).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "device/dev_lib.h"
#include "object/p11_object.h"

// Login states of a slot.
inline constexpr CK_ULONG kLoginNobody = 0;
inline constexpr CK_ULONG kLoginUser = 1;
inline constexpr CK_ULONG kLoginSo = 2;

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
    // The token is gone for this process though still listed (its service
    // connection was lost): closed, logged out, opened afresh by the next session.
    void DropLostToken();
    CK_ULONG CheckSlotState();
    // Destroys the slot's objects and closes its token context.
    void ClearSlot();
    // Opens the token context when needed (CKR_TOKEN_NOT_PRESENT without a
    // token) and refreshes the token information. *opened (when given):
    // whether the context was opened now (the token read whole).
    CK_RV OpenSlotDev(bool* opened = nullptr);
    CK_RV CloseSlotDev();
    // The token information with the slot's own session counts.
    CK_RV RefreshTokenInfo();

    CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count);
    CK_RV CheckMechanism(CK_MECHANISM_TYPE type);
    CK_RV InitToken(const CK_UTF8CHAR* pin, CK_ULONG pinLen, const CK_UTF8CHAR* label32);

    // Counts a new session of these flags in: *state is the state the flags
    // and the login state give; the token is opened when needed, or, kept
    // open, follows what other processes wrote meanwhile; the object list is
    // refreshed. The caller makes the session.
    CK_RV OpenSession(CK_FLAGS flags, CK_STATE* state);
    // Counts a session out (its destruction calls this) with its own objects
    // and key pairs; the last one closes the token context and logs everybody
    // out.
    CK_RV CloseSession(CK_STATE state, CK_SESSION_HANDLE handle);
    CK_ULONG SessionCount() const { return _tokenInfo.ulSessionCount; }
    // The user's login lists the private objects; on a token kept open
    // while other processes added or removed objects, the whole list follows
    // the token (RefreshObjects).
    CK_RV Login(CK_USER_TYPE userType, const CK_UTF8CHAR* pin, CK_ULONG pinLen);
    CK_RV LogOut();
    // After a token operation: true when the back end logged a role out
    // because its PIN was refused on presenting it again; the login state
    // follows (the caller brings the sessions in step).
    bool SyncLogin();
    bool PinLenInRange(CK_ULONG len) const {
        return len >= _tokenInfo.ulMinPinLen && len <= _tokenInfo.ulMaxPinLen;
    }
    // Releases the lists without closing anything (the slot is discarded).
    void FreeLists();

    CK_TOKEN_INFO& TokenInfo() { return _tokenInfo; }
    std::vector<CK_MECHANISM_TYPE>& Mechanisms() { return _mechanisms; }

    // ---- Object list ----
    // The token objects read from the token (the private ones while the user
    // is logged in) and the session objects of every session of the slot, in
    // reading, then creation order. Each entry has a position that only
    // grows along the list; a search's cursor is such a position.
    struct ListedObject {
        std::uint64_t pos;
        P11ObjectPtr object;
    };
    // Reads the token's public or private objects into the list: a token
    // object already listed keeps its entry and handle (what the token holds
    // takes the new reading), new ones are appended. An object that cannot be read
    // is logged and skipped. 0 or the listing's failure.
    CK_RV EnumTokenObject(bool isPrivate);
    // Appends the object unless a listed object holds all its attributes
    // (then false and nothing changes).
    bool AddObject(const P11ObjectPtr& object);
    // Appends an object a session made (two equal objects made by sessions
    // are two objects).
    void AppendObject(const P11ObjectPtr& object);
    // The first object after *cursor (from the start when first is set) that
    // matches the template; *cursor moves onto it. Null at the end.
    P11ObjectPtr FindNextObject(bool first, std::uint64_t* cursor, const CK_ATTRIBUTE* templ,
                                CK_ULONG count);
    // The listed object with this handle, or null.
    P11ObjectPtr GetObject(CK_OBJECT_HANDLE handle) const;
    // Drops one object from the list (users of it keep it alive).
    bool RemoveObject(const CP11Object* object);
    // Drops the token objects listed for the place on the token that object
    // now holds (what the token replaced), object itself excepted.
    void DropTokenTwins(const CP11Object& object);
    // After a generation, an import or a certificate written: the object takes
    // the attributes the listing gives it (the container's label and
    // identifier, its pair's flags), so that a lookup by what the caller was
    // shown finds it again. An object not listed yet keeps what it has; a
    // listing that fails leaves it as it is (its result is only logged).
    CK_RV AlignWithListing(CP11Object& object);
    // The refresh when a session opens: token objects still on the token keep
    // their handles (a key wherever its container is now, token_identity.h),
    // gone ones leave, session objects stay. A token that fails under the
    // listing leaves the list as it is and gives its error.
    CK_RV RefreshObjects();
    // Follows what other programs did to the token at once (as a new session
    // does, the token held meanwhile) and answers where the listed object
    // `handle` is now: *ref its CKA_DEV_OBJ_REF, 0 when it left the list
    // (the token holds it no more). The token's failure leaves *ref 0.
    CK_RV FindPlace(CK_OBJECT_HANDLE handle, CK_ULONG* ref);
    // A result that says the token failed (could not be asked, answered
    // wrongly, is gone or out of room) rather than that an object is unusable.
    static bool IsTokenFailure(CK_RV rv) {
        return rv == CKR_DEVICE_ERROR || rv == CKR_DEVICE_MEMORY || rv == CKR_DEVICE_REMOVED ||
               rv == CKR_TOKEN_NOT_PRESENT;
    }
    // A session key pair's private key: a session object with a place on
    // the token (its container goes with it).
    static bool IsSessionPairKey(const CP11Object& object);
    // Deletes the containers of a session's key pairs (of every session:
    // CK_INVALID_HANDLE) on the token and drops their private keys.
    void RemoveSessionPairs(CK_SESSION_HANDLE owner);
    // Drops a session's own objects, the private objects, or every object.
    void DropSessionObjects(CK_SESSION_HANDLE owner);
    void DropPrivateObjects();
    void DropAllObjects();
    const std::vector<ListedObject>& Objects() const { return _objects; }

private:
    // The back end follows what other processes wrote to the open token
    // (CDevLib::FollowToken). A token failure is its result; any other
    // failure (a damaged stored image) is logged and leaves what the back end
    // held, *changed false.
    CK_RV FollowToken(bool* changed);
    // Reads one kind of token object into fresh objects (not listed yet).
    // A data object whose reference is among `have` (read already, in this
    // listing or an earlier one) is not read again: the user's listing
    // reports the public data objects too.
    CK_RV ReadTokenObjects(bool isPrivate, std::vector<P11ObjectPtr>* read,
                           const std::vector<CK_ULONG>& have = {});
    // The back end's report of the public or private token objects.
    CK_RV ListTokenObjects(bool isPrivate, std::unique_ptr<DevObjInfo[]>* info, CK_ULONG* count);
    // Lists the fresh reading: the token objects it stands for
    // (SameObjectOnToken) keep their entries and handles and take what the
    // token holds; the rest of it is appended. dropUnread: the reading is
    // the whole list, and listed token objects it lacks leave.
    void MergeTokenObjects(const std::vector<P11ObjectPtr>& read, bool dropUnread);
    std::vector<ListedObject> _objects;
    std::uint64_t _nextPos = 1;
    // Device references whose place on the token another process left or
    // gave to another object (FollowToken), until a refresh drops what the
    // list holds of them.
    std::vector<CK_ULONG> _replaced;

    CK_SLOT_ID _slotId = 0;
    CK_ULONG _state = CKS_T_ABSENT;
    CK_ULONG _loginState = 0;
    bool _loginDropped = false;  // a reopen ended a login the sessions still show
    CDevLib* _dev;
    char _devName[kSlotDevNameSize] = {};
    DevTokenCtx* _ctx = nullptr;
    CK_TOKEN_INFO _tokenInfo{};
    std::vector<CK_MECHANISM_TYPE> _mechanisms;
};
