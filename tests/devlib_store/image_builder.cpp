/*
 * Builds simulated token images byte by byte: the constructor creates a base set of files, and
 * every other builder writes into them through put(), which refuses to touch a file that does not
 * exist or to go past its end. Multi-byte numbers are stored big-endian through Be16 and Be32. The
 * directory, FAT and Velkan helpers all write into 07 00, so their offsets must stay in step with
 * the fixed addresses the tests read back.
 */
#include "image_builder.h"

#include <algorithm>
#include <stdexcept>

namespace storetest {

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Be16(uint32_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Bytes Be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
// Each 256-byte block is shifted by one: at i = 256 the byte is seed + 1792 + 1, which is seed + 1
// mod 256, so a cluster read from the wrong place does not compare equal.
Bytes Pattern(uint32_t n, uint8_t seed) {
    Bytes b(n);
    for (uint32_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

ImageBuilder::ImageBuilder(const std::string& serial) {
    s_.serial = serial;
    s_.deviceId = {1, 2, 3, 4, 5, 6, 7, 8};
    s_.version = {0x03, 0x01, 0x80, 0x00};
    s_.interfaces = kv::sim::kIfHid;
    s_.mfPresent = true;
    file(0x05, 0x09);
    put(0x05, 0x09, 0, {8, 0x01, 0x11});
    for (uint8_t i = 0; i <= 8; ++i) file(0x05, i);
    file(0x07, 0x00);
}

ImageBuilder& ImageBuilder::file(uint8_t type, uint8_t index) {
    kv::sim::TokenFile f;
    f.type = type;
    f.index = index;
    f.data.assign(kv::sim::fileSizeFor(type, index), 0);
    s_.files[kv::sim::TokenState::fid(type, index)] = f;
    return *this;
}

ImageBuilder& ImageBuilder::drop(uint8_t type, uint8_t index) {
    s_.files.erase(kv::sim::TokenState::fid(type, index));
    return *this;
}

ImageBuilder& ImageBuilder::put(uint8_t type, uint8_t index, uint32_t offset, const Bytes& b) {
    kv::sim::TokenFile* f = s_.file(type, index);
    // Also catches files created too small by fileSizeFor, since the check uses the file's actual
    // length.
    if (f == nullptr || offset + b.size() > f->data.size())
        throw std::runtime_error("put outside a file");
    std::copy(b.begin(), b.end(), f->data.begin() + offset);
    return *this;
}

ImageBuilder& ImageBuilder::record(uint8_t r, const Bytes& rec) {
    put(0x05, 0x09, 3 + r, {1});
    // Presence byte at 3 + r, record at 11 + 273 * r: record 2 has its presence byte at 5 and its
    // record at 557.
    return put(0x05, 0x09, 11 + 273 * r, rec);
}

Bytes ImageBuilder::EntryBytes(const Entry& e, bool wide) {
    Bytes b(wide ? 76 : 74, 0);
    b[0] = e.kind;
    b[2] = e.isPrivate;
    b[3] = e.isModifyable;
    b[4] = static_cast<uint8_t>(e.start >> 8);
    b[5] = static_cast<uint8_t>(e.start);
    size_t p = 6;
    // Wide form: 32-bit size at 6..9, slot byte at 10, label from 12, id length at 44. Narrow
    // form: 16-bit size, so every later field sits two bytes earlier.
    if (wide) {
        Bytes s = Be32(e.size);
        std::copy(s.begin(), s.end(), b.begin() + 6);
        p = 10;
    } else {
        b[6] = static_cast<uint8_t>(e.size >> 8);
        b[7] = static_cast<uint8_t>(e.size);
        p = 8;
    }
    b[p] = e.slotByte;
    std::copy(e.label.begin(), e.label.end(), b.begin() + p + 2);
    b[p + 34] = static_cast<uint8_t>(e.id.size());
    std::copy(e.id.begin(), e.id.end(), b.begin() + p + 35);
    return b;
}

ImageBuilder& ImageBuilder::dirEntry(uint32_t slot, const Entry& e, bool wide, uint8_t presence) {
    put(0x07, 0x00, 0x7800 + slot, {presence});
    // Presence bytes occupy 0x7800..0x7809, so entries start at 0x780A; in wide form, slot 1
    // begins at 0x780A + 76 = 0x7856.
    return put(0x07, 0x00, 0x780A + slot * (wide ? 76 : 74), EntryBytes(e, wide));
}

ImageBuilder& ImageBuilder::fatArea() {
    for (uint8_t i = 1; i <= 3; ++i) file(0x07, i);
    // Filled with 0xF0, every link reads 0xF0F0, which the tests count as a free cluster.
    Bytes free(1010, 0xF0);
    put(0x07, 0x00, 0x7000, free);
    return put(0x07, 0x00, 0x7400, free);
}

ImageBuilder& ImageBuilder::fatLink(uint32_t cluster, uint32_t next) {
    put(0x07, 0x00, 0x7000 + 2 * cluster, Be16(next));
    // Both tables get the same link, so an image built this way has FAT1 equal to FAT2.
    return put(0x07, 0x00, 0x7400 + 2 * cluster, Be16(next));
}

ImageBuilder& ImageBuilder::fatState(uint32_t slot, uint8_t state) {
    return put(0x07, 0x00, 0x7800 + slot, {state});
}

uint32_t ImageBuilder::ClusterFile(uint32_t c) {
    // Clusters 0..111 lie in 07 00 below FAT1 at 0x7000, and the others come 128 to a file:
    // cluster 111 is at 0x6F00 and cluster 495 is at 127 * 256 in 07 03.
    return c < 112 ? 0 : c < 240 ? 1 : c < 368 ? 2 : 3;
}
uint32_t ImageBuilder::ClusterOffset(uint32_t c) {
    static const uint32_t firsts[4] = {0, 112, 240, 368};
    return (c - firsts[ClusterFile(c)]) * 256;
}

ImageBuilder& ImageBuilder::velkan(const std::vector<Piece>& pieces) {
    Bytes head{static_cast<uint8_t>(pieces.size())};
    for (size_t i = 0; i < pieces.size(); ++i) {
        const Piece& p = pieces[i];
        Bytes len = Be16(static_cast<uint32_t>(p.data.size()));
        // Five header bytes per piece after the count byte; piece i's data goes at 301 + 512 * i,
        // so piece 1 starts at 813.
        head.insert(head.end(), {p.object, p.count, p.index, len[0], len[1]});
        put(0x07, 0x00, static_cast<uint32_t>(301 + 512 * i), p.data);
    }
    return put(0x07, 0x00, 0, head);
}

Bytes ImageBuilder::ListEntryBytes(uint32_t start, uint32_t size, const std::string& label) {
    Bytes e(38, 0);
    e[0] = 4;
    e[2] = static_cast<uint8_t>(start >> 8);
    e[3] = static_cast<uint8_t>(start);
    e[4] = static_cast<uint8_t>(size >> 8);
    e[5] = static_cast<uint8_t>(size);
    std::copy(label.begin(), label.end(), e.begin() + 6);
    return e;
}

ImageBuilder& ImageBuilder::listEntry(uint32_t slot, uint32_t start, uint32_t size,
                                      const std::string& label) {
    // Record 7 starts at 11 + 273 * 7 = 1922; its presence bytes come first and its 38-byte
    // entries start 10 bytes in, so slot 0 is at 1932.
    const uint32_t rec7 = 11 + 273 * 7;
    layoutFlag(2);
    put(0x05, 0x09, rec7 + slot, {1});
    return put(0x05, 0x09, rec7 + 10 + 38 * slot, ListEntryBytes(start, size, label));
}

}  // namespace storetest
