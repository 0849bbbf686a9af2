// Every multi-command write of the object store cut at each token command
// (the command and all later ones fail, as when the token is pulled out),
// on each layout: a compacting delete with no room to move a value safely, a
// rewrite after an earlier cut rewrite, a certificate written first and
// replaced, a container deleted. A fresh open then finds the object old or
// new (or gone, for a delete) and every other object byte for byte as it
// was. Deleted values leave no bytes a later object could read.
#include <algorithm>
#include <functional>
#include <map>
#include <optional>

#include "store_layouts.h"
#include "store_test_util.h"

namespace storetest {
namespace {

using Objects = std::map<std::string, std::vector<Bytes>>;  // a label twice: two values
using Op = std::function<void(UkTokenContext*)>;

const Bytes kUnreadable = Text("<unreadable>");

// The data objects a fresh open lists, with their values; nullopt when the
// listing fails.
std::optional<Objects> ListObjects(const kv::sim::TokenState& image) {
    FakeToken t(image);
    UkTokenContext* h = t.handle();
    DWORD n = 0;
    if (RZ771_EnumDataObj(h, nullptr, &n) != kOk) return std::nullopt;
    std::vector<UkDataObjDescriptor> all(n);
    if (n != 0 && RZ771_EnumDataObj(h, all.data(), &n) != kOk) return std::nullopt;
    Objects out;
    for (DWORD i = 0; i < n; ++i) {
        const std::string label(all[i].label, ::strnlen(all[i].label, sizeof all[i].label));
        UkDataObjDescriptor d = LookupForm(label);
        DWORD len = 0;
        Bytes v = kUnreadable;
        if (RZ771_ReadDataObj(h, &d, kValue, nullptr, &len) == kOk) {
            Bytes got(len, 0);
            if (RZ771_ReadDataObj(h, &d, kValue, got.data(), &len) == kOk) {
                got.resize(std::min<size_t>(got.size(), len));
                v = got;
            }
        }
        out[label].push_back(v);
    }
    return out;
}

// Whether a command changes what the token keeps (a cut between two reads
// leaves what a cut before the next write leaves).
bool Writes(const Bytes& apdu) {
    return apdu.size() > 1 && (apdu[1] == 0x33 || apdu[1] == 0x42 || apdu[1] == 0xE0);
}

// Runs op on a copy of the image, the token pulled out before its write
// number `cut` (that command and every later one fail); the image
// afterwards. *sent: the writes the op sent.
kv::sim::TokenState RunCut(const kv::sim::TokenState& image, const Op& op, size_t cut,
                           size_t* sent = nullptr) {
    return RunCutBy(image, op, cut, Writes, sent);
}

// Runs op cut before each of its commands and once whole; check gets the
// image after each run (cut == total for the whole run).
void EveryCut(const kv::sim::TokenState& image, const Op& op,
              const std::function<void(const kv::sim::TokenState&, size_t cut)>& check) {
    size_t total = 0;
    RunCut(image, op, SIZE_MAX, &total);
    ASSERT_GT(total, 0u);
    for (size_t cut = 0; cut <= total; ++cut) {
        SCOPED_TRACE("cut before write " + std::to_string(cut) + " of " + std::to_string(total));
        check(RunCut(image, op, cut), cut);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// Every object of `before` but `except` is in `after`, once, with the same value.
void OthersIntact(const Objects& before, const Objects& after, const std::string& except) {
    for (const auto& [label, values] : before) {
        if (label == except) continue;
        auto it = after.find(label);
        ASSERT_NE(it, after.end()) << label << " lost";
        EXPECT_EQ(it->second, values) << label << " changed";
    }
    for (const auto& [label, values] : after)
        EXPECT_TRUE(label == except || before.count(label) != 0) << "unexpected object " << label;
}

// The layouts that take writes: 2, 3, 4, 5 and 7.
bool Writable(const LayoutBase& b) { return b.type != 1 && b.type != 6; }

uint32_t Create(UkTokenContext* h, const std::string& label, uint32_t size, uint32_t start,
                uint8_t priv = 0) {
    UkDataObjDescriptor d = CreateForm(label, size, start, "", priv);
    return RZ771_CreateDataObj(h, &d);
}
uint32_t Write(UkTokenContext* h, const std::string& label, const Bytes& v) {
    UkDataObjDescriptor d = LookupForm(label);
    return RZ771_WriteDataObj(h, &d, kValue, v.data(), static_cast<DWORD>(v.size()));
}
uint32_t Delete(UkTokenContext* h, const std::string& label) {
    UkDataObjDescriptor d = LookupForm(label);
    return RZ771_DeleteDataObj(h, &d);
}

// A token filled so that the values after the first lie packed up to the
// end of the area: deleting the first could only move them in place.
struct Packed {
    uint32_t small, big, count;
};
Packed PackedFor(int type) {
    switch (type) {
        case 4:
            return {500, 5000, 3};  // one value file each
        case 7:
            return {50, 600, 5};  // 3072 bytes, six slots
        default:
            return {500, 5000, 6};  // 30720 bytes (FAT: clusters to spare)
    }
}

TEST(AllOrNothing, CompactingDeleteWithoutRoomLeavesAGapNeverADamagedValue) {
    for (const LayoutBase& base : LayoutBases()) {
        if (!Writable(base)) continue;
        SCOPED_TRACE(base.name);
        const Packed p = PackedFor(base.type);
        FakeToken t(base.image.state());
        uint32_t at = 0;
        for (const auto& [label, v] : base.objects) at += static_cast<uint32_t>(v.size());
        std::vector<std::pair<std::string, Bytes>> made;
        for (uint32_t i = 0; i <= p.count; ++i) {
            const uint32_t size = i == 0 ? p.small : p.big;
            const std::string label = NumberedName("O", static_cast<int>(i));
            // All are created first: no room is left for a value to move through.
            ASSERT_EQ(Create(t.handle(), label, size, at), kOk) << label;
            made.emplace_back(label, Pattern(size, static_cast<uint8_t>(40 + i)));
            at += size;
        }
        for (const auto& [label, v] : made) ASSERT_EQ(Write(t.handle(), label, v), kOk) << label;
        const kv::sim::TokenState image = t.state();
        const std::optional<Objects> before = ListObjects(image);
        ASSERT_TRUE(before.has_value());
        EveryCut(
            image, [](UkTokenContext* h) { Delete(h, "O0"); },
            [&](const kv::sim::TokenState& after, size_t) {
                const std::optional<Objects> now = ListObjects(after);
                ASSERT_TRUE(now.has_value()) << "listing failed";
                OthersIntact(*before, *now, "O0");
                auto o0 = now->find("O0");
                if (o0 != now->end()) {
                    EXPECT_EQ(o0->second, before->at("O0"));
                }
            });
    }
}

TEST(AllOrNothing, RewriteAfterAnEarlierCutRewriteIsStillWholeOrNothing) {
    const Bytes first = Pattern(300, 77), second = Pattern(300, 99);
    for (const LayoutImage& l : LayoutImages()) {
        if (l.type == 1 || l.type == 6) continue;  // one fixed place; read-only
        SCOPED_TRACE(l.name);
        const std::optional<Objects> start = ListObjects(l.state);
        ASSERT_TRUE(start.has_value());
        const Bytes old = start->at("o1").at(0);
        size_t firstTotal = 0;
        const Op writeFirst = [&](UkTokenContext* h) { Write(h, "o1", first); };
        RunCut(l.state, writeFirst, SIZE_MAX, &firstTotal);
        for (size_t c1 = 0; c1 <= firstTotal; ++c1) {
            SCOPED_TRACE("first rewrite cut before write " + std::to_string(c1));
            const kv::sim::TokenState mid = RunCut(l.state, writeFirst, c1);
            const std::optional<Objects> between = ListObjects(mid);
            ASSERT_TRUE(between.has_value());
            const Bytes v1 = between->at("o1").at(0);
            ASSERT_TRUE(v1 == old || v1 == first);
            EveryCut(
                mid, [&](UkTokenContext* h) { Write(h, "o1", second); },
                [&](const kv::sim::TokenState& after, size_t) {
                    const std::optional<Objects> now = ListObjects(after);
                    ASSERT_TRUE(now.has_value());
                    OthersIntact(*between, *now, "o1");
                    ASSERT_EQ(now->count("o1"), 1u);
                    const Bytes v2 = now->at("o1").at(0);
                    EXPECT_TRUE(v2 == v1 || v2 == second) << "o1 neither before nor new";
                });
            if (HasFatalFailure()) return;
        }
    }
}

TEST(AllOrNothing, DeleteAfterAnEarlierCutDeleteNeverShowsAnObjectTwice) {
    for (const LayoutImage& l : LayoutImages()) {
        if (l.type != 2 && l.type != 3 && l.type != 7) continue;  // the compacting layouts
        SCOPED_TRACE(l.name);
        // A third object behind o2, so that a cut delete of o2 can leave an
        // empty slot between o1 and it.
        FakeToken t(l.state);
        uint32_t at = 0;
        for (const auto& [label, v] : l.objects) at += static_cast<uint32_t>(v.size());
        ASSERT_EQ(Create(t.handle(), "o3", 60, at), kOk);
        ASSERT_EQ(Write(t.handle(), "o3", Pattern(60, 33)), kOk);
        const kv::sim::TokenState image = t.state();
        size_t firstTotal = 0;
        const Op deleteO2 = [](UkTokenContext* h) { Delete(h, "o2"); };
        RunCut(image, deleteO2, SIZE_MAX, &firstTotal);
        for (size_t c1 = 0; c1 <= firstTotal; ++c1) {
            SCOPED_TRACE("delete of o2 cut before write " + std::to_string(c1));
            const kv::sim::TokenState mid = RunCut(image, deleteO2, c1);
            const std::optional<Objects> between = ListObjects(mid);
            ASSERT_TRUE(between.has_value());
            EveryCut(
                mid, [](UkTokenContext* h) { Delete(h, "o1"); },
                [&](const kv::sim::TokenState& after, size_t) {
                    const std::optional<Objects> now = ListObjects(after);
                    ASSERT_TRUE(now.has_value());
                    OthersIntact(*between, *now, "o1");
                    auto o1 = now->find("o1");
                    if (o1 != now->end()) {
                        EXPECT_EQ(o1->second, between->at("o1"));
                    }
                });
            if (HasFatalFailure()) return;
        }
    }
}

// ---- certificates and containers ----

Bytes Der(uint32_t total, uint8_t seed) {
    Bytes b = {0x30, 0x82, static_cast<uint8_t>((total - 4) >> 8), static_cast<uint8_t>(total - 4)};
    Bytes body = Pattern(total - 4, seed);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

UkContainerRecord Named(const std::string& name) {
    UkContainerRecord r{};
    std::memcpy(r.name, name.data(), name.size());
    return r;
}

struct Stored {
    Bytes record, ex, sign;  // a missing certificate is empty
    bool operator==(const Stored&) const = default;
};
using Containers = std::map<std::string, Stored>;

Bytes ReadCert(UkTokenContext* h, const UkFid& fid) {
    Bytes b(4096, 0);
    DWORD n = static_cast<DWORD>(b.size());
    const uint32_t rc = RZ771_ReadCert(h, &fid, b.data(), &n);
    if (rc == kDataField) return {};  // the file holds no certificate
    if (rc != kOk) return kUnreadable;
    b.resize(n);
    return b;
}

Containers ListContainers(const kv::sim::TokenState& image) {
    FakeToken t(image);
    UkContainerRecord recs[4];
    DWORD n = 4;
    EXPECT_EQ(RZ771_EnumContainer(t.handle(), recs, &n), kOk);
    Containers out;
    for (DWORD i = 0; i < n; ++i) {
        const auto* raw = reinterpret_cast<const uint8_t*>(&recs[i]);
        out[recs[i].name] = {Bytes(raw, raw + 273), ReadCert(t.handle(), recs[i].exCertFid),
                             ReadCert(t.handle(), recs[i].signCertFid)};
    }
    return out;
}

// c0 and c1, c1 with both certificates; c0 with `c0Cert` as its exchange
// certificate when given.
kv::sim::TokenState WithContainers(const kv::sim::TokenState& image, const Bytes& c0Cert,
                                   UkFid* c0Ex) {
    FakeToken t(image);
    UkContainerRecord c0 = Named("c0"), c1 = Named("c1");
    EXPECT_EQ(RZ771_CreateContainer(t.handle(), &c0), kOk);
    EXPECT_EQ(RZ771_CreateContainer(t.handle(), &c1), kOk);
    const Bytes a = Der(700, 3), b = Der(300, 4);
    EXPECT_EQ(RZ771_WriteCert(t.handle(), &c1.exCertFid, a.data(), 700), kOk);
    EXPECT_EQ(RZ771_WriteCert(t.handle(), &c1.signCertFid, b.data(), 300), kOk);
    if (!c0Cert.empty()) {
        EXPECT_EQ(RZ771_WriteCert(t.handle(), &c0.exCertFid, c0Cert.data(),
                                  static_cast<DWORD>(c0Cert.size())),
                  kOk);
    }
    *c0Ex = c0.exCertFid;
    return t.state();
}

TEST(AllOrNothing, CertificateFirstAndReplacedIsOldOrNew) {
    struct Row {
        const char* what;
        Bytes old, now;
    };
    const Row rows[] = {
        {"first", {}, Der(430, 7)},
        {"replaced by a shorter one", Der(1200, 5), Der(430, 7)},
        {"replaced by a longer one", Der(430, 5), Der(2048, 7)},
    };
    for (const LayoutBase& base : LayoutBases()) {
        SCOPED_TRACE(base.name);
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            UkFid fid{};
            const kv::sim::TokenState image = WithContainers(base.image.state(), row.old, &fid);
            const Containers before = ListContainers(image);
            ASSERT_EQ(before.at("c0").ex, row.old);
            const std::optional<Objects> objects = ListObjects(image);
            EveryCut(
                image,
                [&](UkTokenContext* h) {
                    RZ771_WriteCert(h, &fid, row.now.data(), static_cast<DWORD>(row.now.size()));
                },
                [&](const kv::sim::TokenState& after, size_t) {
                    const Containers now = ListContainers(after);
                    ASSERT_EQ(now.size(), 2u);
                    EXPECT_EQ(now.at("c1"), before.at("c1"));
                    EXPECT_EQ(now.at("c0").record, before.at("c0").record);
                    EXPECT_EQ(now.at("c0").sign, before.at("c0").sign);
                    const Bytes& ex = now.at("c0").ex;
                    EXPECT_TRUE(ex == row.old || ex == row.now)
                        << "certificate of " << ex.size() << " bytes, neither old nor new";
                    EXPECT_EQ(ListObjects(after), objects) << "data objects changed";
                });
        }
    }
}

TEST(AllOrNothing, ContainerDeleteTakesItsCertificatesOrNothing) {
    for (const LayoutBase& base : LayoutBases()) {
        SCOPED_TRACE(base.name);
        UkFid fid{};
        const kv::sim::TokenState image = WithContainers(base.image.state(), Der(900, 8), &fid);
        const Containers before = ListContainers(image);
        EveryCut(
            image,
            [](UkTokenContext* h) {
                UkContainerRecord r{};
                UkContainerRecord recs[4];
                DWORD n = 4;
                RZ771_EnumContainer(h, recs, &n);
                for (DWORD i = 0; i < n; ++i)
                    if (std::string(recs[i].name) == "c0") r = recs[i];
                RZ771_DeleteContainer(h, &r);
            },
            [&](const kv::sim::TokenState& after, size_t) {
                const Containers now = ListContainers(after);
                EXPECT_EQ(now.at("c1"), before.at("c1"));
                if (now.count("c0") != 0) {
                    EXPECT_EQ(now.at("c0"), before.at("c0"));
                }
                // A container made next in the freed slot starts without certificates.
                FakeToken t(after);
                UkContainerRecord fresh = Named("c2");
                if (now.count("c0") == 0) {
                    ASSERT_EQ(RZ771_CreateContainer(t.handle(), &fresh), kOk);
                    EXPECT_EQ(ReadCert(t.handle(), fresh.exCertFid), Bytes());
                    EXPECT_EQ(ReadCert(t.handle(), fresh.signCertFid), Bytes());
                }
            });
    }
}

// ---- deleted bytes ----

// Whether `needle` occurs in any file the data objects or certificates use.
bool Anywhere(const FakeToken& t, const Bytes& needle) {
    for (const auto& [type, index] : std::vector<std::pair<uint8_t, uint8_t>>{
             {7, 0}, {7, 1}, {7, 2}, {7, 3}, {5, 8}, {5, 0}, {5, 1}}) {
        if (!t.hasFile(type, index)) continue;
        const Bytes f = t.file(type, index);
        if (std::search(f.begin(), f.end(), needle.begin(), needle.end()) != f.end()) return true;
    }
    return false;
}

TEST(AllOrNothing, DeletedValuesLeaveNoBytesBehind) {
    const Bytes secret = Pattern(600, 201);
    const Bytes probe(secret.begin() + 100, secret.begin() + 132);
    for (const LayoutBase& base : LayoutBases()) {
        if (base.type == 6) continue;
        SCOPED_TRACE(base.name);
        FakeToken t(base.image.state());
        UkTokenContext* h = t.handle();
        uint32_t at = 0;
        for (const auto& [label, v] : base.objects) at += static_cast<uint32_t>(v.size());
        const bool one = base.type == 1;  // record 7 holds "o1" only
        const std::string label = one ? "o1" : "secret";
        if (!one) {
            ASSERT_EQ(Create(h, label, 600, at, 1), kOk);
        }
        {
            UkDataObjDescriptor d = LookupForm(label, one ? "o1" : "");
            ASSERT_EQ(RZ771_WriteDataObj(h, &d, kValue, secret.data(), 600), kOk);
        }
        // Rewritten once (its old place is freed too), then deleted.
        const Bytes again = Pattern(600, 202);
        if (!one) {
            ASSERT_EQ(Write(h, label, again), kOk);
        }
        {
            UkDataObjDescriptor d = LookupForm(label, one ? "o1" : "");
            ASSERT_EQ(RZ771_DeleteDataObj(h, &d), kOk);
        }
        EXPECT_FALSE(Anywhere(t, probe)) << "deleted bytes still on the token";
        EXPECT_FALSE(Anywhere(t, Bytes(again.begin() + 100, again.begin() + 132)));
        // A public object of the same size, not written, reads as zeros (or nothing).
        ASSERT_EQ(Create(h, "public", 600, at), kOk);
        Bytes got;
        UkDataObjDescriptor d = LookupForm("public", one ? "public" : "");
        DWORD n = 0;
        ASSERT_EQ(RZ771_ReadDataObj(h, &d, kValue, nullptr, &n), kOk);
        got.assign(n, 0xEE);
        if (n != 0) {
            ASSERT_EQ(RZ771_ReadDataObj(h, &d, kValue, got.data(), &n), kOk);
        }
        got.resize(n);
        EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == 0; }));
    }
}

TEST(AllOrNothing, DeletedCertificatesLeaveNoBytesBehind) {
    FakeToken t(LayoutBases()[2].image.state());
    UkContainerRecord c = Named("c");
    ASSERT_EQ(RZ771_CreateContainer(t.handle(), &c), kOk);
    const Bytes a = Der(1500, 11), b = Der(600, 12);
    ASSERT_EQ(RZ771_WriteCert(t.handle(), &c.exCertFid, a.data(), 1500), kOk);
    ASSERT_EQ(RZ771_WriteCert(t.handle(), &c.exCertFid, b.data(), 600), kOk);
    EXPECT_EQ(ReadCert(t.handle(), c.exCertFid), b);
    ASSERT_EQ(RZ771_DeleteContainer(t.handle(), &c), kOk);
    const Bytes f = t.file(c.exCertFid.type, c.exCertFid.index);
    EXPECT_TRUE(std::all_of(f.begin(), f.end(), [](uint8_t x) { return x == 0; }));
}

}  // namespace
}  // namespace storetest
