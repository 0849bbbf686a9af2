#include "attrstore/p11_attr_image.h"

#include <cstring>

namespace p11attr {

void NewImage(P11AttrImage& image) {
    std::memset(&image, 0, sizeof image);
    std::memcpy(&image, kHeader, sizeof kHeader);
    image.contCount = kConts;
    image.fileCount = kFiles;
}

Check CheckImage(const std::uint8_t* bytes, std::size_t length) {
    if (bytes == nullptr || length != kImageSize) return Check::Damaged;
    if (std::memcmp(bytes, kHeader, sizeof kHeader) != 0) return Check::ForeignHeader;
    P11AttrImage image;
    std::memcpy(&image, bytes, sizeof image);
    if (image.contCount > kConts || image.fileCount > kFiles) return Check::Damaged;
    for (std::size_t i = 0; i < image.contCount; ++i) {
        if (image.contUsed[i] > 1) return Check::Damaged;
        const ContRecord& r = image.conts[i];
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
    std::size_t n = 0;
    while (n < width && field[n] != '\0') ++n;
    return std::string(field, n);
}

namespace {

template <typename Rec, std::size_t N>
int FindIn(const Rec (&recs)[N], const std::uint8_t* used, std::size_t count,
           const std::string& name, const std::string& app) {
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

ListedName ParseListedName(const char* name, std::size_t length) {
    ListedName out;
    std::size_t pos = 0;
    while (pos < length && name[pos] != '@' && name[pos] != '\0') ++pos;
    out.label.assign(name, pos);
    if (pos >= length || name[pos] != '@') return out;
    ++pos;
    // The id: its length byte and that many characters, or nothing.
    std::string id;
    if (pos < length && name[pos] != '@') {
        const std::size_t n = static_cast<std::uint8_t>(name[pos]);
        if (n > 30 || pos + 1 + n > length) return out;
        id.assign(name + pos + 1, n);
        pos += 1 + n;
    }
    static constexpr char kMarker[] = "@OneApp";
    if (length - pos < sizeof kMarker - 1 ||
        std::memcmp(name + pos, kMarker, sizeof kMarker - 1) != 0)
        return out;
    pos += sizeof kMarker - 1;
    out.extended = true;
    out.id = id;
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
