// Names this library gives containers and files that no PKCS #11 listing
// shows: a container or file that a writer is still making, and the
// container of a session key pair. They start with a byte no label of a
// PKCS #11 object may start with (CheckObjNames refuses it), so that they
// never meet a caller's names.
//
//   container being made   "\x01P" + label    (the label it is renamed to)
//   session key pair       "\x01S" + process id + "." + 8 hex digits
//   file being written     "\x01" + name      (its SKF file name when whole)
//   file whole, replacing  "\x02" + name      (takes the place of name)
//
// A writer holds the token's cross-process lock while a "being made" or
// "replacing" name exists, so that whoever finds one under that lock finds
// what a killed writer left: it is removed (or, "replacing", put in place)
// at the next login. A session key pair's container goes with its session;
// one whose process is gone is removed at the next login.
#pragma once

#include <cstdint>
#include <string>

namespace p11hidden {

inline constexpr char kWriting = '\x01';
inline constexpr char kReplacing = '\x02';

inline bool IsHidden(const std::string& name) {
    return !name.empty() && (name[0] == kWriting || name[0] == kReplacing);
}
// The first byte of a label that would look like one of these names.
inline bool ReservedLabelStart(unsigned char c) { return c == kWriting || c == kReplacing; }

inline std::string PendingContainer(const std::string& label) {
    return std::string(1, kWriting) + "P" + label;
}
inline bool IsPendingContainer(const std::string& name) {
    return name.size() >= 2 && name[0] == kWriting && name[1] == 'P';
}

std::string SessionContainer(std::uint32_t pid, std::uint32_t tag);
// The process of a session key pair's container, or 0 for another name.
std::uint32_t SessionOwner(const std::string& name);

inline std::string WritingFile(const std::string& name) { return std::string(1, kWriting) + name; }
inline std::string ReplacingFile(const std::string& name) {
    return std::string(1, kReplacing) + name;
}

}  // namespace p11hidden
