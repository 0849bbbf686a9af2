/*
 * Builds one base image for each storage layout, numbered 1 to 7, each on a copy of the given
 * base. Each entry pairs a name and layout number with its image and the objects a reader must
 * find there, as label and value. Layouts 6 and 7 share the image that Velkan builds, and
 * VelkanObjects gives the values expected from its pieces.
 */
#include "store_layouts.h"

namespace storetest {
namespace {

// The size of one container record, which is also how long record 7's bytes are here.
constexpr size_t kRecordBytes = 273;

ImageBuilder Velkan(const ImageBuilder& base) {
    ImageBuilder b = base;
    b.file(0x05, 0x08);  // the values of the record-7 list
    // Object 5 is stored as two pieces, indices 0 and 1, of 16 and 8 bytes; object 9 is one
    // 40-byte piece.
    b.velkan({{5, 2, 0, Pattern(16, 1)}, {5, 2, 1, Pattern(8, 2)}, {9, 1, 0, Pattern(40, 3)}});
    return b;
}

std::vector<std::pair<std::string, Bytes>> VelkanObjects() {
    Bytes five = Pattern(16, 1);
    Bytes tail = Pattern(8, 2);
    // Object 5 reads back as its two pieces joined in index order, 16 + 8 = 24 bytes.
    five.insert(five.end(), tail.begin(), tail.end());
    return {{"5", five}, {"9", Pattern(40, 3)}};
}

}  // namespace

std::vector<LayoutBase> LayoutBases(const ImageBuilder& base) {
    std::vector<LayoutBase> all;
    // Record 7 is the one object of layout 1: its presence byte is the flag.
    Bytes rec(kRecordBytes, 0);
    rec[0] = 1;
    rec[1] = 7;
    rec[3] = 1;
    rec[5] = 0x07;
    // The label bytes spell "o1", the one object this layout lists, with an empty value.
    rec[17] = 'o';
    rec[18] = '1';
    ImageBuilder rec7 = base;
    all.push_back({"record 7", 1, rec7.record(7, rec), {{"o1", Bytes()}}});
    ImageBuilder dir74 = base;
    dir74.dirEntry(0, {1, 0, 1, 0, 10, 0, "seed", ""}, false).put(0x07, 0x00, 0, Pattern(10, 9));
    all.push_back({"74-byte entries", 2, dir74, {{"seed", Pattern(10, 9)}}});
    all.push_back({"76-byte entries", 3, base, {}});
    ImageBuilder files = base;
    files.file(0x07, 0x01).file(0x07, 0x02).file(0x07, 0x03).put(0x07, 0x00, 0x7800, {0x53});
    all.push_back({"74-byte entries, value files", 4, files, {}});
    ImageBuilder fat = base;
    fat.fatArea().fatState(0, 1).dirEntry(0, {3, 0, 1, 0xFFFF, 0, 0, "seed", ""}, true, 1);
    all.push_back({"FAT area", 5, fat, {{"seed", Bytes()}}});
    all.push_back({"Velkan", 6, Velkan(base), VelkanObjects()});
    // Same image as layout 6: only the layout number differs.
    all.push_back({"Velkan with the record-7 list", 7, Velkan(base), VelkanObjects()});
    return all;
}

}  // namespace storetest
