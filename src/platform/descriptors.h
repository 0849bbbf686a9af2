// Whether the process can open another file descriptor.
#pragma once

namespace kv::plat {

// True when one more descriptor can be opened now (one is opened and closed
// again). A process at its descriptor limit sees folders as empty and files
// as missing: what it lists then says nothing about what is there.
bool DescriptorFree();

}  // namespace kv::plat
