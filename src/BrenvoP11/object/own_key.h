// A private-key operation of a token key that only the key the object stands
// for answers. Another program may delete the key's container and make it
// again under the same names, or rename it away and give its names to another
// container, while this process keeps the key's handle: the token then
// answers the operation at the key's old place with another key, or not at
// all. The answer is checked with the key's own public half (a signature is
// verified, a raw result raised to the public exponent); an answer of another
// key is wiped and never given out. The slot then follows the token
// (CStorageObject::FindPlace): a key renamed away is used where it is now, a
// key the token no longer holds answers CKR_KEY_HANDLE_INVALID and its
// handle leaves the list. The check costs no token command.
#pragma once

#include <functional>

#include "object/p11_object.h"

namespace p11own {

// Whether a failed private-key operation may have met another container
// than the key's: the token's failure as read (a container that does not
// open), a container record not found, or any other SKF code (a key of
// another size or algorithm answers "buffer too small", "bad length", ...)
// except a PIN's and a login's.
bool MayHaveMovedOn(CK_RV rv);

// Runs `run` (the operation on the token at a key reference, its answer
// written where the caller keeps it) at *ref and takes its answer when
// `fromKey` says it is the key's own. An answer that is not, or a failure
// that may have met another container, makes the key's working copy ask
// where the key is now: the operation runs once more there (*ref and the
// copy's CKA_DEV_OBJ_REF follow it), CKR_KEY_HANDLE_INVALID when the token
// no longer holds the key. A failure where the key still is stays the
// operation's own; an answer that is still not the key's is the token's
// failure (CKR_DEVICE_ERROR).
CK_RV RunOnOwnKey(CStorageObject& key, CK_ULONG* ref, const std::function<CK_RV(CK_ULONG)>& run,
                  const std::function<bool()>& fromKey);

}  // namespace p11own
