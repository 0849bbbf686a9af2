// Exported shells of the slot and token functions.
#include <cstring>

#include "export/export_log.h"

// Each exported slot and token function here is a tracing shell. SHELL_IN names the function for
// the log and writes the entry line. The inputs are logged, and SHELL_CALL forwards them to the
// implementation. A result other than CKR_OK is translated by StandardResult, logged and returned
// at once. Only after success are the output fields logged, and then SHELL_RETURN gives CKR_OK.
// PINs reach the log as lengths only.
P11_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                               CK_ULONG_PTR pulCount) {
    SHELL_IN(GetSlotList);
    // pulCount is read only when it is non-null; a null pointer logs 0 rather than being
    // dereferenced.
    AGENT_LOG(LOG_INFO, "[in]tokenPresent(%d) pSlotList(%p) pulCount(%lu)", tokenPresent,
              static_cast<void*>(pSlotList), pulCount != nullptr ? *pulCount : 0UL);
    SHELL_CALL(GetSlotList, (tokenPresent, pSlotList, pulCount));
    // Reached only when the call returned CKR_OK, so this shows the count the implementation
    // stored.
    AGENT_LOG(LOG_INFO, "[out]pulCount(%lu)", *pulCount);
    // On a size query pSlotList is null, and Dump skips null buffers, so only the count line above
    // appears. With 3 slots the dump covers 3 * sizeof(CK_SLOT_ID) bytes.
    AGENT_DUMP("pSlotList", pSlotList, *pulCount * sizeof(CK_SLOT_ID));
    SHELL_RETURN();
}

P11_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    SHELL_IN(GetSlotInfo);
    AGENT_LOG(LOG_INFO, "slotID(%lu)", slotID);
    SHELL_CALL(GetSlotInfo, (slotID, pInfo));
    AGENT_DUMP("pInfo", pInfo, sizeof *pInfo);
    // The precisions match the fixed Cryptoki field widths. These blank-padded fields carry no
    // terminator, so an unbounded %s could read past them.
    AGENT_LOG(LOG_INFO, "slotDescription: %.64s", pInfo->slotDescription);
    AGENT_LOG(LOG_INFO, " manufacturerID: %.32s", pInfo->manufacturerID);
    AGENT_LOG(LOG_INFO, "          flags: %#lx", pInfo->flags);
    AGENT_LOG(LOG_INFO, "hardwareVersion: %d.%d", pInfo->hardwareVersion.major,
              pInfo->hardwareVersion.minor);
    AGENT_LOG(LOG_INFO, "firmwareVersion: %d.%d", pInfo->firmwareVersion.major,
              pInfo->firmwareVersion.minor);
    SHELL_RETURN();
}

P11_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    SHELL_IN(GetTokenInfo);
    AGENT_LOG(LOG_INFO, "slotID(%lu)", slotID);
    SHELL_CALL(GetTokenInfo, (slotID, pInfo));
    AGENT_DUMP("pInfo", pInfo, sizeof *pInfo);
    AGENT_LOG(LOG_INFO, "               label: %.32s", pInfo->label);
    AGENT_LOG(LOG_INFO, "      manufacturerID: %.32s", pInfo->manufacturerID);
    AGENT_LOG(LOG_INFO, "               model: %.16s", pInfo->model);
    AGENT_LOG(LOG_INFO, "        serialNumber: %.16s", pInfo->serialNumber);
    AGENT_LOG(LOG_INFO, "               flags: %#lx", pInfo->flags);
    AGENT_LOG(LOG_INFO, "   ulMaxSessionCount: %lu", pInfo->ulMaxSessionCount);
    AGENT_LOG(LOG_INFO, "      ulSessionCount: %lu", pInfo->ulSessionCount);
    AGENT_LOG(LOG_INFO, " ulMaxRwSessionCount: %lu", pInfo->ulMaxRwSessionCount);
    AGENT_LOG(LOG_INFO, "    ulRwSessionCount: %lu", pInfo->ulRwSessionCount);
    AGENT_LOG(LOG_INFO, "         ulMaxPinLen: %lu", pInfo->ulMaxPinLen);
    AGENT_LOG(LOG_INFO, "         ulMinPinLen: %lu", pInfo->ulMinPinLen);
    AGENT_LOG(LOG_INFO, " ulTotalPublicMemory: %lu", pInfo->ulTotalPublicMemory);
    AGENT_LOG(LOG_INFO, "  ulFreePublicMemory: %lu", pInfo->ulFreePublicMemory);
    AGENT_LOG(LOG_INFO, "ulTotalPrivateMemory: %lu", pInfo->ulTotalPrivateMemory);
    AGENT_LOG(LOG_INFO, " ulFreePrivateMemory: %lu", pInfo->ulFreePrivateMemory);
    AGENT_LOG(LOG_INFO, "     hardwareVersion: %d.%d", pInfo->hardwareVersion.major,
              pInfo->hardwareVersion.minor);
    AGENT_LOG(LOG_INFO, "     firmwareVersion: %d.%d", pInfo->firmwareVersion.major,
              pInfo->firmwareVersion.minor);
    // utcTime is a 16-character field with no terminator, so it is bounded the same way.
    AGENT_LOG(LOG_INFO, "             utcTime: %.16s", pInfo->utcTime);
    SHELL_RETURN();
}

