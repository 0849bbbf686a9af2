#include "platform/device/hid_descriptor.h"

#include <algorithm>
#include <map>
#include <vector>

namespace kv::plat::dev::real {
namespace {

constexpr size_t kMaxPushDepth = 16;
constexpr uint64_t kBitCap = uint64_t{1} << 40;  // far beyond any real report; no overflow

struct Globals {
    uint32_t report_size = 0;
    uint32_t report_count = 0;
    uint32_t report_id = 0;
};

// Bits per report id for one report type.
using Bits = std::map<uint32_t, uint64_t>;

// The longest report, in bytes with its id byte (counted whether or not the
// reports are numbered).
uint16_t BytesOf(const Bits& bits) {
    uint64_t longest = 0;
    for (const auto& [id, n] : bits) longest = std::max(longest, n);
    if (longest == 0) return 0;
    uint64_t bytes = (longest + 7) / 8 + 1;
    return static_cast<uint16_t>(std::min<uint64_t>(bytes, 0xFFFF));
}

}  // namespace

bool ParseReportDescriptor(const uint8_t* desc, size_t len, HidCaps* caps) {
    if (desc == nullptr && len != 0) return false;
    Globals g;
    std::vector<Globals> stack;
    Bits input, output, feature;
    size_t i = 0;
    while (i < len) {
        uint8_t prefix = desc[i];
        if (prefix == 0xFE) {  // long item: size, tag, data; no report fields in it
            if (i + 3 > len) return false;
            size_t data = desc[i + 1];
            if (i + 3 + data > len) return false;
            i += 3 + data;
            continue;
        }
        size_t size = prefix & 3;
        if (size == 3) size = 4;
        if (i + 1 + size > len) return false;
        uint32_t value = 0;
        for (size_t k = 0; k < size; ++k) value |= uint32_t{desc[i + 1 + k]} << (8 * k);
        uint8_t type = (prefix >> 2) & 3;
        uint8_t tag = prefix >> 4;
        i += 1 + size;
        if (type == 0) {  // main
            Bits* target = nullptr;
            if (tag == 0x8)
                target = &input;
            else if (tag == 0x9)
                target = &output;
            else if (tag == 0xB)
                target = &feature;
            if (target != nullptr) {
                uint64_t& bits = (*target)[g.report_id];
                uint64_t add = std::min(kBitCap, uint64_t{g.report_size} * g.report_count);
                bits = std::min(kBitCap, bits + add);  // both below 2^41: no wrap-around
            }
        } else if (type == 1) {  // global
            switch (tag) {
                case 0x7:
                    g.report_size = value;
                    break;
                case 0x8:
                    g.report_id = value;
                    break;
                case 0x9:
                    g.report_count = value;
                    break;
                case 0xA:
                    if (stack.size() >= kMaxPushDepth) return false;
                    stack.push_back(g);
                    break;
                case 0xB:
                    if (stack.empty()) return false;
                    g = stack.back();
                    stack.pop_back();
                    break;
                default:
                    break;
            }
        }
        // Local items (usages, designators, strings) do not change the lengths.
    }
    caps->input_len = BytesOf(input);
    caps->output_len = BytesOf(output);
    caps->feature_len = BytesOf(feature);
    return true;
}

}  // namespace kv::plat::dev::real
