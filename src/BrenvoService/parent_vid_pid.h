// The USB identity of the device above an interface path: the interface
// path names its device instance, the device registry names the instance's
// parent, and the parent's identifier carries "VID_xxxx&PID_xxxx".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/device/device.h"

namespace srv {

inline constexpr std::uint16_t kTokenVid = 0x347A;
inline constexpr std::uint16_t kTokenPid = 0x1007;

// Result for a path or a parent identifier without a usable form.
inline constexpr std::uint32_t kVidPidNoForm = 512;

// The device instance of an interface path: the lower-cased path from its
// first "u" up to (not including) its last "#", every "#" turned into "\".
// 0, or kVidPidNoForm without a "u" or a "#" after it.
std::uint32_t InstanceOfInterfacePath(std::string_view path, std::string* instance);

// VID and PID from a parent identifier ("USB\VID_347A&PID_1007\..."): its
// second part, between the first and the second "\" (or the end), read as
// "vid_XXXX&pid_XXXX" without regard to case. 0 (both 0 when the part has
// another form), or kVidPidNoForm without a "\".
std::uint32_t VidPidOfParentId(std::string_view parentId, std::uint16_t* vid, std::uint16_t* pid);

// Both steps with the registry's parent look-up in between; *vid and *pid
// are 0 unless found. 0, or kVidPidNoForm (also when the registry does not
// know the instance).
std::uint32_t GetParentVidPid(std::string_view path, kv::plat::dev::DeviceRegistry& registry,
                              std::uint16_t* vid, std::uint16_t* pid);

// True when the interface path is of the CD-ROM or the disk class.
bool IsMassStorageInterface(std::string_view path);

}  // namespace srv
