// The multi-application block as a token holds it (576 bytes, any content),
// reconciled with the token's container indices and data-object labels as
// the SKF library does at every open.
// Input: the block, a count byte and that many container indices, then
// labels (a length byte and the label, at most 128 bytes, up to 8 of them).
// Invariants: every owner byte the reconciliation writes names a slot of the
// block; every container the token lists within the slots has an owner
// afterwards when some application could take it; a second reconciliation
// of its result changes nothing.
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "access/multapp_layout.h"
#include "fuzz_support.h"

namespace {

struct Maker : skf::Reconciler {
    uint32_t makeDefault(skf::MultAppBlock& block, std::size_t k) override {
        FUZZ_CHECK(k < block.appCount());
        block.setPresent(k, true);
        skf::StoreName(block.appName(k), "REVA-Zuzivezudiz", 16);
        return 0;
    }
    void note(int, const char*, ...) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    skf::MultAppBlock block;
    const std::vector<uint8_t> raw = in.bytes(skf::kBlockSize);
    if (!raw.empty()) std::memcpy(block.data(), raw.data(), raw.size());
    std::vector<uint8_t> containers = in.bytes(in.u8() % 17);
    std::vector<std::string> labels;
    while (!in.empty() && labels.size() < 8) {
        // A descriptor's label is read up to its NUL, as the library reads it.
        std::vector<uint8_t> l = in.bytes(in.u8() % 129);
        std::string label(l.begin(), l.end());
        labels.push_back(label.substr(0, label.find('\0')));
    }
    const skf::MultAppBlock before = block;
    Maker m;
    bool changed = false;
    FUZZ_CHECK(skf::ReconcileBlock(block, containers, labels, m, &changed) == 0);
    if (!changed) FUZZ_CHECK(block.bytes == before.bytes);
    for (std::size_t i = 0; i < block.conCount(); ++i) {
        if (block.conOwner(i) == before.conOwner(i)) continue;
        const uint8_t o = block.conOwner(i);
        FUZZ_CHECK(o == 0 || (o >= 'A' && o < 'A' + block.appCount()));
    }
    for (uint8_t idx : containers) {
        if (idx < block.conCount() && block.appCount() > 0) FUZZ_CHECK(block.conOwner(idx) != 0);
    }
    skf::MultAppBlock again = block;
    bool changedAgain = true;
    FUZZ_CHECK(skf::ReconcileBlock(again, containers, labels, m, &changedAgain) == 0);
    FUZZ_CHECK(!changedAgain && again.bytes == block.bytes);
    return 0;
}
