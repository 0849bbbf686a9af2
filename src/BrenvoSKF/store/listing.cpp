/*
 * Builds container and file listing entries from fixed-size records, optionally followed by the
 * object id, the "@OneApp@" marker and an index or two flags, and checks that a certificate's DER
 * header length matches its buffer.
 */
#include "store/listing.h"

#include <cstring>

namespace skf {

std::string ContainerLabel(const UkContainerRecord& rec) {
    return std::string(rec.name, strnlen(rec.name, sizeof(rec.name)));
}

std::string DataObjLabel(const UkDataObjDescriptor& d) {
    return std::string(d.label, strnlen(d.label, sizeof(d.label)));
}

namespace {
// Writes the id as its length byte, then that many bytes, clipped to the field's room. An empty id
// adds nothing, giving e.g. "name@@OneApp@3".
void AppendObjId(std::string& out, BYTE len, const BYTE* chars, std::size_t room) {
    if (len == 0) return;
    if (len > room) len = static_cast<BYTE>(room);
    out.push_back(static_cast<char>(len));
    out.append(reinterpret_cast<const char*>(chars), len);
}
}  // namespace

std::string ContainerListEntry(const UkContainerRecord& rec, bool useObjId) {
    std::string e = ContainerLabel(rec);
    if (!useObjId) return e;
    e.push_back('@');
    AppendObjId(e, rec.objIdLen, rec.objId, sizeof(rec.objId));
    e += "@OneApp@";
    e += std::to_string(rec.index);
    return e;
}

std::string FileListEntry(const UkDataObjDescriptor& d, bool useObjId) {
    std::string e = DataObjLabel(d);
    if (!useObjId) return e;
    e.push_back('@');
    // The descriptor keeps the id's length in objId[0], so the text starts one byte later and has
    // one byte less room.
    AppendObjId(e, d.objId[0], d.objId + 1, sizeof(d.objId) - 1);
    e += "@OneApp@";
    e.push_back(d.isPrivate != 0 ? '1' : '0');
    e.push_back('@');
    e.push_back(d.isModifyable != 0 ? '1' : '0');
    return e;
}

std::uint32_t CertDerLength(const BYTE* der, std::uint32_t len) {
    if (der == nullptr || len < 2 || der[0] != 0x30) return 0;
    BYTE l = der[1];
    if (l < 0x80) return l + 2u;
    // Long forms: 0x81 reads one length byte, any other reads two. For example, 30 82 04 10 gives
    // 0x0410 + 4 = 1044.
    if (l == 0x81) return len < 3 ? 0 : der[2] + 3u;
    if (len < 4) return 0;
    return der[2] * 256u + der[3] + 4u;
}

bool CertAcceptable(const BYTE* der, std::uint32_t len) {
    std::uint32_t total = CertDerLength(der, len);
    // A zero total means a bad header. The equality rejects buffers with trailing or missing
    // bytes.
    return total != 0 && total == len && total <= kMaxCertLen;
}

}  // namespace skf
