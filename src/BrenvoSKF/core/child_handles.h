// Handles made under a device or an application that is going away.
#pragma once

namespace skf {

// Frees the records of every live handle made under parent (applications,
// containers, session keys, hashes, MACs, agreements), wiping key material:
// once parent is gone they could never be used or closed again.
void FreeChildHandles(const void* parent);

}  // namespace skf
