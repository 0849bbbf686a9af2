// The device choice and the application choice.
#include <gtest/gtest.h>

#include <string>

#include "common/ui/choice_models.h"

using namespace kv::ui;

namespace {
// Feeds characters one at a time through Insert, so the edit's own limit and character rules apply
// as they would to a user typing.
void Type(SecureEdit& e, const std::string& s) {
    for (char c : s) e.Insert(c);
}
}  // namespace

// Of ten entries the model keeps eight, and the first is selected until Select changes it. Index 8
// lies past the eight kept entries, so Accept returns nothing for it, for a cleared selection and
// for an empty list.
TEST(DeviceChoice, FirstSelectedAtMostEightAndOkWithoutSelectionCancels) {
    std::vector<DeviceEntry> ten;
    for (int i = 0; i < 10; ++i) ten.push_back({"L" + std::to_string(i), "S", ""});
    DeviceChoiceModel m(ten);
    EXPECT_EQ(m.Count(), 8u);
    EXPECT_EQ(m.Accept(), 0u);
    m.Select(7);
    EXPECT_EQ(m.Accept(), 7u);
    m.Select(8);
    EXPECT_FALSE(m.Accept());
    m.Select(std::nullopt);
    EXPECT_FALSE(m.Accept());

    DeviceChoiceModel empty({});
    EXPECT_FALSE(empty.Accept());
}

// Of 31 names, 30 are kept. The model starts on existing index 0 with the key hidden, and OK needs
// six PIN characters. An index past the kept names leaves the selection unchanged.
TEST(AppChoice, ListedApplication) {
    std::vector<std::string> names;
    for (int i = 0; i < 31; ++i) names.push_back("APP" + std::to_string(i));
    AppChoiceModel m(names);
    EXPECT_EQ(m.Count(), 30u);  // 31 offered as 30
    EXPECT_EQ(m.Name(29), "APP29");
    EXPECT_FALSE(m.IsNew());
    EXPECT_EQ(m.Index(), 0u);
    EXPECT_FALSE(m.KeyVisible());
    Type(m.Pin(), "12345");
    EXPECT_FALSE(m.OkEnabled());
    Type(m.Pin(), "6");
    EXPECT_TRUE(m.OkEnabled());
    m.SelectExisting(4);
    EXPECT_EQ(m.Index(), 4u);
    m.SelectExisting(30);  // not listed: ignored
    EXPECT_EQ(m.Index(), 4u);
}

// A typed name switches to a new application and shows the key field. OK then needs exactly 16 key
// characters, six PIN characters and a name of 1 to 32 characters. Going back to a listed
// application empties the key.
TEST(AppChoice, TypedNameNeedsExactKeyAndSwitchingBackEmptiesIt) {
    AppChoiceModel m({"ONE", "TWO"});
    Type(m.Pin(), "123456");
    m.TypeName("NEWAPP");
    EXPECT_TRUE(m.IsNew());
    EXPECT_TRUE(m.KeyVisible());
    EXPECT_FALSE(m.OkEnabled());
    Type(m.Key(), "0123456789abcde");  // 15 characters
    EXPECT_FALSE(m.OkEnabled());
    Type(m.Key(), "f");
    EXPECT_TRUE(m.OkEnabled());
    Type(m.Key(), "g");  // the edit takes no 17th
    EXPECT_EQ(m.Key().Size(), 16u);
    EXPECT_TRUE(m.OkEnabled());
    m.Pin().Backspace();
    EXPECT_FALSE(m.OkEnabled());  // five PIN characters
    m.Pin().Insert('6');

    m.SelectExisting(1);
    EXPECT_FALSE(m.IsNew());
    EXPECT_FALSE(m.KeyVisible());
    EXPECT_TRUE(m.Key().Empty());
    EXPECT_TRUE(m.OkEnabled());

    // Typing again shows an empty key; an empty or too long name keeps OK off.
    m.TypeName("");
    EXPECT_TRUE(m.Key().Empty());
    Type(m.Key(), "0123456789abcdef");
    EXPECT_FALSE(m.OkEnabled());
    m.TypeName(std::string(33, 'n'));
    Type(m.Key(), "0123456789abcdef");
    EXPECT_FALSE(m.OkEnabled());
    m.TypeName(std::string(32, 'n'));
    Type(m.Key(), "0123456789abcdef");
    EXPECT_TRUE(m.OkEnabled());
}

// With no list the model can only take a new application. SelectExisting(0) has nothing to select,
// so IsNew stays true.
TEST(AppChoice, EmptyListOnlyTakesANewApplication) {
    AppChoiceModel m({});
    EXPECT_TRUE(m.IsNew());
    EXPECT_TRUE(m.KeyVisible());
    Type(m.Pin(), "123456");
    Type(m.Key(), "0123456789abcdef");
    EXPECT_FALSE(m.OkEnabled());  // no name yet
    m.SelectExisting(0);          // nothing listed
    EXPECT_TRUE(m.IsNew());
}
