// The key pairs of containers through the library's own code against the
// simulated token's chip operating system (secure messaging included), on
// the ready-made personalised image: a key imported into a pair, cut before
// each of its token writes, leaves the pair the old key or the new one
// (never halves that do not belong together; for an empty pair, nothing or
// the new key); a container rewrite cut anywhere reads old or new; a deleted
// container's keys leave nothing of their private values on the token.
#include <functional>
#include <set>

#include "common/pk/rsa.h"
#include "common/pk/sm2.h"
#include "common/suite_settings.h"
#include "personalised_image.h"
#include "store_test_util.h"
#include "token_sim/state.h"

namespace storetest {
namespace {

using SecretBytes = kv::sim::SecretBytes;

// What a key file holds, as the token keeps it.
struct KeyParts {
    Bytes n, d, x, y;
    bool operator==(const KeyParts&) const = default;
};

KeyParts PartsOf(const kv::sim::TokenState& s, uint8_t type, uint8_t index) {
    KeyParts k;
    const kv::sim::TokenFile* f = s.file(type, index);
    if (f == nullptr) return k;
    auto get = [&](uint8_t name, Bytes& out) {
        auto it = f->parts.find(name);
        if (it != f->parts.end()) out.assign(it->second.begin(), it->second.end());
    };
    get('n', k.n);
    get('d', k.d);
    get('x', k.x);
    get('y', k.y);
    return k;
}

// A key to import: RSA (n, d of bits / 8 bytes) or SM2 (d, x, y).
struct TestKey {
    uint32_t alg = kUkAlgRsa;
    uint32_t bits = 1024;
    Bytes n, d, x, y;

