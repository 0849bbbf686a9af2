// Containers in the records 0..3 of the index file and certificates in
// 05 00..05 07.
#include "store_test_util.h"

namespace storetest {
namespace {

// Returns a zeroed record holding the name, cut to the size of the name field, and the id with its
// length in objIdLen. An empty id leaves objIdLen at 0, and the create then fills it from the name
// (see "first" below).
UkContainerRecord Named(const std::string& name, const std::string& id = "") {
    UkContainerRecord r{};
    std::memcpy(r.name, name.data(), std::min<size_t>(name.size(), sizeof r.name));
    r.objIdLen = static_cast<BYTE>(id.size());
    std::memcpy(r.objId, id.data(), id.size());
    return r;
}

// Builds a certificate whose header 30 82 carries a two-byte length of total - 4. For example,
// Der(300) gives 30 82 01 28 followed by 296 pattern bytes. total must be at least 4.
Bytes Der(uint32_t total) {
    // 30 82 hi lo, then total - 4 content bytes.
    Bytes b = {0x30, 0x82, static_cast<uint8_t>((total - 4) >> 8), static_cast<uint8_t>(total - 4)};
    Bytes body = Pattern(total - 4, 9);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

class Containers : public StoreTest {
protected:
    // Record r of the index file 05 09 lies at offset 11 + 273 * r. For example, record 1 starts
    // at byte 284.
    Bytes Record(uint32_t r) { return tok_->bytes(0x05, 0x09, 11 + 273 * r, 273); }
    // Eight presence bytes from offset 3, one per record index; a free record reads 0.
    Bytes PresenceBytes() { return tok_->bytes(0x05, 0x09, 3, 8); }
};

// Creates take the lowest free indexes 0, 1 and 2. A delete clears both the presence byte and the
// record, and later enumeration and reads skip the freed index.
TEST_F(Containers, CreateEnumerateReadDelete) {
    Open(ImageBuilder());
    UkContainerRecord a = Named("first"), b = Named("second", "sid"), c = Named("third");
    ASSERT_EQ(RZ771_CreateContainer(h_, &a), kOk);
    ASSERT_EQ(RZ771_CreateContainer(h_, &b), kOk);
    ASSERT_EQ(RZ771_CreateContainer(h_, &c), kOk);
    EXPECT_EQ(b.index, 1);
    // The record stored on the token equals the first 273 bytes of the struct that the create
    // filled in.
    EXPECT_EQ(Record(1),
              Bytes(reinterpret_cast<uint8_t*>(&b), reinterpret_cast<uint8_t*>(&b) + 273));
    EXPECT_EQ(b.objIdLen, 3);
    // 5 is the length of "first".
    EXPECT_EQ(a.objIdLen, 5);  // defaults to the name
    ASSERT_EQ(RZ771_DeleteContainer(h_, &b), kOk);
    EXPECT_EQ(PresenceBytes(), (Bytes{1, 0, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Record(1), Bytes(273, 0));
    UkContainerRecord list[4];
    DWORD n = 1;
    // With room for 1 and two records present, the call refuses and leaves n as it was.
    EXPECT_EQ(RZ771_EnumContainer(h_, list, &n), kTooSmall);
    EXPECT_EQ(n, 1u);
    // A null list asks only for the count.
    ASSERT_EQ(RZ771_EnumContainer(h_, nullptr, &n), kOk);
    EXPECT_EQ(n, 2u);
    n = 4;
    ASSERT_EQ(RZ771_EnumContainer(h_, list, &n), kOk);
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(list[0].name, "first");
    EXPECT_STREQ(list[1].name, "third");
    // The list position is 1 but the stored index 2 is kept.
    EXPECT_EQ(list[1].index, 2);
    UkContainerRecord r{};
    r.index = 1;
    EXPECT_EQ(RZ771_ReadContainer(h_, &r), kNoRecord);
    r.index = 2;
    ASSERT_EQ(RZ771_ReadContainer(h_, &r), kOk);
    EXPECT_STREQ(r.name, "third");
}

// Fills all four records, then checks three things: a duplicate name, a create with no free
// record, and the reuse of a freed index.
TEST_F(Containers, ExistingFullAndReuse) {
    Open(ImageBuilder());
    for (const char* name : {"c0", "c1", "c2", "c3"}) {
        UkContainerRecord r = Named(name);
        ASSERT_EQ(RZ771_CreateContainer(h_, &r), kOk);
    }
    UkContainerRecord keys{};
    keys.index = 2;
    keys.algType = 14;
    keys.signKeyLen = 1;
    // Mask 0x10000 writes only the algorithm and key-length bytes; see the next test.
    ASSERT_EQ(RZ771_WriteContainer(h_, &keys, 0x10000), kOk);
    UkContainerRecord dup = Named("c2");
    dup.exKeyLen = 9;
    // On kExists the stored record is copied back into dup, so its exKeyLen of 9 becomes the
    // stored 0.
    EXPECT_EQ(RZ771_CreateContainer(h_, &dup), kExists);
    EXPECT_EQ(dup.index, 2);
    EXPECT_EQ(dup.algType, 14);
    EXPECT_EQ(dup.exKeyLen, 0);
    EXPECT_EQ(dup.signKeyLen, 1);
    UkContainerRecord more = Named("c4");
    EXPECT_EQ(RZ771_CreateContainer(h_, &more), kFull);
    UkContainerRecord del{};
    del.index = 1;
    ASSERT_EQ(RZ771_DeleteContainer(h_, &del), kOk);
    // Index 1 is the only free one, so "c4" reuses it.
    ASSERT_EQ(RZ771_CreateContainer(h_, &more), kOk);
    EXPECT_EQ(more.index, 1);
    EXPECT_EQ(Record(1).size(), 273u);
    // The twelve bytes from offset 5 of record 1 are the values the create writes for index 1.
    EXPECT_EQ(tok_->bytes(0x05, 0x09, 11 + 273 + 5, 12),
              (Bytes{0x02, 0x02, 0x03, 0x02, 0x05, 0x02, 0x02, 0x03, 0x03, 0x03, 0x05, 0x03}));
}

TEST_F(Containers, LongNameAndWriteMasks) {
    Open(ImageBuilder());
    // 130 characters go in; the create keeps 124 and sets objIdLen to that length.
    UkContainerRecord r = Named(std::string(130, 'n'));
    ASSERT_EQ(RZ771_CreateContainer(h_, &r), kOk);
    EXPECT_EQ(std::string(r.name), std::string(124, 'n'));
    EXPECT_EQ(r.objIdLen, 124);
    Bytes before = Record(0);
    UkContainerRecord w{};
    w.index = 0;
    w.algType = 14;
    w.exKeyLen = 1;
    w.signKeyLen = 1;
    std::memcpy(w.name, "renamed", 7);
    ASSERT_EQ(RZ771_WriteContainer(h_, &w, 0x10000), kOk);
    Bytes after = Record(0);
    // Mask 0x10000 changes only bytes 2 to 4 of the record (algType 14, exKeyLen 1, signKeyLen 1).
    // Everything from byte 5 on, name included, stays as before.
    EXPECT_EQ(Bytes(after.begin() + 2, after.begin() + 5), (Bytes{14, 1, 1}));
    EXPECT_EQ(Bytes(after.begin() + 5, after.end()), Bytes(before.begin() + 5, before.end()));
    ASSERT_EQ(RZ771_WriteContainer(h_, &w, 0x20000), kOk);
    after = Record(0);
    Bytes name(128, 0);
    std::memcpy(name.data(), "renamed", 7);
    // Mask 0x20000 writes the name into the 128 bytes from offset 17, padded with zeros.
    EXPECT_EQ(Bytes(after.begin() + 17, after.begin() + 145), name);
    // Byte 145 holds objIdLen, still 124 after the rename.
    EXPECT_EQ(after[145], 124);
}

// The delete wipes the certificate files named in the stored record, not the fids in the record
// passed in.
TEST_F(Containers, DeleteUsesTheStoredCertificateFiles) {
    ImageBuilder b;
    Open(b);
    UkContainerRecord r = Named("c");
    ASSERT_EQ(RZ771_CreateContainer(h_, &r), kOk);
    const Bytes cert = Der(300);
    UkFid ex{0x05, 0x00};
    ASSERT_EQ(RZ771_WriteCert(h_, &ex, cert.data(), 300), kOk);
    // Marks 05 05 so that a wipe of it would show.
    tok_->state().file(0x05, 0x05)->data[0] = 0x30;  // another container's certificate
    UkContainerRecord lying = r;
    lying.exCertFid = {0x05, 0x05};
    lying.signCertFid = {0x05, 0x09};
    ASSERT_EQ(RZ771_DeleteContainer(h_, &lying), kOk);
    EXPECT_EQ(tok_->bytes(0x05, 0x00, 0, 128), Bytes(128, 0));
    EXPECT_EQ(tok_->bytes(0x05, 0x05, 0, 1), Bytes{0x30});
    // 05 09, named as the sign certificate, is not treated as one: its first bytes are unchanged.
    EXPECT_EQ(tok_->bytes(0x05, 0x09, 0, 3), (Bytes{8, 0x01, 0x11}));
    // Indexes above 3 are refused before any command reaches the token.
    for (BYTE index : {4, 5, 7}) {
        UkContainerRecord high{};
        high.index = index;
        tok_->clearCommands();
        EXPECT_EQ(RZ771_DeleteContainer(h_, &high), kParam);
        EXPECT_TRUE(tok_->commands().empty());
    }
}

TEST_F(Containers, Certificates) {
    Open(ImageBuilder());
    UkFid fid{0x05, 0x03};
    // 788 - 4 = 784 = 0x310, so the header reads 30 82 03 10.
    const Bytes cert = Der(788);
    EXPECT_EQ(cert[1], 0x82);
    // The length passed must equal the header's total. 787, 789, 0 and 1 are all refused.
    EXPECT_EQ(RZ771_WriteCert(h_, &fid, cert.data(), 787), kDataField);
    EXPECT_EQ(RZ771_WriteCert(h_, &fid, cert.data(), 789), kDataField);
    EXPECT_EQ(RZ771_WriteCert(h_, &fid, cert.data(), 0), kDataField);
    EXPECT_EQ(RZ771_WriteCert(h_, &fid, cert.data(), 1), kDataField);
    DWORD n = 0;
    EXPECT_EQ(RZ771_ReadCert(h_, &fid, nullptr, &n), kDataField);  // cleared file
    ASSERT_EQ(RZ771_WriteCert(h_, &fid, cert.data(), 788), kOk);
    const Bytes big = Der(1500);
    UkFid fid2{0x05, 0x04};
    ASSERT_EQ(RZ771_WriteCert(h_, &fid2, big.data(), 1500), kOk);
    ASSERT_EQ(RZ771_ReadCert(h_, &fid2, nullptr, &n), kOk);
    EXPECT_EQ(n, 1500u);
    Bytes got(1499);
    n = 1499;
    // A buffer one byte short is refused and n keeps the caller's 1499.
    EXPECT_EQ(RZ771_ReadCert(h_, &fid2, got.data(), &n), kTooSmall);
    EXPECT_EQ(n, 1499u);
    got.resize(1500);
    n = 1500;
    ASSERT_EQ(RZ771_ReadCert(h_, &fid2, got.data(), &n), kOk);
    EXPECT_EQ(got, big);
    ASSERT_EQ(RZ771_DeleteCert(h_, &fid2), kOk);
    EXPECT_EQ(RZ771_ReadCert(h_, &fid2, nullptr, &n), kDataField);
    // Only certificate files are certificates.
    UkFid index{0x05, 0x09};
    EXPECT_EQ(RZ771_DeleteCert(h_, &index), kParam);
    EXPECT_EQ(RZ771_WriteCert(h_, &index, cert.data(), 788), kParam);
    // A null fid or a null count pointer is refused with kParam.
    EXPECT_EQ(RZ771_WriteCert(h_, nullptr, cert.data(), 788), kParam);
    EXPECT_EQ(RZ771_EnumContainer(h_, nullptr, nullptr), kParam);
}

}  // namespace
}  // namespace storetest
