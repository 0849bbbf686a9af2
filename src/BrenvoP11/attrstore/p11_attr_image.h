// P11AttrImage: the labels, CKA_IDs and data-object flags that PKCS #11
// objects carry and SKF containers and files lack, one fixed-size record per
// container (4) and per file (8), tied to the SKF object by name and
// application. The same 2491 bytes live in memory, in the token file
// "P11_Attr_V1" or in the per-user temporary file; numbers are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace p11attr {

#pragma pack(push, 1)
struct ContRecord {
    char name[64];            // the container's name in its application
    char app[32];             // the application's name
    std::uint8_t index;       // this record's slot in the table
    std::uint8_t tokenIndex;  // the container's index on the token (object-id mode)
    // Zero in every stored image. In object-id mode, where the image lives
    // only in memory, kSigningPairId marks a container whose name carries
    // its identifier in the "~S|" form: its signing pair answers that
    // identifier as it stands (without "#1").
    std::uint8_t flags;
    char label[128];     // CKA_LABEL
    std::uint8_t idLen;  // CKA_ID length
    std::uint8_t id[127];
};
struct FileRecord {
    char name[32];
    char app[32];
    std::uint8_t index;
    std::uint8_t isPrivate;
    std::uint8_t modifiable;
    char label[32];
    std::uint8_t idLen;
    std::uint8_t id[31];
};
struct P11AttrImage {
    std::uint8_t version;      // 0x01
    std::uint8_t tag[2];       // 0x28 0x7A
    std::uint8_t contCap;      // 4
    std::uint8_t contSize[2];  // 0x0163
    std::uint8_t fileCap;      // 8
    std::uint8_t fileSize[2];  // 0x0083
    std::uint8_t contCount;    // container slots walked
    std::uint8_t contUsed[4];  // 1 used, 0 free
    std::uint8_t fileCount;
    std::uint8_t fileUsed[8];
    FileRecord files[8];
    ContRecord conts[4];
};
#pragma pack(pop)

inline constexpr std::uint8_t kSigningPairId = 0x01;

inline constexpr std::size_t kImageSize = 2491;
inline constexpr std::size_t kConts = 4;
inline constexpr std::size_t kFiles = 8;
inline constexpr std::uint8_t kHeader[9] = {0x01, 0x28, 0x7A, 0x04, 0x01, 0x63, 0x08, 0x00, 0x83};
inline constexpr const char* kAttrFileName = "P11_Attr_V1";
// The list of keys given in clear (keys/key_origin.h): like the image's own
// file, never a data object.
inline constexpr const char* kKeyOriginFileName = "P11_KeyOrigin_V1";
// Whether a file name is one of the library's own files: no data object is
// made, named or renamed so.
inline bool LibraryFileName(const std::string& name) {
    return name == kAttrFileName || name == kKeyOriginFileName;
}

static_assert(sizeof(ContRecord) == 355 && offsetof(ContRecord, label) == 99 &&
              offsetof(ContRecord, idLen) == 227 && offsetof(ContRecord, id) == 228);
static_assert(sizeof(FileRecord) == 131 && offsetof(FileRecord, index) == 64 &&
              offsetof(FileRecord, label) == 67 && offsetof(FileRecord, idLen) == 99 &&
              offsetof(FileRecord, id) == 100);
static_assert(sizeof(P11AttrImage) == kImageSize && offsetof(P11AttrImage, contUsed) == 10 &&
              offsetof(P11AttrImage, fileCount) == 14 && offsetof(P11AttrImage, fileUsed) == 15 &&
              offsetof(P11AttrImage, files) == 23 && offsetof(P11AttrImage, conts) == 1071);

enum class Check {
    Ok,
    ForeignHeader,  // not this format (or not its version)
    Damaged,        // counts, flags, slot indices or lengths beyond the tables
};

// The header, the walk counts and zeros.
void NewImage(P11AttrImage& image);
// Checks bytes read from outside before anything else reads them.
Check CheckImage(const std::uint8_t* bytes, std::size_t length);

// A fixed-width text field as a string (ends at its NUL or its width).
std::string FieldText(const char* field, std::size_t width);
template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
    return FieldText(field, N);
}
// Copies text into a field, NUL-filled; a text of the field's whole width
// has no NUL (FieldText reads it within the width).
template <std::size_t N>
void PutField(char (&field)[N], const std::string& text) {
    for (std::size_t i = 0; i < N; ++i) field[i] = i < text.size() ? text[i] : '\0';
}

// Table operations on an image in memory. Create: the first free slot walked
// (-1 when none; nothing changed). Delete: the used record of this name in
// this application (false when none).
int CreateCont(P11AttrImage& image, const ContRecord& record);
bool DeleteCont(P11AttrImage& image, const std::string& name, const std::string& app);
int CreateFile(P11AttrImage& image, const FileRecord& record);
bool DeleteFile(P11AttrImage& image, const std::string& name, const std::string& app);
// The slot of a used record of this name in this application, or -1.
int FindCont(const P11AttrImage& image, const std::string& name, const std::string& app);
int FindFile(const P11AttrImage& image, const std::string& name, const std::string& app);

// A name as the object-id listing gives it: label, then '@'-separated the
// id (length byte and characters), the marker "OneApp" and one or two
// numbers. The label may hold '@' and any other byte but NUL. An id longer
// than idMax leaves the name unread beyond its label (file records keep 31
// bytes; container records 127, which is all a token keeps).
struct ListedName {
    std::string label;
    std::string id;         // empty when the name carries none
    bool extended = false;  // the marker was found
    std::uint8_t first = 0, second = 0;
};
ListedName ParseListedName(const char* name, std::size_t length, std::size_t idMax = 30);

}  // namespace p11attr
