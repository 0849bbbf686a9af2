// DevTokenCtx: an open token as the device back end keeps it for a slot. The
// slot and session objects hold it as an opaque reference and hand it back
// as the first argument of every CDevLib operation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "BrenvoSKF/include/skf_api.h"

class CP11AttrStore;

struct DevTokenCtx {
    DEVHANDLE hDev = nullptr;     // from SKF_ConnectDev, until CloseDev
    HAPPLICATION hApp = nullptr;  // set only inside one operation
    // The token's lock (SKF_LockDev), held from OpenApp to CloseApp: the PINs
    // presented there and the operation they allow reach the token together
    // (another user's exchanges in between would find them cleared).
    bool appLocked = false;
    // Runs of reads share one opening of the application (HoldApp, nested
    // runs counted): OpenApp finds it open and CloseApp leaves it until the
    // outermost run ends.
    int appHolds = 0;
    HCONTAINER hContainer = nullptr;  // the container of a key operation under way
    std::uint32_t containerType = 0;  // 1 RSA, 2 SM2
    std::uint32_t soLoggedIn = 0;
    std::uint32_t userLoggedIn = 0;
    std::uint32_t objIdMode = 0;         // SKF names carry the objects' CKA_ID
    std::uint32_t attrFileMode = 0;      // attribute image in the token file
    CP11AttrStore* attrStore = nullptr;  // owned: made at open, freed by CloseDev
    char attrAppName[32] = {};
    char tokenAppName[33] = {};  // "" when the token holds no application
    char importContainer[128] = {};
    char userPin[64] = {};
    char soPin[64] = {};
    // Object-id mode: a data object CreateDataObject announced, which the
    // first WriteDataObject of its value makes whole on the token: its file
    // record (p11attr::FileRecord) and reference (0: none).
    std::uint8_t stagedFile[131] = {};
    std::uint32_t stagedFileRef = 0;
    // The keys given in clear (keys/key_origin.h): whether the token
    // application holds their list (noted at every reconcile), and the list's
    // bytes once read after that.
    bool keyOriginListed = false;
    bool keyOriginRead = false;
    std::uint8_t keyOriginBytes[520] = {};
    std::uint32_t keyOriginLen = 0;
};

// The size of that list's file.
inline constexpr std::size_t kKeyOriginFileSize = sizeof DevTokenCtx::keyOriginBytes;

// Storage modes reported by SKF_GetUKeyInfo.
inline constexpr std::uint32_t kStorageObjId = 1;
inline constexpr std::uint32_t kStorageAttrFile = 17;

// The roles whose PINs the context holds (bit 0 the user, bit 1 the SO).
inline constexpr unsigned kRoleUser = 1;
inline constexpr unsigned kRoleSo = 2;
