// The key pairs of containers against the simulated token's chip operating
// system: keys to import, the import as the SKF library makes it, cuts
// before each write, and what a fresh open of the token lists.
#pragma once

#include <functional>
#include <set>

#include "common/pk/rsa.h"
#include "common/pk/sm2.h"
#include "common/suite_settings.h"
#include "personalised_image.h"
#include "store_test_util.h"
#include "token_sim/state.h"

namespace storetest {

using SecretBytes = kv::sim::SecretBytes;

// What a key file holds, as the token keeps it.
struct KeyParts {
    Bytes n, d, x, y;
    bool operator==(const KeyParts&) const = default;
};

inline KeyParts PartsOf(const kv::sim::TokenState& s, uint8_t type, uint8_t index) {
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
inline void ImportLikeSkf(UkTokenContext* h, const TestKey& k, uint8_t record, bool sign) {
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
inline bool Writes(const Bytes& apdu) {
    if (apdu.size() < 2) return false;
    static const std::set<uint8_t> kIns = {0x33, 0x42, 0xE0, 0x30, 0x31, 0x34, 0x50, 0x51, 0x52};
    return kIns.count(apdu[1]) != 0;
}

using Op = std::function<void(UkTokenContext*)>;

// The token after op with the token pulled out before its write number cut
// (that command and every later one fail); *sent: the writes op sent.
inline kv::sim::TokenState RunCut(const kv::sim::TokenState& image, const Op& op, size_t cut,
                                  size_t* sent = nullptr) {
    return RunCutBy(image, op, cut, Writes, sent);
}

// op cut before each of its writes and once whole.
inline void EveryCut(
    const kv::sim::TokenState& image, const Op& op,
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

inline UkContainerRecord RecordOf(const kv::sim::TokenState& s, uint8_t index, bool* present) {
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

inline ListedPair PairOf(const kv::sim::TokenState& s, uint8_t index, bool sign,
                         const TestKey& like) {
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
inline bool SignsOnToken(UkTokenContext* h, const TestKey& like, uint8_t index) {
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

// Whether the key in private file `index` signs on the token and the
// signature verifies under `key`'s public half (RSA: a raw block; SM2: a
// digest).
inline bool SignsAs(UkTokenContext* h, const TestKey& key, uint8_t index) {
    auto send = [&](Bytes apdu, Bytes* out = nullptr) {
        UkAnswer ans;
        if (uk_Transmit(h, apdu.data(), static_cast<uint32_t>(apdu.size()), &ans) != kOk)
            return false;
        if (out != nullptr) out->insert(out->end(), ans.data(), ans.data() + ans.dataLen());
        return true;
    };
    uk_SelectAPPDF(h);
    if (!send({0xB0, 0xA4, key.PriType(), index, 0x00})) return false;
    Bytes sig;
    if (key.alg == kUkAlgSm2) {
        Bytes e(32, 0x5A);
        Bytes cmd = {0xB0, 0x54, 0x00, 0x00, 0x20};
        cmd.insert(cmd.end(), e.begin(), e.end());
        if (!send(cmd) || !send({0xB0, 0x54, 0x01, 0x00}) ||
            !send({0xB0, 0x54, 0x02, 0x00, 0x20}, &sig) ||
            !send({0xB0, 0x54, 0x02, 0x01, 0x20}, &sig))
            return false;
        Sm2PublicKey pub{256, {}, {}};
        std::memcpy(pub.x, key.x.data(), 32);
        std::memcpy(pub.y, key.y.data(), 32);
        return sig.size() == 64 && SM2_Verify(&pub, e.data(), sig.data()) == 0;
    }
    const uint32_t k = key.bits / 8;
    Bytes block(k, 0x3C);
    block[0] = 0x00;
    for (uint32_t at = 0; at < k; at += 128) {
        Bytes piece = {0xB0, 0x38, 0x00, static_cast<uint8_t>(at), 0x80};
        piece.insert(piece.end(), block.begin() + at, block.begin() + at + 128);
        if (!send(piece)) return false;
    }
    if (!send({0xB0, 0x38, 0x01, 0x00})) return false;
    for (uint32_t at = 0; at < k; at += 128)
        if (!send({0xB0, 0x38, 0x02, static_cast<uint8_t>(at), 0x80}, &sig)) return false;
    RsaPublicKey pub{};
    pub.bits = key.bits;
    std::memcpy(pub.modulus + RSA_MAX_LEN - k, key.n.data(), k);
    pub.exponent[RSA_MAX_LEN - 3] = pub.exponent[RSA_MAX_LEN - 1] = 1;
    Bytes back(k);
    uint32_t got = 0;
    return sig.size() == k && soft_RSA_PublicEncrypt(back.data(), &got, sig.data(), k, &pub) == 0 &&
           back == block;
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

}  // namespace storetest