    static TestKey Rsa(uint32_t bits) {
        auto pub = std::make_unique<RsaPublicKey>();
        auto pri = std::make_unique<RsaPrivateKey>();
        TestKey k;
        k.bits = bits;
        if (RSA_GenerateKey(bits, pub.get(), pri.get()) != 0) return k;
        const uint32_t m = bits / 8;
        k.n.assign(pri->modulus + RSA_MAX_LEN - m, pri->modulus + RSA_MAX_LEN);
        k.d.assign(pri->privateExponent + RSA_MAX_LEN - m, pri->privateExponent + RSA_MAX_LEN);
        return k;
    }
    static TestKey Sm2() {
        Sm2PrivateKey pri{};
        Sm2PublicKey pub{};
        TestKey k;
        k.alg = kUkAlgSm2;
        k.bits = 256;
        if (SM2_GenKey(&pri, &pub) != 0) return k;
        k.d.assign(pri.d, pri.d + 32);
        k.x.assign(pub.x, pub.x + 32);
        k.y.assign(pub.y, pub.y + 32);
        return k;
    }
    // The private file and the public file as the token keeps this key.
    KeyParts Private() const {
        KeyParts p;
        p.d = d;
        if (alg == kUkAlgRsa) p.n = n;
        return p;
    }
    KeyParts Public() const {
        KeyParts p;
        if (alg == kUkAlgRsa) {
            p.n = n;
        } else {
            p.x = x;
            p.y = y;
        }
        return p;
    }
    uint8_t PriType() const { return alg == kUkAlgRsa ? 0x03 : 0x12; }
    uint8_t PubType() const { return alg == kUkAlgRsa ? 0x02 : 0x11; }
};

// The import as the SKF library makes it: private key, public key, then the
// record's key length (a record read afresh, mask 0x10000).
void ImportLikeSkf(UkTokenContext* h, const TestKey& k, uint8_t record, bool sign) {
    uk_SelectAPPDF(h);
    UkContainerRecord r{};
    r.index = record;
    if (RZ771_ReadContainer(h, &r) != kOk) return;
    const UkFid pri{k.PriType(), sign ? r.signPriFid.index : r.exPriFid.index};
    const UkFid pub{k.PubType(), sign ? r.signPubFid.index : r.exPubFid.index};
    Bytes n = k.n, d = k.d, x = k.x, y = k.y, e(k.bits / 8, 0);
    UkPriKeyBlob pk{};
    pk.bits = k.bits;
    pk.modulus = k.alg == kUkAlgRsa ? n.data() : d.data();
    pk.privateExponent = d.data();
    if (uk_ImportPrivateKeyPair(h, k.alg, &pri, &pk) != kOk) return;
    if (k.alg == kUkAlgRsa) e[e.size() - 3] = e[e.size() - 1] = 1;
    UkPubKeyBlob pb{k.bits, k.alg == kUkAlgRsa ? n.data() : x.data(),
                    k.alg == kUkAlgRsa ? e.data() : y.data()};
    if (uk_ImportPublicKeyPair(h, k.alg, &pub, &pb) != kOk) return;
    UkContainerRecord fresh = r;
    if (RZ771_ReadContainer(h, &fresh) != kOk) return;
    fresh.algType = static_cast<BYTE>(k.alg);
    (sign ? fresh.signKeyLen : fresh.exKeyLen) =
        static_cast<BYTE>(k.alg == kUkAlgRsa ? k.bits / 1024 : 1);
    RZ771_WriteContainer(h, &fresh, 0x10000);
}

// Commands that change what the token keeps.
bool Writes(const Bytes& apdu) {
    if (apdu.size() < 2) return false;
    static const std::set<uint8_t> kIns = {0x33, 0x42, 0xE0, 0x30, 0x31,
                                           0x34, 0x50, 0x51, 0x52};
    return kIns.count(apdu[1]) != 0;
}

using Op = std::function<void(UkTokenContext*)>;

// The token after op with the token pulled out before its write number cut
// (that command and every later one fail); *sent: the writes op sent.
kv::sim::TokenState RunCut(const kv::sim::TokenState& image, const Op& op, size_t cut,
                           size_t* sent = nullptr) {
    return RunCutBy(image, op, cut, Writes, sent);
}

// op cut before each of its writes and once whole.
void EveryCut(const kv::sim::TokenState& image, const Op& op,
              const std::function<void(const kv::sim::TokenState&, size_t cut, bool whole)>& check) {
    size_t total = 0;
    const kv::sim::TokenState whole = RunCut(image, op, SIZE_MAX, &total);
    ASSERT_GT(total, 0u);
    for (size_t cut = 0; cut < total; ++cut) {
        SCOPED_TRACE("cut before write " + std::to_string(cut + 1) + " of " +
                     std::to_string(total));
        check(RunCut(image, op, cut), cut, false);
        if (::testing::Test::HasFatalFailure()) return;
    }
    check(whole, total, true);
}

UkContainerRecord RecordOf(const kv::sim::TokenState& s, uint8_t index, bool* present) {
    FakeToken t(s);
    UkContainerRecord r{};
    r.index = index;
    *present = RZ771_ReadContainer(t.handle(), &r) == kOk;
    return r;
}

// A pair as a fresh open of the token sees it: counted or not, and the
// private and public halves the record names.
struct ListedPair {
    bool counted = false;
    KeyParts pri, pub;
};

ListedPair PairOf(const kv::sim::TokenState& s, uint8_t index, bool sign, const TestKey& like) {
    bool present = false;
    const UkContainerRecord r = RecordOf(s, index, &present);
    ListedPair p;
    if (!present) return p;
    p.counted = (sign ? r.signKeyLen : r.exKeyLen) != 0;
    p.pri = PartsOf(s, like.PriType(), sign ? r.signPriFid.index : r.exPriFid.index);
    p.pub = PartsOf(s, like.PubType(), sign ? r.signPubFid.index : r.exPubFid.index);
    return p;
}

// Whether the token's private-key operation with the key in private file
// `index` answers success (RSA: a raw block; SM2: a digest to sign).
bool SignsOnToken(UkTokenContext* h, const TestKey& like, uint8_t index) {
    auto ok = [&](Bytes apdu) {
        UkAnswer ans;
        return uk_Transmit(h, apdu.data(), static_cast<uint32_t>(apdu.size()), &ans) == kOk;
    };
    if (!ok({0xB0, 0xA4, like.PriType(), index, 0x00})) return false;
    if (like.alg == kUkAlgSm2) {
        Bytes e = {0xB0, 0x54, 0x00, 0x00, 0x20};
        e.resize(5 + 32, 0x11);
        return ok(e) && ok({0xB0, 0x54, 0x01, 0x00});
    }
    for (uint32_t at = 0; at < like.bits / 8; at += 128) {
        Bytes piece = {0xB0, 0x38, 0x00, static_cast<uint8_t>(at), 0x80};
        piece.resize(5 + 128, 0x01);
        if (!ok(piece)) return false;
    }
    return ok({0xB0, 0x38, 0x01, 0x00});
}

class KeyPairs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        error_ = kv::testdata::EnsurePersonalisedImage();
        if (error_.empty())
            error_ = kv::sim::loadImage(kv::testdata::PersonalisedImagePath(), image_);
        rsa1024a_ = TestKey::Rsa(1024);
        rsa1024b_ = TestKey::Rsa(1024);
        rsa2048_ = TestKey::Rsa(2048);
        sm2a_ = TestKey::Sm2();
        sm2b_ = TestKey::Sm2();
    }
    void SetUp() override {
        ASSERT_EQ(error_, "");
        ASSERT_FALSE(rsa2048_.n.empty());
        ASSERT_FALSE(sm2b_.d.empty());
    }

