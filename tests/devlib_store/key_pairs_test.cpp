// The key pairs of containers through the library's own code against the
// simulated token's chip operating system (secure messaging included), on
// the ready-made personalised image: a key imported into a pair, cut before
// each of its token writes, leaves the pair the old key or the new one
// (never halves that do not belong together; for an empty pair, nothing or
// the new key); a container rewrite cut anywhere reads old or new; a deleted
// container's keys leave nothing of their private values on the token.
#include "key_pair_util.h"

namespace storetest {
namespace {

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
        {"RSA exchange pair, 1024 to 2048 bits",
         {&rsa1024a_, &rsa1024b_},
         &rsa1024a_,
         &rsa2048_,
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

// The key a pair already holds imported again (a repeated provisioning, a
// restore), cut before each of its writes: the pair's own files held that
// key before anything was written, so only what this import wrote may tell
// the next access that the key reached them whole. After the cut and one
// more access (a listing before the login, which cannot check a private
// key, then a read after it), and after another one, the pair signs and
// the signature verifies.
TEST_F(KeyPairs, ARepeatedImportCutAnywhereKeepsTheKeySigning) {
    for (const TestKey* key : {&rsa1024a_, &rsa2048_, &sm2a_}) {
        SCOPED_TRACE(key->alg == kUkAlgSm2 ? "SM2" : key->bits == 1024 ? "RSA 1024" : "RSA 2048");
        const kv::sim::TokenState start = WithContainers(1, {key});
        EveryCut(start, Importing(*key, false),
                 [&](const kv::sim::TokenState& after, size_t, bool) {
                     kv::sim::TokenState now = after;
                     for (int access = 1; access <= 2; ++access) {
                         SCOPED_TRACE("access " + std::to_string(access));
                         FakeToken t(now);
                         UkTokenContext* h = t.handle();
                         DWORD n = 0;
                         ASSERT_EQ(RZ771_EnumContainer(h, nullptr, &n), kOk);
                         EXPECT_EQ(n, 1u);
                         Login(h);
                         UkContainerRecord r{};
                         r.index = 0;
                         ASSERT_EQ(RZ771_ReadContainer(h, &r), kOk);
                         EXPECT_NE(r.exKeyLen, 0) << "the pair no longer counts its key";
                         EXPECT_TRUE(SignsAs(h, *key, r.exPriFid.index)) << "the key is lost";
                         now = t.state();
                     }
                 });
    }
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
