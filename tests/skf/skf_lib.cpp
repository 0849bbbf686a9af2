/*
 * Loads the SKF library with dlopen and binds each export that skf_functions.h lists into an
 * SkfApi table by dlsym, recording the dlerror text or the unresolved names instead of failing. It
 * also splits multi-string lists, counts folder entries, and writes token images derived from the
 * personalised image, with the multi-application header written in when asked.
 */
#include "build_dir.h"
#include "skf_lib.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>

#include "personalised_image.h"
#include "token_sim/state.h"

namespace skf_test {

std::string SkfLib::DefaultPath() { return kv_test::SkfLibraryPath(); }

SkfLib::SkfLib(const std::string& path) {
    // RTLD_NOW resolves the library's undefined symbols at load, so a missing dependency fails
    // here and not at a later call; RTLD_LOCAL keeps its symbols out of later lookups by other
    // libraries.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* e = dlerror();
        missing_ = e ? e : "dlopen failed";
        return;
    }
// skf_functions.h expands SKF_FN once per export; each failed lookup appends the name and a space,
// so ok() turns false while the other entries stay bound.
#define SKF_FN(entry, name, impl, params, args)                      \
    api_.name = reinterpret_cast<PFN_##name>(dlsym(handle_, #name)); \
    if (api_.name == nullptr) missing_ += std::string(#name) + " ";
#include "skf_functions.h"
}

SkfLib::~SkfLib() {
    if (handle_ != nullptr) dlclose(handle_);
}

// Reads NUL-terminated names until size bytes are used or an empty name ends the list: "A\0BB\0\0"
// with size 6 gives {"A", "BB"}.
std::vector<std::string> SplitList(const char* list, unsigned size) {
    std::vector<std::string> names;
    unsigned i = 0;
    while (i < size && list[i] != 0) {
        std::string n(list + i);
        i += static_cast<unsigned>(n.size()) + 1;
        names.push_back(n);
    }
    return names;
}

// directory_iterator skips "." and "..", and throws if the folder cannot be opened.
int CountEntries(const std::string& folder) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        (void)e;
        ++n;
    }
    return n;
}

std::string MakeTokenImages(const std::string& folder, const std::vector<std::string>& serials,
                            Mode mode) {
    if (std::string e = kv::testdata::EnsurePersonalisedImage(); !e.empty()) return e;
    kv::sim::TokenState base;
    if (std::string e = kv::sim::loadImage(kv::testdata::PersonalisedImagePath(), base); !e.empty())
        return e;
    for (const std::string& serial : serials) {
        // Each serial starts from its own copy of the loaded image, so the header change does not
        // carry into the next token.
        kv::sim::TokenState s = base;
        s.serial = serial;
        if (mode == Mode::Multi || mode == Mode::OtherVersion) {
            kv::sim::TokenFile* index = s.file(0x05, 0x09);
            // The block is 576 bytes at 0x980; per the comment below, the three slot counts sit at
            // offsets 9, 18 and 27 of it.
            if (index == nullptr || index->data.size() < 0x980 + 576)
                return "no index file in the image";
            // Format version, product id 28 7A, 08 08 08, 'G' ' ' 00, then the
            // slot counts (4 applications, 8 containers, 8 files); nothing present.
            const uint8_t header[] = {0x01, 0x28, 0x7A, 0x08, 0x08, 0x08, 'G', ' ', 0x00, 4};
            std::fill(index->data.begin() + 0x980, index->data.begin() + 0x980 + 576, 0);
            std::copy(std::begin(header), std::end(header), index->data.begin() + 0x980);
            index->data[0x980 + 18] = 8;
            index->data[0x980 + 27] = 8;
            // Only the first header byte changes, so the layout stays the same and only the
            // version differs.
            if (mode == Mode::OtherVersion) index->data[0x980] = 2;
        }
        if (std::string e = kv::sim::saveImage(folder + "/" + serial + ".img", s); !e.empty())
            return e;
    }
    return "";
}

}  // namespace skf_test