    // The personalised token, the user logged in, with containers named
    // c0.. (count of them) holding `keys` in their pairs (exchange, signing).
    static kv::sim::TokenState WithContainers(int count, const std::vector<const TestKey*>& keys) {
        FakeToken t(image_);
        UkTokenContext* h = t.handle();
        Login(h);
        for (int i = 0; i < count; ++i) {
            UkContainerRecord r = Named(NumberedName("c", i));
            EXPECT_EQ(RZ771_CreateContainer(h, &r), kOk);
            for (size_t k = 0; k < keys.size(); ++k)
                if (keys[k] != nullptr) ImportLikeSkf(h, *keys[k], r.index, k == 1);
        }
        return t.state();
    }
    static void Login(UkTokenContext* h) {
        uk_SelectAPPDF(h);
        const std::string pin = SuiteSettings_Get().factoryUserPin;
        ASSERT_EQ(uk_Login(h, 1, reinterpret_cast<const uint8_t*>(pin.data()),
                           static_cast<uint32_t>(pin.size())),
                  kOk);
    }
    static UkContainerRecord Named(const std::string& name) {
        UkContainerRecord r{};
        std::memcpy(r.name, name.data(), name.size());
        return r;
    }
    // Runs the import of `key` into pair `sign` of container 0, logged in.
    static Op Importing(const TestKey& key, bool sign) {
        return [&key, sign](UkTokenContext* h) {
            Login(h);
            ImportLikeSkf(h, key, 0, sign);
        };
    }
    // Every cut of the import: the pair is the old key, the new one, or (when
    // `mayLose`, or for an empty pair) not counted; never two halves that do
    // not belong together. Whole: the new key in the pair's own files, no
    // copy of it left in files no record names.
    void ExpectOldOrNew(const kv::sim::TokenState& start, const TestKey* old, const TestKey& key,
                        bool sign, bool mayLose) {
        bool present = false;
        const UkContainerRecord before = RecordOf(start, 0, &present);
        ASSERT_TRUE(present);
        int uncounted = 0;
        EveryCut(start, Importing(key, sign),
                 [&](const kv::sim::TokenState& after, size_t, bool whole) {
                     const ListedPair p = PairOf(after, 0, sign, key);
                     const bool isNew = p.pri == key.Private() && p.pub == key.Public();
                     const bool isOld =
                         old != nullptr && p.pri == old->Private() && p.pub == old->Public();
                     if (whole) {
                         EXPECT_TRUE(p.counted && isNew);
                         const UkContainerRecord r = RecordOf(after, 0, &present);
                         EXPECT_EQ(Bytes(reinterpret_cast<const BYTE*>(&r) + 5,
                                         reinterpret_cast<const BYTE*>(&r) + 17),
                                   Bytes(reinterpret_cast<const BYTE*>(&before) + 5,
                                         reinterpret_cast<const BYTE*>(&before) + 17))
                             << "the record names its own key files again";
                         // The key files no record names keep no copy of it.
                         bool named[8] = {};
                         for (uint8_t c = 0; c < 4; ++c) {
                             const UkContainerRecord o = RecordOf(after, c, &present);
                             if (!present) continue;
                             for (uint8_t i : {o.exPriFid.index, o.signPriFid.index})
                                 if (i < 8) named[i] = true;
                         }
                         for (uint8_t i = 0; i < 8; ++i) {
                             if (named[i]) continue;
                             EXPECT_NE(PartsOf(after, key.PriType(), i).d, key.d)
                                 << "a copy of the private value in key file " << int(i);
                         }
                         return;
                     }
                     if (!p.counted) {
                         ++uncounted;
                         EXPECT_TRUE(old == nullptr || mayLose) << "the old pair is gone";
                         return;
                     }
                     EXPECT_TRUE(isNew || isOld) << "a pair of halves that do not belong together";
                 });
        // Without free key files the pair really is written in place.
        if (mayLose) {
            EXPECT_GT(uncounted, 0);
        }
    }

