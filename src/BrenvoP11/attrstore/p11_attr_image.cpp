/*
 * Builds, checks and edits a fixed-size packed image of container and file attribute records, and
 * splits object-id listing names into label, id and numbers. CheckImage vets outside bytes so that
 * the walk counts, used flags, slot indices and id lengths the table functions rely on stay within
 * the tables. Each table pairs a used-flag array with a record array. Create takes the lowest free
 * slot walked and stamps its index there. Find returns the lowest used slot matching both name and
 * application, and Delete zeroes that record and frees its slot.
 */
#include "attrstore/p11_attr_image.h"

#include <cstring>

namespace p11attr {

// Zeroing first leaves every used flag at 0 and every record empty. The header bytes then
// overwrite the leading fields, and both walk counts are set to the full tables so that Create and
// Find visit every slot.
void NewImage(P11AttrImage& image) {
    std::memset(&image, 0, sizeof image);
    std::memcpy(&image, kHeader, sizeof kHeader);
    image.contCount = kConts;
    image.fileCount = kFiles;
}

Check CheckImage(const std::uint8_t* bytes, std::size_t length) {
    // Only a buffer of exactly the image size is accepted; a shorter or longer one is Damaged
    // before the header is even compared.
    if (bytes == nullptr || length != kImageSize) return Check::Damaged;
    if (std::memcmp(bytes, kHeader, sizeof kHeader) != 0) return Check::ForeignHeader;
    P11AttrImage image;
    // The bytes are copied into a local image so that every later check reads fields through the
    // packed struct layout.
    std::memcpy(&image, bytes, sizeof image);
    if (image.contCount > kConts || image.fileCount > kFiles) return Check::Damaged;
    for (std::size_t i = 0; i < image.contCount; ++i) {
        if (image.contUsed[i] > 1) return Check::Damaged;
        const ContRecord& r = image.conts[i];
        // A used record must sit in the slot its index names and hold an id no longer than its
        // array. A free slot is checked only for its flag.
        if (image.contUsed[i] == 1 && (r.index != i || r.idLen > sizeof r.id))
            return Check::Damaged;
    }
    for (std::size_t i = 0; i < image.fileCount; ++i) {
        if (image.fileUsed[i] > 1) return Check::Damaged;
        const FileRecord& r = image.files[i];
        if (image.fileUsed[i] == 1 && (r.index != i || r.idLen > sizeof r.id))
            return Check::Damaged;
    }
    return Check::Ok;
}

std::string FieldText(const char* field, std::size_t width) {
    // The scan stops at width, so a 32-byte field filled with no NUL yields a 32-character string.
    std::size_t n = 0;
    while (n < width && field[n] != '\0') ++n;
    return std::string(field, n);
}

namespace {

template <typename Rec, std::size_t N>
int FindIn(const Rec (&recs)[N], const std::uint8_t* used, std::size_t count,
           const std::string& name, const std::string& app) {
    // The walk is bounded by both the walk count and the array size. The first matching slot wins,
    // so a later record with the same name and application is never returned.
    for (std::size_t i = 0; i < count && i < N; ++i)
        if (used[i] == 1 && FieldText(recs[i].name) == name && FieldText(recs[i].app) == app)
            return static_cast<int>(i);
    return -1;
}

template <typename Rec, std::size_t N>
int CreateIn(Rec (&recs)[N], std::uint8_t* used, std::size_t count, const Rec& record) {
    for (std::size_t i = 0; i < count && i < N; ++i) {
        if (used[i] != 0) continue;
        recs[i] = record;
        // The slot number replaces whatever index the given record carried, which keeps the
        // index-equals-slot rule that CheckImage enforces.
        recs[i].index = static_cast<std::uint8_t>(i);
        used[i] = 1;
        return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

int FindCont(const P11AttrImage& image, const std::string& name, const std::string& app) {
    return FindIn(image.conts, image.contUsed, image.contCount, name, app);
}
int FindFile(const P11AttrImage& image, const std::string& name, const std::string& app) {
    return FindIn(image.files, image.fileUsed, image.fileCount, name, app);
}
int CreateCont(P11AttrImage& image, const ContRecord& record) {
    return CreateIn(image.conts, image.contUsed, image.contCount, record);
}
int CreateFile(P11AttrImage& image, const FileRecord& record) {
    return CreateIn(image.files, image.fileUsed, image.fileCount, record);
}
bool DeleteCont(P11AttrImage& image, const std::string& name, const std::string& app) {
    const int i = FindCont(image, name, app);
    if (i < 0) return false;
    // The record is zeroed, not only flagged free, so no old label or id stays in the image.
    std::memset(&image.conts[i], 0, sizeof image.conts[i]);
    image.contUsed[i] = 0;
    return true;
}
bool DeleteFile(P11AttrImage& image, const std::string& name, const std::string& app) {
    const int i = FindFile(image, name, app);
    if (i < 0) return false;
    std::memset(&image.files[i], 0, sizeof image.files[i]);
    image.fileUsed[i] = 0;
    return true;
}

ListedName ParseListedName(const char* name, std::size_t length, std::size_t idMax) {
    ListedName out;
    // A label may hold '@' (other writers' names do), so the entry is read
    // from its end: the numbers ("@d", one for containers, two for files)
    // after the marker, then the id, whose length byte tells where the
    // label ends.
    static constexpr char kMarker[] = "@OneApp";
    static constexpr std::size_t kMarkerLen = sizeof kMarker - 1;
    std::size_t tail = 0;  // bytes of numbers behind the marker
    bool marked = false;
    // Tries zero, then one, then two trailing "@d" numbers, and stops at the first count for which
    // the marker sits right before them. tail keeps that count's byte length.
    for (std::size_t numbers = 0; numbers <= 2 && !marked; ++numbers) {
        tail = 2 * numbers;
        if (length < kMarkerLen + tail) break;
        bool shaped = true;
        for (std::size_t k = 0; k < numbers; ++k)
            shaped = shaped && name[length - tail + 2 * k] == '@' &&
                     name[length - tail + 2 * k + 1] != '\0';
        marked = shaped && std::memcmp(name + length - tail - kMarkerLen, kMarker, kMarkerLen) == 0;
    }
    // A NUL inside the given length makes the entry a plain label up to that NUL, even when a
    // marker was found.
    const std::size_t plainLen = length == 0 ? 0 : ::strnlen(name, length);
    if (!marked || plainLen < length) {
        out.label.assign(name, plainLen);
        return out;
    }
    // label '@' [n id[n]]: the first '@' whose length byte counts exactly
    // the bytes up to the marker; an entry ending in '@' has no id.
    const std::size_t prefix = length - tail - kMarkerLen;
    std::size_t at = prefix;
    // Example: "Key", '@', byte 2, "ab", the marker, "@1" is 16 bytes long with prefix 7. At p=3
    // the byte after '@' is 2, and 7-3-2 is 2, so at becomes 3, giving label "Key" and id "ab".
    // The first '@' that fits ends the loop.
    for (std::size_t p = 0; p + 1 < prefix && at == prefix; ++p)
        if (name[p] == '@' && static_cast<std::uint8_t>(name[p + 1]) == prefix - p - 2 &&
            prefix - p - 2 >= 1)
            at = p;
    if (at == prefix) {
        if (prefix == 0 || name[prefix - 1] != '@') {
            out.label.assign(name, length);
            return out;
        }
        // The marker follows a bare '@': the label runs up to it and the entry has no id, since
        // at+1 then equals prefix.
        at = prefix - 1;
    } else if (prefix - at - 2 > idMax) {
        // An id beyond what the caller keeps: the label alone, as before.
        out.label.assign(name, at);
        return out;
    }
    out.label.assign(name, at);
    if (at + 1 < prefix) out.id.assign(name + at + 2, prefix - at - 2);
    out.extended = true;
    std::size_t pos = length - tail;
    // A digit becomes its value 0 to 9, and any other byte is kept as its raw value. A number the
    // entry lacks leaves the field at 0; in the example above, first is 1 and second stays 0.
    auto number = [&](std::uint8_t* v) {
        if (pos + 1 < length && name[pos] == '@') {
            const char c = name[pos + 1];
            *v = c >= '0' && c <= '9' ? static_cast<std::uint8_t>(c - '0')
                                      : static_cast<std::uint8_t>(c);
            pos += 2;
        }
    };
    number(&out.first);
    number(&out.second);
    return out;
}

}  // namespace p11attr
