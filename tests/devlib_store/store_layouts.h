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
    int type;  // the FileSystemType the token is read as
    kv::sim::TokenState state;
    // The objects stored, by label (no identifier), with their values.
    std::vector<std::pair<std::string, Bytes>> objects;
};

// Each layout as it is before anything is written through the library: what
// the token needs to be read in that layout, made on `base`. Layouts 6 and 7
// start alike (the Velkan objects "5" and "9"; the first change turns 6 into
// 7), layout 1 holds "o1" and layout 5 "seed" without a value, layout 2
// "seed" (10 bytes).
struct LayoutBase {
    const char* name;
    int type;
    ImageBuilder image;
    std::vector<std::pair<std::string, Bytes>> objects;
};
std::vector<LayoutBase> LayoutBases(const ImageBuilder& base = ImageBuilder());

// Layouts 1 to 7. Each writable layout holds "o1" (300 bytes: more than one
// command carries) and "o2" (400 bytes, so that deleting o1 moves o2 onto
// part of its own place; not layout 1, which holds one object), besides what
// its image needs to be recognised; layouts 6 and 7 hold the vendor objects
// "5" and "9".
std::vector<LayoutImage> LayoutImages();

}  // namespace storetest
