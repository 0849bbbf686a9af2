// Every data-object layout with objects written through the library itself:
// the starting points of the interrupted-write table and of the object-store
// fuzz target.
#pragma once

#include <string>
#include <vector>

#include "image_builder.h"
#include "token_sim/state.h"

namespace storetest {

struct LayoutImage {
  const char* name;
  int type;                 // the FileSystemType the token is read as
  kv::sim::TokenState state;
  // The objects stored, by label (no identifier), with their values.
  std::vector<std::pair<std::string, Bytes>> objects;
};

// Layouts 1 to 7. Each writable layout holds "o1" (300 bytes: more than one
// command carries) and "o2" (400 bytes, so that deleting o1 moves o2 onto
// part of its own place; not layout 1, which holds one object), besides what
// its image needs to be recognised; layouts 6 and 7 hold the vendor objects
// "5" and "9".
std::vector<LayoutImage> LayoutImages();

}  // namespace storetest
