// No layout keeps two objects of one name: a create or a rename to a label
// and object id that an object already has is refused with 0x80006A89
// (layouts 6 and 7 name their objects by label alone), and the objects
// already there stay as they were.
#include <set>

#include "store_layouts.h"
#include "store_test_util.h"

namespace storetest {
namespace {

class Names : public StoreTest {
protected:
    void OpenImage(const kv::sim::TokenState& s) {
        tok_ = std::make_unique<FakeToken>(s);
        h_ = tok_->handle();
    }
    // The names the enumeration lists, each once: labels alone where the
    // layout keeps no object ids.
    void ExpectEachNameOnce(bool labelsOnly, const std::string& where) {
        uint32_t rc = kOk;
        std::vector<UkDataObjDescriptor> all = Enum(&rc);
        ASSERT_EQ(rc, kOk) << where;
        std::set<std::string> names;
        for (const auto& d : all) {
            std::string name(d.label, ::strnlen(d.label, 32));
            const bool ids = !labelsOnly && d.kind != 0 && d.kind != 4;
            if (ids)
                name += '\n' + std::string(reinterpret_cast<const char*>(d.objId + 1), d.objId[0]);
            EXPECT_TRUE(names.insert(name).second) << where << ": " << name << " listed twice";
        }
    }
};

TEST_F(Names, NoLayoutMakesASecondObjectOfOneName) {
    for (const LayoutImage& layout : LayoutImages()) {
        if (layout.type == 1) continue;  // one object only: a second create is refused as no room
        SCOPED_TRACE(layout.name);
        OpenImage(layout.state);
        const bool labelsOnly = layout.type >= 6;
        for (const auto& [label, value] : layout.objects)
            EXPECT_EQ(Create(CreateForm(label, 10)), kFileExists) << label;
        ASSERT_EQ(Create(CreateForm("fresh", 20)), kOk);
        EXPECT_EQ(Create(CreateForm("fresh", 20)), kFileExists);
        // Another object id is another name, where the layout keeps ids.
        EXPECT_EQ(Create(CreateForm("fresh", 20, 0, "i1")), labelsOnly ? kFileExists : kOk);
        if (!labelsOnly) {
            EXPECT_EQ(Create(CreateForm("fresh", 20, 0, "i1")), kFileExists);
        }
        // A rename may not take a name in use either.
        const std::string taken = layout.objects.front().first;
        EXPECT_EQ(Rename("fresh", taken), kFileExists);
        ASSERT_EQ(Rename("fresh", "renamed"), kOk);
        EXPECT_EQ(Create(CreateForm("renamed", 20)), kFileExists);
        ExpectEachNameOnce(labelsOnly, layout.name);
        for (const auto& [label, value] : layout.objects) {
            Bytes got;
            ASSERT_EQ(Read(label, &got), kOk) << label;
            EXPECT_EQ(got, value) << label;
        }
    }
}

}  // namespace
}  // namespace storetest
