// Entries of the container and file listings, and the header check of the
// certificates a container takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "KV_HD_Ulvar7/face/api.h"

namespace skf {

// Size bound of a container listing of n entries, as a size query answers it.
inline constexpr std::uint32_t kContainerEntryBound = 129;
inline constexpr std::uint32_t kContainerEntryBoundObjId = 268;

// A record's name: up to its NUL, at most the 128 bytes of the field.
std::string ContainerLabel(const UkContainerRecord& rec);
// A descriptor's label: up to its NUL, at most the 128 bytes of the field.
std::string DataObjLabel(const UkDataObjDescriptor& d);

// One entry without its closing NUL: the name; with useObjId the listing
// form name '@' [idlen id] "@OneApp" '@' index.
std::string ContainerListEntry(const UkContainerRecord& rec, bool useObjId);
// label; with useObjId: label '@' [idlen id] "@OneApp" '@' 1|0 '@' 1|0.
std::string FileListEntry(const UkDataObjDescriptor& d, bool useObjId);

// Total length of a DER structure from its header: 0 when `len` bytes do not
// hold the header or the first byte is not a SEQUENCE (0x30).
std::uint32_t CertDerLength(const BYTE* der, std::uint32_t len);
// A certificate the store takes: a SEQUENCE exactly as long as its header
// says, of at most 2048 bytes.
inline constexpr std::uint32_t kMaxCertLen = 2048;
bool CertAcceptable(const BYTE* der, std::uint32_t len);

}  // namespace skf
