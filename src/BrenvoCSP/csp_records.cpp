/*
 * Wipes the secrets held in container information and key objects, and gives a new key object its
 * defaults. Whole arrays are wiped, and the matching lengths are reset to 0 alongside.
 */
#include "BrenvoCSP/csp_records.h"

#include <cstring>

#include "common/crypto/soft_error.h"
#include "BrenvoCSP/entry/codes.h"

void CspContainerInfo_DropPending(CspContainerInfo* info) {
    soft_wipe(info->pendingPub, sizeof info->pendingPub);
    soft_wipe(info->pendingPri, sizeof info->pendingPri);
    info->pendingPubLen = 0;
    info->pendingPriLen = 0;
}

void CspContainerInfo_Wipe(CspContainerInfo* info) {
    soft_wipe(info->pin, sizeof info->pin);
    info->pinLen = 0;
    // Wiping the PIN also drops the pending key parts, so a freed record keeps neither.
    CspContainerInfo_DropPending(info);
}

void CspKeyObj_Init(CspKeyObj* key) {
    std::memset(key, 0, sizeof *key);
    key->magic = CSP_KEY_MAGIC;
    key->state = 0x1000;
    key->permissions = 0xFF;
    key->sessionFlag = 1;
    key->mode = CRYPT_MODE_ECB;
    key->padding = 1;
}

void CspKeyObj_Wipe(CspKeyObj* key) {
    soft_wipe(key->key, sizeof key->key);
    soft_wipe(key->rc4, sizeof key->rc4);
}
