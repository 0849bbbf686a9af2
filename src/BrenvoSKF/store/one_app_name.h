// Extended object names ("OneApp" names) of the container and file functions.
//
// The PKCS #11 side passes an object id and two small numbers behind the
// NUL of a container or file label:
//
//   label 00 | n id[n] 00 (or just 00) | "OneApp" 00 | digit 00 | digit 00
//
// Callers other than the PKCS #11 side pass plain labels whose following
// bytes are undefined, so every reader here looks past the label's NUL one
// byte at a time, stops at the first byte that breaks the layout and never
// looks further than kOneAppExtensionMax bytes past it, nor into memory the
// process cannot read (the page of the label's NUL can be; a following page
// is read only when the system says it can be), nor, in sanitizer builds,
// into memory outside the caller's object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "KV_HD_Ulvar7/face/api.h"

namespace skf {

// Object id with its length byte and NUL (32), marker and NUL (7), two
// digits with their NULs (4).
inline constexpr std::size_t kOneAppExtensionMax = 43;
// Longest object id text of a name (its length byte counts 1..30).
inline constexpr std::size_t kOneAppIdMax = 30;

struct OneAppName {
    std::size_t labelLen = 0;     // characters before the label's NUL
    bool extended = false;        // the "OneApp" marker stands where the layout puts it
    const BYTE* objId = nullptr;  // the id's length byte, then its characters; null when empty
    std::size_t afterMarker = 0;  // offset of the byte after the marker's NUL (extended names)
    bool hasFirst = false, hasSecond = false;
    BYTE first = 0, second = 0;  // the numbers behind the marker
    // The system could not tell whether the bytes behind the label may be
    // read (a caller's name only): the name is neither plain nor extended,
    // and the call must fail rather than take it for plain.
    bool unknown = false;
};

// Reads the name at `name`, of which at most `limit` bytes may be read. A
// label without its NUL inside the limit reads as a plain name of that many
// characters. Never reads name[limit] or beyond.
OneAppName ReadOneAppName(const char* name, std::size_t limit);

// The same for a caller's NUL-terminated name (the extension is looked for
// within kOneAppExtensionMax bytes behind the label); `unknown` when the
// system cannot tell how far the caller's memory goes on.
OneAppName ReadOneAppName(const char* name);

// The classic form: the object id (length byte first) or null; the two
// numbers are stored only for a recognised extension. A null name gives null,
// and so does a name whose memory the system cannot tell about.
const BYTE* ParseOneAppName(const char* szName, BYTE* pFirst, BYTE* pSecond);

// Rename form of a file name: label 00 id-part 00 "OneApp" 00, then the new
// label 00 new-id-part 00 "OneApp" 00.
struct OneAppRename {
    bool present = false;
    // A new label of more than 32 characters stands behind the first marker:
    // the caller meant a rename that can never be valid.
    bool labelTooLong = false;
    const char* newLabel = nullptr;  // null when empty
    const BYTE* newObjId = nullptr;  // null when empty
    bool unknown = false;            // as OneAppName::unknown
};
OneAppRename ReadOneAppRename(const char* name, std::size_t limit);
OneAppRename ReadOneAppRename(const char* name);

// True when the two length-prefixed object ids are equal, the length byte
// included; a null id equals an empty one.
bool SameObjectId(const BYTE* a, const BYTE* b);

}  // namespace skf
