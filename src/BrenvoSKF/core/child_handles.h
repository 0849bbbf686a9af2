// Handles made under a device or an application that is going away, and
// the handles still open when the library stops.
#pragma once

namespace skf {

// Frees the records of every live handle made under parent (applications,
// containers, session keys, hashes, MACs, agreements), wiping key material:
// once parent is gone they could never be used or closed again.
void FreeChildHandles(const void* parent);

// Frees every handle still open when the library stops: children as above,
// then the devices, each token closed (and the lock levels the stopping
// thread holds through it given back).
void FreeAllHandles();

}  // namespace skf
