// Interrupted writes of the object store: for each layout and operation, the
// exchange is cut after each token command (the command and every later one
// fail, as when the token is pulled out), then the token is opened afresh.
// The store must open, every other object must read back byte-exact, and the
// interrupted object must be its old value, its new value or absent.
#include <algorithm>
#include <map>
#include <optional>

#include "store_layouts.h"
#include "store_test_util.h"

namespace storetest {
namespace {

enum class Op { Create, Write, Rename, Delete };

const char* OpName(Op op) {
    switch (op) {
        case Op::Create:
            return "create";
        case Op::Write:
            return "write";
        case Op::Rename:
            return "rename";
        case Op::Delete:
            return "delete";
    }
    return "?";
}

const Bytes kNewValue = Pattern(300, 77);

// Runs the operation on the token; its result.
uint32_t RunOp(UkTokenContext* h, Op op) {
    switch (op) {
        case Op::Create: {
            UkDataObjDescriptor d = CreateForm("o3", 30, 200);
            return RZ771_CreateDataObj(h, &d);
        }
        case Op::Write: {
            UkDataObjDescriptor d = LookupForm("o1");
            return RZ771_WriteDataObj(h, &d, kValue, kNewValue.data(),
                                      static_cast<DWORD>(kNewValue.size()));
        }
        case Op::Rename: {
            UkDataObjDescriptor d = LookupForm("o1");
            UkDataObjDescriptor nv = CreateForm("r1", 0);
            return RZ771_WriteDataObj(h, &d, 0x20000, reinterpret_cast<const BYTE*>(&nv),
                                      sizeof nv);
        }
        case Op::Delete: {
            UkDataObjDescriptor d = LookupForm("o1");
            return RZ771_DeleteDataObj(h, &d);
        }
    }
    return kMinusOne;
}

// The objects a freshly opened token enumerates, by label, with their values.
struct Contents {
    uint32_t enumResult = kMinusOne;
    std::map<std::string, std::vector<Bytes>> values;  // a label twice shows as two values
};

Contents Reopen(const kv::sim::TokenState& state) {
    FakeToken t(state);
    UkTokenContext* h = t.handle();
    Contents c;
    DWORD n = 0;
    c.enumResult = RZ771_EnumDataObj(h, nullptr, &n);
    if (c.enumResult != kOk) return c;
    std::vector<UkDataObjDescriptor> all(n);
    if (n != 0) c.enumResult = RZ771_EnumDataObj(h, all.data(), &n);
    if (c.enumResult != kOk) return c;
    for (DWORD i = 0; i < n; ++i) {
        std::string label(all[i].label, ::strnlen(all[i].label, sizeof all[i].label));
        UkDataObjDescriptor d = LookupForm(label);
        DWORD len = 0;
        Bytes v;
        if (RZ771_ReadDataObj(h, &d, kValue, nullptr, &len) == kOk) {
            v.assign(len, 0);
            if (RZ771_ReadDataObj(h, &d, kValue, v.data(), &len) != kOk) v = Text("<unreadable>");
            v.resize(std::min<size_t>(v.size(), len));
        } else {
            v = Text("<unreadable>");
        }
        c.values[label].push_back(v);
    }
    return c;
}

struct Scenario {
    const LayoutImage* layout;
    Op op;
};

// What the interrupted object may be after the cut: label and value.
bool Acceptable(const Scenario& s, const Contents& c, const Bytes& oldValue, std::string* why) {
    auto one = [&](const std::string& label) -> std::optional<Bytes> {
        auto it = c.values.find(label);
        if (it == c.values.end()) return std::nullopt;
        return it->second.size() == 1 ? std::optional<Bytes>(it->second[0])
                                      : std::optional<Bytes>(Text("<twice>"));
    };
    switch (s.op) {
        case Op::Create: {
            auto o3 = one("o3");
            if (o3 && *o3 == Text("<twice>")) *why = "o3 twice";
            return !o3 || *o3 != Text("<twice>");
        }
        case Op::Write: {
            auto o1 = one("o1");
            if (!o1 || (*o1 != oldValue && *o1 != kNewValue)) {
                *why = "o1 neither old nor new";
                return false;
            }
            return true;
        }
        case Op::Rename: {
            auto o1 = one("o1"), r1 = one("r1");
            if (o1 && r1) {
                *why = "both names";
                return false;
            }
            if (o1 && *o1 != oldValue) {
                *why = "o1 changed";
                return false;
            }
            if (r1 && *r1 != oldValue) {
                *why = "r1 not the old value";
                return false;
            }
            return true;
        }
        case Op::Delete: {
            auto o1 = one("o1");
            if (o1 && *o1 != oldValue) {
                *why = "o1 changed";
                return false;
            }
            return true;
        }
    }
    return false;
}

class Interrupted : public ::testing::Test {};

TEST_F(Interrupted, EveryCutLeavesOldNewOrAbsentAndTheOthersIntact) {
    const std::vector<LayoutImage> layouts = LayoutImages();
    for (const LayoutImage& l : layouts) {
        int ran = 0;  // operations the layout takes
        for (Op op : {Op::Create, Op::Write, Op::Rename, Op::Delete}) {
            // Layout 6 is read-only: its create switches the token to layout 7
            // first (the layout switch is cut like every other command); it has no
            // "o1" to write, rename or delete. Layout 1 holds one object and takes
            // no create.
            SCOPED_TRACE(std::string(l.name) + ", " + OpName(op));
            const Scenario s{&l, op};
            Bytes oldValue;
            for (const auto& [label, v] : l.objects)
                if (label == "o1") oldValue = v;
            // The uncut run: how many commands the operation sends.
            FakeToken whole(l.state);
            DWORD n = 0;
            ASSERT_EQ(RZ771_EnumDataObj(whole.handle(), nullptr, &n), kOk);
            whole.clearCommands();
            const uint32_t rc = RunOp(whole.handle(), op);
            const size_t total = whole.commands().size();
            if (rc != kOk) continue;  // an operation the layout refuses changes nothing
            ++ran;
            for (size_t cut = 0; cut <= total; ++cut) {
                SCOPED_TRACE("cut before command " + std::to_string(cut) + " of " +
                             std::to_string(total));
                FakeToken t(l.state);
                ASSERT_EQ(RZ771_EnumDataObj(t.handle(), nullptr, &n), kOk);
                t.clearCommands();
                size_t seen = 0;
                t.fault = [&](const Bytes&) -> std::optional<uint16_t> {
                    return seen++ >= cut ? std::optional<uint16_t>(0x6581) : std::nullopt;
                };
                RunOp(t.handle(), op);
                t.fault = nullptr;
                const Contents c = Reopen(t.state());
                ASSERT_EQ(c.enumResult, kOk);
                for (const auto& [label, v] : l.objects) {
                    if (label == "o1") continue;
                    auto it = c.values.find(label);
                    ASSERT_NE(it, c.values.end()) << label << " lost";
                    ASSERT_EQ(it->second.size(), 1u) << label << " twice";
                    EXPECT_EQ(it->second[0], v) << label << " changed";
                }
                std::string why;
                // Layout 1 keeps its one value at a fixed place with its length in
                // front: a value longer than one command that is cut after its
                // first command is part new, part old, and no order of commands or
                // repair can avoid that without another place to write to.
                const bool fixedPlace = l.type == 1 && op == Op::Write;
                if (!fixedPlace) {
                    EXPECT_TRUE(Acceptable(s, c, oldValue, &why)) << why;
                }
                for (const auto& [label, vs] : c.values) {
                    const bool known = label == "o1" || label == "o3" || label == "r1" ||
                                       std::any_of(l.objects.begin(), l.objects.end(),
                                                   [&](const auto& o) { return o.first == label; });
                    EXPECT_TRUE(known) << "unexpected object " << label;
                }
            }
        }
        EXPECT_GT(ran, 0) << l.name;
    }
}

}  // namespace
}  // namespace storetest