P11_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                    CK_ULONG_PTR pulCount) {
    SHELL_IN(GetMechanismList);
    AGENT_LOG(LOG_INFO, "[in]slotID(%lu) pMechanismList(%p) pulCount(%lu)", slotID,
              static_cast<void*>(pMechanismList), pulCount != nullptr ? *pulCount : 0UL);
    SHELL_CALL(GetMechanismList, (slotID, pMechanismList, pulCount));
    // Unlike C_GetSlotList, the returned count goes out at trace level; the per-entry lines below
    // carry the detail at info level.
    AGENT_LOG(LOG_TRACE, "[out]pulCount(%lu)", *pulCount);
    AGENT_DUMP("pMechanismList", pMechanismList, *pulCount * sizeof(CK_MECHANISM_TYPE));
    // A null list (a size query) has nothing to print. The Enabled check skips the whole loop,
    // including each GetCKMName lookup, when info lines would be dropped anyway.
    if (pMechanismList != nullptr && p11::log::Enabled(LOG_INFO)) {
        for (CK_ULONG i = 0; i < *pulCount; ++i)
            AGENT_LOG(LOG_INFO, "pMechanismList[%lu]: %s(%#lx)", i, GetCKMName(pMechanismList[i]),
                      pMechanismList[i]);
    }
    SHELL_RETURN();
}

P11_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                    CK_MECHANISM_INFO_PTR pInfo) {
    SHELL_IN(GetMechanismInfo);
    // The mechanism is logged by name, not by number, so vendor mechanisms show through the same
    // name table.
    AGENT_LOG(LOG_INFO, "slotID(%lu) type(%s)", slotID, GetCKMName(type));
    SHELL_CALL(GetMechanismInfo, (slotID, type, pInfo));
    AGENT_DUMP("pInfo", pInfo, sizeof *pInfo);
    AGENT_LOG(LOG_INFO, "ulMaxKeySize: %lu", pInfo->ulMaxKeySize);
    AGENT_LOG(LOG_INFO, "ulMinKeySize: %lu", pInfo->ulMinKeySize);
    AGENT_LOG(LOG_INFO, "       flags: %#lx", pInfo->flags);
    SHELL_RETURN();
}

P11_EXPORT CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                             CK_UTF8CHAR_PTR pLabel) {
    SHELL_IN(InitToken);
    AGENT_LOG(LOG_INFO, "slotID(%lu)", slotID);
    // The PIN goes through AGENT_LEN, so only its length reaches the log, never its bytes.
    AGENT_LEN("pPin", pPin, ulPinLen);
    // The label is a fixed 32-byte, blank-padded field, so it is dumped as raw bytes rather than
    // printed as a string.
    AGENT_DUMP("pLabel", pLabel, 32);
    SHELL_CALL(InitToken, (slotID, pPin, ulPinLen, pLabel));
    SHELL_RETURN();
}

P11_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    SHELL_IN(InitPIN);
    AGENT_LOG(LOG_INFO, "hSession(%lu)", hSession);
    // Like C_InitToken, only the PIN's length is logged.
    AGENT_LEN("pPin", pPin, ulPinLen);
    SHELL_CALL(InitPIN, (hSession, pPin, ulPinLen));
    SHELL_RETURN();
}

P11_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                          CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
    SHELL_IN(SetPIN);
    AGENT_LOG(LOG_INFO, "hSession(%lu)", hSession);
    // Both the old and the new PIN are logged by length alone.
    AGENT_LEN("pOldPin", pOldPin, ulOldLen);
    AGENT_LEN("pNewPin", pNewPin, ulNewLen);
    SHELL_CALL(SetPIN, (hSession, pOldPin, ulOldLen, pNewPin, ulNewLen));
    SHELL_RETURN();
}

P11_EXPORT CK_RV C_ModifyTokenLabel(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pLabel) {
    SHELL_IN(ModifyTokenLabel);
    if (pLabel != nullptr) {
        const char* text = reinterpret_cast<const char*>(pLabel);
        // strnlen caps the printed length at the 32-byte label field, since the label may lack a
        // terminator. A 5-byte terminated label prints 5 characters; an unterminated one prints
        // all 32.
        AGENT_LOG(LOG_INFO, "SlotID(%lu) label(%.*s)", slotID, static_cast<int>(strnlen(text, 32)),
                  text);
    } else {
        // A null label is logged explicitly, and the call is still forwarded so the implementation
        // decides the result.
        AGENT_LOG(LOG_INFO, "SlotID(%lu) label((null))", slotID);
    }
    SHELL_CALL(ModifyTokenLabel, (slotID, pLabel));
    SHELL_RETURN();
}