    static inline std::string error_;
    static inline kv::sim::TokenState image_;
    static inline TestKey rsa1024a_, rsa1024b_, rsa2048_, sm2a_, sm2b_;
};

TEST_F(KeyPairs, AnImportIntoAnEmptyPairCountsItLast) {
    const kv::sim::TokenState start = WithContainers(1, {nullptr, &rsa1024a_});
    ExpectOldOrNew(start, nullptr, rsa1024b_, false, false);
    const kv::sim::TokenState sm2 = WithContainers(1, {});
    ExpectOldOrNew(sm2, nullptr, sm2a_, true, false);
}

TEST_F(KeyPairs, AReplacementLeavesTheOldPairOrTheNew) {
    struct Case {
        const char* name;
        std::vector<const TestKey*> keys;
        const TestKey* old;
        const TestKey* now;
        bool sign;
    };
    const Case cases[] = {
        {"RSA exchange pair, 1024 to 2048 bits", {&rsa1024a_, &rsa1024b_}, &rsa1024a_, &rsa2048_,
         false},
        {"RSA signing pair", {&rsa1024a_, &rsa1024b_}, &rsa1024b_, &rsa2048_, true},
        {"SM2 exchange pair", {&sm2a_, &sm2b_}, &sm2a_, &sm2b_, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectOldOrNew(WithContainers(2, c.keys), c.old, *c.now, c.sign, false);
    }
}

// Four containers with both pairs name every key file: the pair stops
// counting while its key is written in place, so a cut may lose the old
// key but never leaves halves that do not belong together.
TEST_F(KeyPairs, WithoutFreeKeyFilesAReplacementNeverMixesHalves) {
    const kv::sim::TokenState full = WithContainers(4, {&rsa1024a_, &rsa1024b_});
    ExpectOldOrNew(full, &rsa1024a_, rsa2048_, false, true);
}

TEST_F(KeyPairs, ARecordRewriteCutAnywhereReadsOldOrNew) {
    const kv::sim::TokenState start = WithContainers(2, {&rsa1024a_});
    bool present = false;
    const UkContainerRecord before = RecordOf(start, 0, &present);
    UkContainerRecord wanted = before;
    std::memset(wanted.name, 0, sizeof wanted.name);
    std::memcpy(wanted.name, "a new label for c0", 18);
    wanted.objIdLen = 100;
    std::memset(wanted.objId, 'i', 100);
    const Op rename = [&](UkTokenContext* h) {
        UkContainerRecord w = wanted;
        RZ771_WriteContainer(h, &w, 0x60000);
    };
    size_t writes = 0;
    RunCut(start, rename, SIZE_MAX, &writes);
    EXPECT_GT(writes, 2u) << "the change spans more than one command";
    EveryCut(start, rename, [&](const kv::sim::TokenState& after, size_t, bool whole) {
        // Every reader settles first: the listing and the record read agree.
        FakeToken t(after);
        UkContainerRecord recs[4];
        DWORD n = 4;
        ASSERT_EQ(RZ771_EnumContainer(t.handle(), recs, &n), kOk);
        ASSERT_EQ(n, 2u);
        const Bytes got(reinterpret_cast<const BYTE*>(&recs[0]),
                        reinterpret_cast<const BYTE*>(&recs[0]) + 273);
        const Bytes was(reinterpret_cast<const BYTE*>(&before),
                        reinterpret_cast<const BYTE*>(&before) + 273);
        const Bytes now(reinterpret_cast<const BYTE*>(&wanted),
                        reinterpret_cast<const BYTE*>(&wanted) + 273);
        if (whole)
            EXPECT_EQ(got, now);
        else
            EXPECT_TRUE(got == was || got == now) << "a record of old and new parts";
        UkContainerRecord other{};
        other.index = 1;
        ASSERT_EQ(RZ771_ReadContainer(t.handle(), &other), kOk);
        EXPECT_STREQ(other.name, "c1");
    });
}

// A record copy left counted by a cut (head written, target not yet) is put
// in place by the first reader, whatever reads; a head whose check does not
// match its copy is no copy and goes.
TEST_F(KeyPairs, ARecordCopyThatCountsIsPutInPlaceFirst) {
    const kv::sim::TokenState start = WithContainers(1, {});
    bool present = false;
    UkContainerRecord wanted = RecordOf(start, 0, &present);
    ASSERT_TRUE(present);
    std::memcpy(wanted.name, "from the copy", 14);
    const auto* raw = reinterpret_cast<const uint8_t*>(&wanted);
    uint32_t a = 0, b = 0;
    for (uint32_t i = 0; i < 273; ++i) {
        a = (a + raw[i]) % 255;
        b = (b + a) % 255;
    }
    constexpr uint32_t kCopy = 3 + 8 + 5 * 273;
    for (bool good : {true, false}) {
        SCOPED_TRACE(good ? "check matches" : "check does not match");
        kv::sim::TokenState s = start;
        Bytes& index = s.file(0x05, 0x09)->data;
        const Bytes head = {'K', 'W', 0x80, static_cast<uint8_t>(b),
                            static_cast<uint8_t>(good ? a : a + 1)};
        std::copy(head.begin(), head.end(), index.begin() + kCopy);
        std::copy(raw, raw + 273, index.begin() + kCopy + 5);
        FakeToken t(s);
        UkContainerRecord recs[4];
        DWORD n = 4;
        ASSERT_EQ(RZ771_EnumContainer(t.handle(), recs, &n), kOk);
        ASSERT_EQ(n, 1u);
        EXPECT_STREQ(recs[0].name, good ? "from the copy" : "c0");
        EXPECT_EQ(t.bytes(0x05, 0x09, kCopy, 5), Bytes(5, 0)) << "the head stays";
    }
}

// The private values of a deleted container's pairs are nowhere on the
// token afterwards; a container made in the slot starts without keys.
TEST_F(KeyPairs, DeletingAContainerOverwritesItsKeys) {
    for (const std::vector<const TestKey*>& keys :
         {std::vector<const TestKey*>{&rsa2048_, &rsa1024b_},
          std::vector<const TestKey*>{&sm2a_, &sm2b_}}) {
        FakeToken t(WithContainers(1, keys));
        UkTokenContext* h = t.handle();
        Login(h);
        UkContainerRecord r{};
        r.index = 0;
        ASSERT_EQ(RZ771_ReadContainer(h, &r), kOk);
        ASSERT_TRUE(SignsOnToken(h, *keys[0], r.exPriFid.index)) << "the key works before";
        ASSERT_EQ(RZ771_DeleteContainer(h, &r), kOk);
        const Bytes image = kv::sim::encodeImage(t.state());
        for (const TestKey* k : keys) {
            ASSERT_GE(image.size(), k->d.size());
            EXPECT_EQ(std::search(image.begin(), image.end(), k->d.begin(), k->d.end()),
                      image.end())
                << "a private value is still on the token";
        }
        UkContainerRecord again = Named("again");
        ASSERT_EQ(RZ771_CreateContainer(h, &again), kOk);
        again.exKeyLen = again.signKeyLen = keys[0]->alg == kUkAlgRsa ? keys[0]->bits / 1024 : 1;
        again.algType = static_cast<BYTE>(keys[0]->alg);
        ASSERT_EQ(RZ771_WriteContainer(h, &again, 0x10000), kOk);
        const ListedPair p = PairOf(t.state(), again.index, false, *keys[0]);
        EXPECT_NE(p.pri.d, keys[0]->d);
        // Brought back that way, the files sign nothing: no key was made.
        EXPECT_FALSE(SignsOnToken(h, *keys[0], again.exPriFid.index));
    }
}

// Without the user's PIN the token refuses to overwrite keys: the container
// goes as it always did.
TEST_F(KeyPairs, DeletingWithoutThePinStillDeletes) {
    FakeToken t(WithContainers(1, {&rsa1024a_}));
    UkContainerRecord r{};
    r.index = 0;
    ASSERT_EQ(RZ771_ReadContainer(t.handle(), &r), kOk);
    EXPECT_EQ(RZ771_DeleteContainer(t.handle(), &r), kOk);
    EXPECT_TRUE(TraceHas("keys kept"));
    DWORD n = 4;
    EXPECT_EQ(RZ771_EnumContainer(t.handle(), nullptr, &n), kOk);
    EXPECT_EQ(n, 0u);
}

}  // namespace
}  // namespace storetest
