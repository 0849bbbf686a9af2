// Lays out token images in each data-object layout, from real bytes: the
// index file 05 09 with its records, the directory at 0x7800 of 07 00 in
// 74- and 76-byte form, the FAT area over 07 00..07 03, the Velkan vendor
// header and pieces, and the record-7 list with its values in 05 08.
// Damaged images are made by writing the wrong bytes with put().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "token_sim/state.h"

namespace storetest {

using Bytes = std::vector<uint8_t>;

Bytes Text(const std::string& s);
Bytes Be16(uint32_t v);
Bytes Be32(uint32_t v);
Bytes Pattern(uint32_t n, uint8_t seed);

class ImageBuilder {
public:
    // A personalised token as InitTokenFile leaves it: the index file (8
    // records of 273 bytes), certificate files 05 00..05 08 and 07 00; all
    // files free to read and write.
    explicit ImageBuilder(const std::string& serial = "STORE01");
    // The same edits on another token's image (a personalised one, say).
    explicit ImageBuilder(const kv::sim::TokenState& base) : s_(base) {}

    const kv::sim::TokenState& state() const { return s_; }

    ImageBuilder& file(uint8_t type, uint8_t index);  // created, all zero
    ImageBuilder& drop(uint8_t type, uint8_t index);
    ImageBuilder& put(uint8_t type, uint8_t index, uint32_t offset, const Bytes& b);

    // Index file: byte 10 (layout flag) and records.
    ImageBuilder& layoutFlag(uint8_t b) { return put(0x05, 0x09, 10, {b}); }
    ImageBuilder& record(uint8_t r, const Bytes& rec);  // presence 1 + the bytes

    // Directory entry at 0x7800 of 07 00: `wide` 76 bytes, else 74.
    struct Entry {
        uint8_t kind = 3;
        uint8_t isPrivate = 0, isModifyable = 1;
        uint32_t start = 0, size = 0;
        uint8_t slotByte = 0;  // the entry's own slot (layout 4: value file index)
        std::string label;
        std::string id;
    };
    static Bytes EntryBytes(const Entry& e, bool wide);
    // One 38-byte entry of the token's own object list (record 7, layout 7).
    static Bytes ListEntryBytes(uint32_t start, uint32_t size, const std::string& label);
    ImageBuilder& dirEntry(uint32_t slot, const Entry& e, bool wide, uint8_t presence = 1);

    // FAT layout: 07 01..07 03 created, both FATs free, empty directory.
    ImageBuilder& fatArea();
    ImageBuilder& fatLink(uint32_t cluster, uint32_t next);  // in FAT1 and FAT2
    ImageBuilder& fatState(uint32_t slot, uint8_t state);
    static uint32_t ClusterFile(uint32_t cluster);
    static uint32_t ClusterOffset(uint32_t cluster);

    // Velkan header: entries (object, count, index, length) and their data.
    struct Piece {
        uint8_t object, count, index;
        Bytes data;
    };
    ImageBuilder& velkan(const std::vector<Piece>& pieces);

    // Record-7 list of layout 7 (slot, start, size, label) and byte 10 = 2.
    ImageBuilder& listEntry(uint32_t slot, uint32_t start, uint32_t size, const std::string& label);

private:
    kv::sim::TokenState s_;
};

}  // namespace storetest
