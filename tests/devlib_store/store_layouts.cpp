/*
 * Turns each base layout from LayoutBases into a filled image. Fill opens a FakeToken on the base
 * state, creates each object through RZ771_CreateDataObj unless it is already there, and writes
 * its value with RZ771_WriteDataObj. Only after all the calls does it check which layout the token
 * is read as, and then it copies out the token's state. Objects are placed one after another from
 * a start offset, so the recorded object list matches what sits on the token.
 */
#include "store_layouts.h"

#include <cstring>
#include <stdexcept>

#include "KV_HD_Ulvar7/face/api.h"
#include "store_harness.h"

namespace storetest {
namespace {

// Builds a creation descriptor. location holds the low 16 bits of start, big-endian, so start 300
// gives {0x01, 0x2C}; size holds the four big-endian bytes of Be32(size); no identifier is set.
UkDataObjDescriptor Form(const std::string& label, uint32_t size, uint32_t start) {
    UkDataObjDescriptor d{};
    d.isModifyable = 1;
    d.location[0] = static_cast<BYTE>(start >> 8);
    d.location[1] = static_cast<BYTE>(start);
    Bytes s = Be32(size);
    std::memcpy(d.size, s.data(), 4);
    std::memcpy(d.label, label.data(), label.size());
    return d;
}

// Creates and writes the objects through the library; the image after it.
// present: the objects are there already and only get their values.
LayoutImage Fill(const char* name, int type, const ImageBuilder& b,
                 std::vector<std::pair<std::string, Bytes>> existing, uint32_t start,
                 size_t count = 2, bool present = false) {
    FakeToken t(b.state());
    LayoutImage out{name, type, {}, std::move(existing)};
    const std::pair<std::string, Bytes> add[] = {{"o1", Pattern(300, 1)}, {"o2", Pattern(400, 2)}};
    for (size_t i = 0; i < count; ++i) {
        const auto& [label, value] = add[i];
        UkDataObjDescriptor d = Form(label, static_cast<uint32_t>(value.size()), start);
        // With present set, the create is skipped: the base image already holds the object, which
        // only gets its value here.
        if (!present && RZ771_CreateDataObj(t.handle(), &d) != 0)
            throw std::runtime_error(std::string(name) + ": create");
        // The write finds the object by its label alone; size and location stay zero.
        UkDataObjDescriptor w = Form(label, 0, 0);
        if (RZ771_WriteDataObj(t.handle(), &w, kUkMaskValue, value.data(),
                               static_cast<DWORD>(value.size())) != 0)
            throw std::runtime_error(std::string(name) + ": write");
        // Each object starts where the previous value ended, so from start 10, o1 takes bytes 10
        // to 309 and o2 starts at 310.
        start += static_cast<uint32_t>(value.size());
        out.objects.emplace_back(label, value);
    }
    // The check comes after every call, so a call that moved the token into another layout makes
    // Fill throw instead of returning a mislabelled image.
    if (t.handle()->file_system_type != type)
        throw std::runtime_error(std::string(name) + ": layout");
    out.state = t.state();
    return out;
}

}  // namespace

std::vector<LayoutImage> LayoutImages() {
    std::vector<LayoutBase> b = LayoutBases();
    std::vector<LayoutImage> all;
    // Layout 1 already holds o1 without a value, so only that one object is written (count 1,
    // present).
    all.push_back(Fill(b[0].name, 1, b[0].image, {}, 0, 1, true));
    // Layout 2's objects start at 10, past the 10 bytes of seed, which stays in the object list.
    all.push_back(Fill(b[1].name, 2, b[1].image, b[1].objects, 10));
    all.push_back(Fill(b[2].name, 3, b[2].image, {}, 0));
    all.push_back(Fill(b[3].name, 4, b[3].image, {}, 0));
    all.push_back(Fill(b[4].name, 5, b[4].image, b[4].objects, 0));
    // Layout 6 is kept as built, because a create through the library moves a Velkan token to
    // layout 7, which Fill's layout check would reject.
    all.push_back(LayoutImage{b[5].name, 6, b[5].image.state(), b[5].objects});
    all.push_back(Fill(b[6].name, 7, b[6].image, b[6].objects, 0));
    return all;
}

}  // namespace storetest
