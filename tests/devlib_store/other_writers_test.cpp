// The store beside other writers and after cuts. Another writer here is a
// program that knows the layout and nothing of this library's copy area or
// key list: it writes a container record whole (presence byte included) and
// makes keys in the fixed key files of its slot (02/03 2i for the exchange
// pair, 2i+1 for the signing pair), with the plain record and key commands.
// This library's operations are cut before each of their writes; what the
// other writer does next must stand, every key a record counts must sign so
// that it verifies under the public key the record names, and no key file
// may belong to two containers.
#include <map>

#include "common/pk/bignum.h"
#include "key_pair_util.h"

namespace storetest {
namespace {

// ---- the other writer -------------------------------------------------------

UkContainerRecord LayoutRecord(uint8_t i, const std::string& name, uint32_t alg, BYTE exLen,
                               BYTE signLen) {
    UkContainerRecord r{};
    r.inUse = 1;
    r.index = i;
    r.algType = static_cast<BYTE>(alg);
    r.exKeyLen = exLen;
    r.signKeyLen = signLen;
    r.exPubFid = {0x02, static_cast<BYTE>(2 * i)};
    r.exPriFid = {0x03, static_cast<BYTE>(2 * i)};
    r.exCertFid = {0x05, static_cast<BYTE>(2 * i)};
    r.signPubFid = {0x02, static_cast<BYTE>(2 * i + 1)};
    r.signPriFid = {0x03, static_cast<BYTE>(2 * i + 1)};
    r.signCertFid = {0x05, static_cast<BYTE>(2 * i + 1)};
    std::memcpy(r.name, name.data(), name.size());
    r.objIdLen = static_cast<BYTE>(name.size());
    std::memcpy(r.objId, name.data(), name.size());
    return r;
}

uint32_t OtherWriteRecord(UkTokenContext* h, const UkContainerRecord& r) {
    uint32_t rc = uk_SelectFid(h, 0x05, 0x09);
    if (rc == kOk) rc = uk_UpdateRecord(h, r.index, reinterpret_cast<const uint8_t*>(&r), sizeof r);
    return rc;
}

uint32_t OtherDeleteRecord(UkTokenContext* h, uint8_t i) {
    uint32_t rc = uk_SelectFid(h, 0x05, 0x09);
    return rc == kOk ? uk_DeleteRecord(h, i) : rc;
}

// The lowest slot whose presence byte is 0, as another writer picks it; -1.
int OtherFreeSlot(UkTokenContext* h) {
    uint8_t head[11] = {};
    uint32_t n = sizeof head;
    if (uk_SelectFid(h, 0x05, 0x09) != kOk || uk_ReadFile(h, 0, head, &n) != kOk) return -1;
    for (int i = 0; i < 4; ++i)
        if (head[3 + i] == 0) return i;
    return -1;
}

// A container with both pairs generated (RSA 1024) in its slot's fixed files.
uint32_t OtherCreateWithKeys(UkTokenContext* h, uint8_t i, const std::string& name) {
    for (uint8_t k : {static_cast<uint8_t>(2 * i), static_cast<uint8_t>(2 * i + 1)}) {
        const UkFid pub{0x02, k}, pri{0x03, k};
        const uint32_t rc = uk_GenerateKeyPair(h, kUkAlgRsa, 1024, &pub, &pri);
        if (rc != kOk) return rc;
    }
    return OtherWriteRecord(h, LayoutRecord(i, name, kUkAlgRsa, 1, 1));
}

// ---- what a reader finds ---------------------------------------------------

Bytes Command(UkTokenContext* h, Bytes apdu, bool* ok) {
    UkAnswer ans;
    *ok = *ok && uk_Transmit(h, apdu.data(), static_cast<uint32_t>(apdu.size()), &ans) == kOk;
    return *ok ? Bytes(ans.data(), ans.data() + ans.dataLen()) : Bytes();
}

// Whether the private key in file `pri` signs on the token so that the
// signature verifies under the public key in file `pub` (logged in).
bool SignsUnderItsPublicKey(UkTokenContext* h, uint32_t alg, uint8_t pri, uint8_t pub) {
    bool ok = true;
    if (alg == kUkAlgSm2) {
        uint8_t x[32], y[32];
        UkPubKeyBlob blob{256, x, y};
        const UkFid f{0x11, pub};
        if (uk_ExportPublicKey(h, kUkAlgSm2, &f, &blob) != kOk) return false;
        Sm2PublicKey p{256, {}, {}};
        std::memcpy(p.x, x, 32);
        std::memcpy(p.y, y, 32);
        Bytes e(32, 0x3C);
        Command(h, {0xB0, 0xA4, 0x12, pri, 0x00}, &ok);
        Bytes sign = {0xB0, 0x54, 0x00, 0x00, 0x20};
        sign.insert(sign.end(), e.begin(), e.end());
        Command(h, sign, &ok);
        Command(h, {0xB0, 0x54, 0x01, 0x00}, &ok);
        Bytes sig = Command(h, {0xB0, 0x54, 0x02, 0x00, 0x20}, &ok);
        const Bytes s = Command(h, {0xB0, 0x54, 0x02, 0x01, 0x20}, &ok);
        sig.insert(sig.end(), s.begin(), s.end());
        return ok && sig.size() == 64 && SM2_Verify(&p, e.data(), sig.data()) == 0;
    }
    uint8_t n[256] = {}, ex[256] = {};
    UkPubKeyBlob blob{2048, n, ex};
    const UkFid f{0x02, pub};
    if (uk_ExportPublicKey(h, kUkAlgRsa, &f, &blob) != kOk) return false;
    const uint32_t m = blob.bits / 8;
    Bytes block(m, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    std::fill(block.end() - 20, block.end(), 0x5A);
    Command(h, {0xB0, 0xA4, 0x03, pri, 0x00}, &ok);
    for (uint32_t at = 0; at < m; at += 128) {
        Bytes piece = {0xB0, 0x38, 0x00, static_cast<uint8_t>(at), 0x80};
        piece.insert(piece.end(), block.begin() + at, block.begin() + at + 128);
        Command(h, piece, &ok);
    }
    Command(h, {0xB0, 0x38, 0x01, 0x00}, &ok);
    Bytes sig;
    for (uint32_t at = 0; at < m; at += 128) {
        const Bytes part = Command(h, {0xB0, 0x38, 0x02, static_cast<uint8_t>(at), 0x80}, &ok);
        sig.insert(sig.end(), part.begin(), part.end());
    }
    if (!ok || sig.size() != m) return false;
    const unsigned digits = (m + 7) / 8;
    BnDigit bn[BN_MAX_DIGITS] = {}, bs[BN_MAX_DIGITS] = {}, be[1] = {65537},
            back[BN_MAX_DIGITS] = {};
    BigNum_Decode(bn, digits, n, m);
    BigNum_Decode(bs, digits, sig.data(), m);
    if (!BigNum_ModExp(back, bs, be, 1, bn, digits)) return false;
    Bytes got(m);
    BigNum_Encode(got.data(), m, back, digits);
    return got == block;
}

struct Listing {
    uint32_t rc = 0;
    std::vector<UkContainerRecord> records;
};

// What a fresh open of the token lists (this library, settling first).
Listing ListOf(const kv::sim::TokenState& s) {
    FakeToken t(s);
    Listing l;
    UkContainerRecord recs[4];
    DWORD n = 4;
    l.rc = RZ771_EnumContainer(t.handle(), recs, &n);
    if (l.rc == kOk) l.records.assign(recs, recs + n);
    return l;
}

Bytes RecordBytes(const UkContainerRecord& r) {
    return Bytes(reinterpret_cast<const BYTE*>(&r), reinterpret_cast<const BYTE*>(&r) + 273);
}

class OtherWriters : public KeyPairs {
protected:
    // Every pair a listed record counts: its key files belong to no other
    // counted pair, and its key signs and verifies under its public key.
    static void ExpectSoundPairs(const kv::sim::TokenState& s) {
        FakeToken t(s);
        UkTokenContext* h = t.handle();
        Login(h);
        UkContainerRecord recs[4];
        DWORD n = 4;
        ASSERT_EQ(RZ771_EnumContainer(h, recs, &n), kOk);
        std::map<int, std::string> owner;
        for (DWORD i = 0; i < n; ++i) {
            const UkContainerRecord& r = recs[i];
            for (bool sign : {false, true}) {
                if ((sign ? r.signKeyLen : r.exKeyLen) == 0) continue;
                const UkFid pri = sign ? r.signPriFid : r.exPriFid;
                const UkFid pub = sign ? r.signPubFid : r.exPubFid;
                const std::string who = std::string(r.name) + (sign ? " signing" : " exchange");
                for (int k : {int(pri.index), int(pub.index)}) {
                    auto [it, fresh] = owner.emplace(k, who);
                    EXPECT_TRUE(fresh || it->second == who)
                        << "key file " << k << " belongs to " << it->second << " and " << who;
                }
                EXPECT_TRUE(SignsUnderItsPublicKey(h, r.algType, pri.index, pub.index))
                    << who << " does not sign under its listed public key";
            }
        }
    }
};

// A rename through the record copy, cut before each of its writes; then the
// other writer deletes that container and makes another with a key pair in
// its slot, or renames it itself: this library lists the other writer's
// record as it wrote it, never the cut rename's copy.
TEST_F(OtherWriters, ACutRenameNeverUndoesAnotherWritersWork) {
    const kv::sim::TokenState start = WithContainers(2, {&rsa1024a_});
    bool present = false;
    UkContainerRecord wanted = RecordOf(start, 0, &present);
    ASSERT_TRUE(present);
    std::memset(wanted.name, 0, sizeof wanted.name);
    std::memset(wanted.name, 'n', 120);
    wanted.objIdLen = 100;
    std::memset(wanted.objId, 'i', 100);
    const Op rename = [&](UkTokenContext* h) {
        UkContainerRecord w = wanted;
        RZ771_WriteContainer(h, &w, 0x60000);
    };
    const UkContainerRecord fresh = LayoutRecord(0, "fresh", kUkAlgRsa, 1, 0);
    UkContainerRecord renamed = RecordOf(start, 0, &present);
    std::memset(renamed.name, 0, sizeof renamed.name);
    std::memcpy(renamed.name, "renamed elsewhere", 17);
    int counted = 0;
    EveryCut(start, rename, [&](const kv::sim::TokenState& after, size_t, bool) {
        {
            SCOPED_TRACE("deleted and made anew");
            FakeToken other(after);
            Login(other.handle());
            ASSERT_EQ(OtherDeleteRecord(other.handle(), 0), kOk);
            const UkFid pub{0x02, 0x00}, pri{0x03, 0x00};
            ASSERT_EQ(uk_GenerateKeyPair(other.handle(), kUkAlgRsa, 1024, &pub, &pri), kOk);
            ASSERT_EQ(OtherWriteRecord(other.handle(), fresh), kOk);
            const Listing l = ListOf(other.state());
            ASSERT_EQ(l.rc, kOk);
            ASSERT_EQ(l.records.size(), 2u);
            EXPECT_EQ(RecordBytes(l.records[0]), RecordBytes(fresh));
            EXPECT_STREQ(l.records[1].name, "c1");
            ExpectSoundPairs(other.state());
        }
        {
            SCOPED_TRACE("renamed by the other writer");
            FakeToken other(after);
            UkContainerRecord now{};
            uint32_t len = sizeof now;
            ASSERT_EQ(uk_SelectFid(other.handle(), 0x05, 0x09), kOk);
            if (uk_ReadRecord(other.handle(), 0, reinterpret_cast<uint8_t*>(&now), &len) != kOk)
                return;
            // The other writer keeps what it read besides the name.
            UkContainerRecord mine = now;
            std::memcpy(mine.name, renamed.name, sizeof mine.name);
            ASSERT_EQ(OtherWriteRecord(other.handle(), mine), kOk);
            const Listing l = ListOf(other.state());
            ASSERT_EQ(l.rc, kOk);
            ASSERT_FALSE(l.records.empty());
            EXPECT_STREQ(l.records[0].name, "renamed elsewhere");
            ++counted;
        }
    });
    EXPECT_GT(counted, 0);
}

// A key import that replaces a pair (through spare key files), cut before
// each of its writes; this library opens the token, another writer then
// makes a container with keys in the lowest free slot's fixed files, and
// this library makes one and generates its keys: no key file belongs to two
// pairs, every counted key signs under its listed public key, and the
// imported key is whole or absent.
TEST_F(OtherWriters, ACutImportNeverHandsAKeyFileOutTwice) {
    for (bool sign : {false, true}) {
        SCOPED_TRACE(sign ? "signing pair" : "exchange pair");
        const kv::sim::TokenState start = WithContainers(2, {&rsa1024a_, &rsa1024b_});
        int finished = 0;
        EveryCut(start, Importing(rsa2048_, sign),
                 [&](const kv::sim::TokenState& after, size_t, bool) {
                     // Where the cut left the pair: in the spare files, with
                     // the key already whole in its own (their public half,
                     // written last, the new one)?
                     const uint8_t own = sign ? 1 : 0;
                     const Bytes& index = after.file(0x05, 0x09)->data;
                     const bool spare = index[11 + (sign ? 13 : 7) + 1] != own;
                     const bool ownWhole = PartsOf(after, 0x02, own).n == rsa2048_.n;
                     FakeToken t(after);
                     UkTokenContext* h = t.handle();
                     Login(h);
                     DWORD n = 0;
                     ASSERT_EQ(RZ771_EnumContainer(h, nullptr, &n), kOk);
                     if (spare && ownWhole) {
                         const ListedPair home = PairOf(t.state(), 0, sign, rsa2048_);
                         bool present = false;
                         const UkContainerRecord r = RecordOf(t.state(), 0, &present);
                         EXPECT_EQ((sign ? r.signPriFid : r.exPriFid).index, own)
                             << "the switch is finished at the next access";
                         EXPECT_EQ(home.pri, rsa2048_.Private());
                         ++finished;
                     }
                     const int slot = OtherFreeSlot(h);
                     ASSERT_GE(slot, 0);
                     ASSERT_EQ(OtherCreateWithKeys(h, static_cast<uint8_t>(slot), "other"), kOk);
                     UkContainerRecord ours = Named("ours");
                     const uint32_t rc = RZ771_CreateContainer(h, &ours);
                     if (rc == kOk) {
                         for (bool s : {false, true}) {
                             const UkFid pub = s ? ours.signPubFid : ours.exPubFid;
                             const UkFid pri = s ? ours.signPriFid : ours.exPriFid;
                             ASSERT_EQ(pub.index, 2 * ours.index + (s ? 1 : 0))
                                 << "the slot's own key files";
                             ASSERT_EQ(uk_GenerateKeyPair(h, kUkAlgRsa, 1024, &pub, &pri), kOk);
                         }
                         ours.exKeyLen = ours.signKeyLen = 1;
                         ASSERT_EQ(RZ771_WriteContainer(h, &ours, 0x10000), kOk);
                     } else {
                         EXPECT_EQ(rc, kFull);
                     }
                     ExpectSoundPairs(t.state());
                     // The imported key: whole in the pair, or nowhere in it.
                     const ListedPair p = PairOf(t.state(), 0, sign, rsa2048_);
                     const bool whole = p.pri == rsa2048_.Private() && p.pub == rsa2048_.Public();
                     EXPECT_TRUE(whole || (p.pri.d != rsa2048_.d && p.pub.n != rsa2048_.n))
                         << "a part of the imported key";
                 });
        EXPECT_GT(finished, 0) << "no cut fell after the key was whole in its own files";
    }
}

// A container deletion cut before each of its writes: the container is
// whole (its keys sign) or gone; once gone, the next access erases its keys.
TEST_F(OtherWriters, ACutDeleteLeavesTheContainerWholeOrGoneAndItsKeysErased) {
    for (const std::vector<const TestKey*>& keys :
         {std::vector<const TestKey*>{&rsa1024a_, &rsa2048_},
          std::vector<const TestKey*>{&sm2a_, &sm2b_}}) {
        const kv::sim::TokenState start = WithContainers(2, keys);
        const Op remove = [](UkTokenContext* h) {
            Login(h);
            UkContainerRecord r{};
            r.index = 0;
            if (RZ771_ReadContainer(h, &r) == kOk) RZ771_DeleteContainer(h, &r);
        };
        EveryCut(start, remove, [&](const kv::sim::TokenState& after, size_t, bool whole) {
            FakeToken t(after);
            UkTokenContext* h = t.handle();
            Login(h);
            UkContainerRecord r{};
            r.index = 0;
            const bool present = RZ771_ReadContainer(h, &r) == kOk;
            EXPECT_TRUE(!whole || !present);
            if (present) {
                EXPECT_NE(r.exKeyLen, 0);
                ExpectSoundPairs(after);
                return;
            }
            // (c1 holds the same keys in its own files.)
            for (uint8_t i : {0, 1})
                EXPECT_NE(PartsOf(t.state(), keys[i]->PriType(), i).d, keys[i]->d)
                    << "a private value of the deleted container is still in key file " << int(i);
        });
    }
}

// A key import cut before each of its writes, then the token wiped as the
// SKF library does it (the user logged in, every container deleted): no
// private value of the old key or of the imported one is left anywhere.
TEST_F(OtherWriters, AWipeAfterACutImportLeavesNoKeyBehind) {
    const kv::sim::TokenState start = WithContainers(2, {&rsa1024a_, &rsa1024b_});
    EveryCut(start, Importing(rsa2048_, false),
             [&](const kv::sim::TokenState& after, size_t, bool) {
                 FakeToken t(after);
                 UkTokenContext* h = t.handle();
                 Login(h);
                 UkContainerRecord recs[4];
                 DWORD n = 4;
                 ASSERT_EQ(RZ771_EnumContainer(h, recs, &n), kOk);
                 for (DWORD i = 0; i < n; ++i) ASSERT_EQ(RZ771_DeleteContainer(h, &recs[i]), kOk);
                 const Bytes image = kv::sim::encodeImage(t.state());
                 for (const TestKey* k : {&rsa1024a_, &rsa1024b_, &rsa2048_})
                     EXPECT_EQ(std::search(image.begin(), image.end(), k->d.begin(), k->d.end()),
                               image.end())
                         << "a private value survived the wipe";
             });
}

// ---- the copy area's heads --------------------------------------------------

constexpr uint32_t kArea = 3 + 8 + 5 * 273;

// Copies that must never be written back: an all-zero record under the old
// head (whose check zeros meet), a copy of this format with damaged bytes,
// and an older copy whose target another writer replaced.
TEST_F(OtherWriters, ACopyThatIsDamagedOrStaleIsNeverWritten) {
    const kv::sim::TokenState start = WithContainers(1, {&rsa1024a_});
    bool present = false;
    const UkContainerRecord c0 = RecordOf(start, 0, &present);
    ASSERT_TRUE(present);
    // A whole copy of this format, made by a rename cut after its head.
    UkContainerRecord wanted = c0;
    std::memset(wanted.name, 'w', 120);
    wanted.objIdLen = 100;
    std::memset(wanted.objId, 'i', 100);
    const Op rename = [&](UkTokenContext* h) {
        UkContainerRecord w = wanted;
        RZ771_WriteContainer(h, &w, 0x60000);
    };
    size_t total = 0;
    RunCut(start, rename, SIZE_MAX, &total);
    ASSERT_GE(total, 3u);
    kv::sim::TokenState pending;
    bool found = false;
    for (size_t cut = 0; cut < total && !found; ++cut) {
        pending = RunCut(start, rename, cut);
        const Bytes& index = pending.file(0x05, 0x09)->data;
        found = index[kArea] == 'K' && index[kArea + 1] == 'V';
    }
    ASSERT_TRUE(found) << "no cut left the copy counting";
    ASSERT_EQ(std::string(RecordOf(pending, 0, &present).name, 120), std::string(120, 'w'))
        << "a whole copy of its own record is written back";

    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
    };
    const Case cases[] = {
        {"three bytes of the copy damaged",
         [](Bytes& i) {
             for (uint32_t at : {40u, 41u, 200u}) i[kArea + 21 + at] ^= 0x5A;
         }},
        {"the record length in the head damaged", [](Bytes& i) { i[kArea + 4] ^= 0x01; }},
        {"the copy and its checks zeroed",
         [](Bytes& i) { std::fill(i.begin() + kArea + 5, i.begin() + kArea + 21 + 273, 0); }},
        {"an older head over an all-zero copy",
         [](Bytes& i) {
             const Bytes head = {'K', 'W', 0x80, 0x00, 0x00};
             std::copy(head.begin(), head.end(), i.begin() + kArea);
             std::fill(i.begin() + kArea + 5, i.begin() + kArea + 5 + 273, 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kv::sim::TokenState s = pending;
        c.damage(s.file(0x05, 0x09)->data);
        FakeToken t(s);
        UkContainerRecord recs[4];
        DWORD n = 4;
        ASSERT_EQ(RZ771_EnumContainer(t.handle(), recs, &n), kOk);
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(RecordBytes(recs[0]), RecordBytes(c0)) << "the record is left as it was";
        EXPECT_EQ(t.bytes(0x05, 0x09, kArea, 2), Bytes(2, 0)) << "the head goes";
    }
}

// A copy an older version of this suite left (5-byte head, record at 5) is
// written back where its rewrite had begun (the target agrees with it in its
// first 130 bytes), and dropped where the target is another record.
TEST_F(OtherWriters, AnOlderCopyCountsOnlyOnItsOwnRecord) {
    const kv::sim::TokenState start = WithContainers(1, {});
    bool present = false;
    const UkContainerRecord c0 = RecordOf(start, 0, &present);
    UkContainerRecord wanted = c0;
    std::memset(wanted.name, 0, sizeof wanted.name);
    std::memset(wanted.name, 'o', 120);
    wanted.objIdLen = 60;
    std::memset(wanted.objId, 'd', 60);
    const auto* raw = reinterpret_cast<const uint8_t*>(&wanted);
    uint32_t a = 0, b = 0;
    for (uint32_t i = 0; i < 273; ++i) {
        a = (a + raw[i]) % 255;
        b = (b + a) % 255;
    }
    const Bytes head = {'K', 'W', 0x80, static_cast<uint8_t>(b), static_cast<uint8_t>(a)};
    for (bool begun : {true, false}) {
        SCOPED_TRACE(begun ? "its first piece written" : "the target another record");
        kv::sim::TokenState s = start;
        Bytes& index = s.file(0x05, 0x09)->data;
        std::copy(head.begin(), head.end(), index.begin() + kArea);
        std::copy(raw, raw + 273, index.begin() + kArea + 5);
        UkContainerRecord target = c0;
        if (begun)
            std::memcpy(reinterpret_cast<uint8_t*>(&target) + 17, raw + 17, 128);  // one piece
        else
            std::memcpy(target.name, "another", 8);
        std::memcpy(index.data() + 11, &target, 273);
        const Listing l = ListOf(s);
        ASSERT_EQ(l.rc, kOk);
        ASSERT_EQ(l.records.size(), 1u);
        EXPECT_EQ(RecordBytes(l.records[0]), RecordBytes(begun ? wanted : target));
    }
}

// A damaged index header fails the listing instead of listing records read
// from the wrong places; a present record that is no container record is
// left out, the others listed.
// A damaged header fails the listing rather than list records taken from
// the wrong places. The record count is tried with every value on a token
// with two containers holding both pairs and a certificate each: every
// writer makes eight records, so any other count contradicts the records
// present. A count of 9 reads record 1 one byte off (a container "1" whose
// files are c1's), 12 lists an empty token, 0 and 3 miss records; each
// fails the listing, and a delete of any record under it fails with nothing
// written: no file a present container's record names is erased.
TEST_F(OtherWriters, ADamagedIndexHeaderFailsTheListing) {
    kv::sim::TokenState start = WithContainers(2, {&rsa1024a_, &rsa1024b_});
    {
        FakeToken t(start);
        Bytes der = {0x30, 0x82, 0x01, 0x2C};
        der.resize(4 + 300, 0xC5);
        for (uint8_t f = 0; f < 4; ++f) {
            const UkFid cert{0x05, f};
            ASSERT_EQ(RZ771_WriteCert(t.handle(), &cert, der.data(), DWORD(der.size())), kOk);
        }
        start = t.state();
    }
    ASSERT_EQ(start.file(0x05, 0x09)->data[0], 8);
    for (int count = 0; count < 256; ++count) {
        SCOPED_TRACE("record count " + std::to_string(count));
        kv::sim::TokenState s = start;
        s.file(0x05, 0x09)->data[0] = static_cast<uint8_t>(count);
        const Listing l = ListOf(s);
        if (count == 8) {
            ASSERT_EQ(l.rc, kOk);
            ASSERT_EQ(l.records.size(), 2u);
            EXPECT_STREQ(l.records[0].name, "c0");
            EXPECT_STREQ(l.records[1].name, "c1");
            continue;
        }
        EXPECT_EQ(l.rc, kDataLength)
            << l.records.size() << " listed" << (l.records.empty() ? "" : ", the first ")
            << (l.records.empty() ? "" : l.records[0].name);
        FakeToken t(s);
        UkTokenContext* h = t.handle();
        Login(h);
        for (uint8_t r = 0; r < 4; ++r) {
            UkContainerRecord gone{};
            gone.index = r;
            EXPECT_NE(RZ771_DeleteContainer(h, &gone), kOk) << "record " << int(r);
        }
        EXPECT_TRUE(t.state().files == s.files) << "a delete changed the token";
    }
    const std::pair<const char*, std::function<void(Bytes&)>> cases[] = {
        {"record size", [](Bytes& i) { i[2] = 0x10; }},
        {"presence byte", [](Bytes& i) { i[3] = 0x41; }},
    };
    for (const auto& [name, damage] : cases) {
        SCOPED_TRACE(name);
        kv::sim::TokenState s = start;
        damage(s.file(0x05, 0x09)->data);
        EXPECT_NE(ListOf(s).rc, kOk);
    }
    kv::sim::TokenState s = start;
    s.file(0x05, 0x09)->data[11 + 1] = 3;  // record 0 says it is record 3
    const Listing l = ListOf(s);
    ASSERT_EQ(l.rc, kOk);
    ASSERT_EQ(l.records.size(), 1u);
    EXPECT_STREQ(l.records[0].name, "c1");
}

// A delete erases no file a present container's record names: another
// writer's record (or a damaged one) of c0 names c1's certificate files or
// c1's signing key files; deleting c0 leaves c1's certificates and its key,
// which still signs.
TEST_F(OtherWriters, ADeleteLeavesWhatAnotherContainerNames) {
    kv::sim::TokenState start = WithContainers(2, {nullptr, &rsa1024b_});
    {
        FakeToken t(start);
        Bytes der = {0x30, 0x82, 0x01, 0x2C};
        der.resize(4 + 300, 0xC5);
        for (uint8_t f = 0; f < 4; ++f) {
            der[4] = f;
            const UkFid cert{0x05, f};
            ASSERT_EQ(RZ771_WriteCert(t.handle(), &cert, der.data(), DWORD(der.size())), kOk);
        }
        start = t.state();
    }
    const std::pair<const char*, std::function<void(UkContainerRecord&)>> cases[] = {
        {"c1's exchange certificate file", [](UkContainerRecord& r) { r.exCertFid.index = 2; }},
        {"c1's signing certificate file", [](UkContainerRecord& r) { r.signCertFid.index = 3; }},
        {"c1's signing key files",
         [](UkContainerRecord& r) { r.signPriFid.index = r.signPubFid.index = 3; }},
    };
    for (const auto& [name, names] : cases) {
        SCOPED_TRACE(name);
        kv::sim::TokenState s = start;
        {
            FakeToken t(s);
            bool present = false;
            UkContainerRecord c0 = RecordOf(s, 0, &present);
            ASSERT_TRUE(present);
            names(c0);
            ASSERT_EQ(OtherWriteRecord(t.handle(), c0), kOk);
            s = t.state();
        }
        FakeToken t(s);
        UkTokenContext* h = t.handle();
        Login(h);
        UkContainerRecord gone{};
        gone.index = 0;
        EXPECT_EQ(RZ771_DeleteContainer(h, &gone), kOk);
        const kv::sim::TokenState after = t.state();
        for (uint8_t f : {2, 3})
            EXPECT_EQ(after.file(0x05, f)->data, start.file(0x05, f)->data)
                << "certificate file 05 0" << int(f);
        const Listing l = ListOf(after);
        ASSERT_EQ(l.records.size(), 1u);
        EXPECT_STREQ(l.records[0].name, "c1");
        ExpectSoundPairs(after);
    }
}

// Nothing pending costs nothing: once an open token was looked at, a
// listing sends only its own reads; after a cut of this process's own
// writes it looks again.
TEST_F(OtherWriters, SettlingCostsNoCommandWhileNothingIsPending) {
    FakeToken t(WithContainers(2, {}));
    UkTokenContext* h = t.handle();
    DWORD n = 0;
    t.clearCommands();
    ASSERT_EQ(RZ771_EnumContainer(h, nullptr, &n), kOk);
    const size_t first = t.commands().size();
    t.clearCommands();
    ASSERT_EQ(RZ771_EnumContainer(h, nullptr, &n), kOk);
    const size_t again = t.commands().size();
    EXPECT_EQ(first, again + 4) << "the first listing looks at the copy area once";
    uk_NoteStoreCut();
    t.clearCommands();
    ASSERT_EQ(RZ771_EnumContainer(h, nullptr, &n), kOk);
    EXPECT_EQ(t.commands().size(), first);
}

}  // namespace
}  // namespace storetest
