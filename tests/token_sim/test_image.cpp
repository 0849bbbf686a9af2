/*
 * Checks the token image format from several sides. sampleState fills one object of each kind, and
 * the round-trip test compares it field by field. Corruption is caught by the trailing CRC, and
 * resealed rebuilds that CRC so that only the structural checks on records can refuse. The last
 * tests cover saving to and loading from a file, and the serial and interface text helpers.
 */
#include <gtest/gtest.h>

#include "token_sim/sim_os.h"
#include "sim_process.h"
#include "token_sim/state.h"

using namespace kv::sim;

namespace {

TokenState sampleState() {
    TokenState s;
    s.serial = "IMG-test_01";
    s.deviceId = {1, 2, 3, 4, 5, 6, 7, 8};
    s.version = {3, 1, 0x80, 0};
    s.mode = AppMode::Multi;
    s.interfaces = kIfHid | kIfDisk;
    s.generation = 77;
    s.mfPresent = true;
    s.mfInfo = Bytes(17, 0x11);
    TokenFile bin;
    bin.type = kTypeBinary;
    bin.index = 9;
    bin.access = {0, 0, 0, 0};
    // The file is made full-size with a mostly zero tail, so the round trip shows the blank tail
    // is restored to 0x0C00 bytes.
    bin.data.assign(fileSizeFor(kTypeBinary, 9), 0);
    bin.data[0] = 8;
    // These two bytes are where label() reads "KV" from, as the round-trip test expects.
    bin.data[0x900] = 'K';
    bin.data[0x901] = 'V';
    s.files[TokenState::fid(kTypeBinary, 9)] = bin;
    TokenFile key;
    key.type = kTypeSm2Private;
    key.index = 3;
    // Secret parts are stored under one-letter keys; the malformed-record test later adds a part
    // 'n' to this same file.
    key.access = {0, 0xFF, 1, 1};
    key.parts['d'] = SecretBytes(32, 0x5A);
    key.parts['x'] = SecretBytes(32, 0x01);
    s.files[TokenState::fid(kTypeSm2Private, 3)] = key;
    PinObject pin;
    pin.id = 1;
    pin.attributes = {0, 0xFF, 1, 0, 2, 6, 1};
    pin.value = {'1', '2', '3', '4', '5', '6'};
    pin.maxTries = 6;
    pin.triesLeft = 4;
    pin.isDefault = false;
    s.pins[1] = pin;
    SymKey k;
    k.id = 3;
    k.header = {0, 0, 0, 0, 3, 0xFF, 0};
    k.value = SecretBytes(16, 0xA5);
    s.keys[3] = k;
    return s;
}

TEST(TokenImage, RoundTripKeepsEveryField) {
    TokenState s = sampleState();
    Bytes img = encodeImage(s);
    TokenState back;
    ASSERT_EQ(decodeImage(img, back), "");
    EXPECT_EQ(back, s);
    EXPECT_EQ(back.label(), "KV");
    // Blank data at the end of files is not stored, yet comes back in full.
    EXPECT_LT(img.size(), 0x0C00u);
    EXPECT_EQ(back.file(kTypeBinary, 9)->data.size(), 0x0C00u);
}

TEST(TokenImage, DetectsCorruption) {
    Bytes img = encodeImage(sampleState());
    TokenState out;
    // Any flipped byte, header, payload or checksum, is refused.
    for (size_t i = 0; i < img.size(); i += 7) {
        Bytes bad = img;
        bad[i] ^= 0x40;
        EXPECT_NE(decodeImage(bad, out), "") << "byte " << i;
    }
    // Truncated or extended images are refused.
    for (size_t n : {size_t(0), size_t(10), size_t(19), img.size() / 2, img.size() - 1}) {
        EXPECT_NE(decodeImage(Bytes(img.begin(), img.begin() + long(n)), out), "")
            << "length " << n;
    }
    Bytes longer = img;
    longer.push_back(0);
    EXPECT_NE(decodeImage(longer, out), "");
}

// Rebuilds the checksum so that only the structural checks can refuse.
Bytes resealed(Bytes img) {
    // The payload length sits little-endian at bytes 12..15, and the CRC over everything else is
    // the last 4 bytes. For example, a 100-byte image gets payload 80.
    uint32_t payload = uint32_t(img.size() - 20);
    for (int i = 0; i < 4; ++i) img[12 + i] = uint8_t(payload >> (8 * i));
    uint32_t c = crc32(img.data(), img.size() - 4);
    for (int i = 0; i < 4; ++i) img[img.size() - 4 + i] = uint8_t(c >> (8 * i));
    return img;
}

TEST(TokenImage, RefusesMalformedRecordsEvenWithValidChecksum) {
    Bytes img = encodeImage(sampleState());
    TokenState out;
    ASSERT_EQ(decodeImage(resealed(img), out), "");
    // A record claiming more bytes than the payload holds.
    Bytes bad = img;
    // A record starts with a 2-byte tag and a 4-byte little-endian length, so bytes 18..21 are the
    // serial's length, and setting 18 and 21 makes it far larger than the image.
    bad[16 + 2] = 0xFF;  // length of the first record (serial)
    bad[16 + 5] = 0x7F;
    EXPECT_NE(decodeImage(resealed(bad), out), "");
    // An unknown record of a newer simulator is skipped.
    Bytes extra = img;
    // Tag 0x1234 and length 3, then "abc", placed just before the checksum.
    Bytes rec = {0x34, 0x12, 3, 0, 0, 0, 'a', 'b', 'c'};
    extra.insert(extra.end() - 4, rec.begin(), rec.end());
    ASSERT_EQ(decodeImage(resealed(extra), out), "");
    EXPECT_EQ(out, sampleState());
    // A key part longer than any key the token keeps.
    TokenState big = sampleState();
    // 257 bytes is refused and 256 accepted, so 256 is the largest key part.
    big.files.at(TokenState::fid(kTypeSm2Private, 3)).parts['n'] = SecretBytes(257, 1);
    EXPECT_NE(decodeImage(encodeImage(big), out), "");
    big.files.at(TokenState::fid(kTypeSm2Private, 3)).parts['n'] = SecretBytes(256, 1);
    EXPECT_EQ(decodeImage(encodeImage(big), out), "");
    // A newer format version is refused.
    Bytes v2 = img;
    // Byte 8 of the header holds the format version.
    v2[8] = 2;
    EXPECT_NE(decodeImage(resealed(v2), out), "");
}

TEST(TokenImage, SaveReplacesAtomicallyAndLoads) {
    SimProcess scratch;  // only for its private folder
    std::string path = scratch.folder() + "/a.img";
    TokenState s = sampleState();
    ASSERT_EQ(saveImage(path, s), "");
    s.generation = 78;
    ASSERT_EQ(saveImage(path, s), "");
    EXPECT_FALSE(os::fileExists(path + ".tmp"));
    TokenState back;
    ASSERT_EQ(loadImage(path, back), "");
    EXPECT_EQ(back.generation, 78u);
    EXPECT_NE(loadImage(scratch.folder() + "/missing.img", back), "");
}

TEST(TokenImage, SerialAndInterfaceText) {
    EXPECT_TRUE(validSerial("A-b_9"));
    EXPECT_TRUE(validSerial(std::string(32, 'x')));
    EXPECT_FALSE(validSerial(std::string(33, 'x')));
    EXPECT_FALSE(validSerial(""));
    EXPECT_FALSE(validSerial("a/b"));
    EXPECT_FALSE(validSerial("a b"));
    EXPECT_EQ(parseInterfaces("hid,cdrom"), uint8_t(kIfCdrom | kIfHid));
    // The text lists cdrom, hid, disk in a fixed order, whatever order the bits were combined in.
    EXPECT_EQ(interfacesText(kIfDisk | kIfCdrom | kIfHid), "cdrom,hid,disk");
    EXPECT_FALSE(parseInterfaces("usb").has_value());
    EXPECT_FALSE(parseInterfaces("").has_value());
}

}  // namespace
