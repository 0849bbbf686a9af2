// Report lengths from report descriptors, as the system's HID parser gives them.
#include <gtest/gtest.h>

#include "fake_sysfs.h"
#include "platform/device/hid_descriptor.h"

namespace dev = kv::plat::dev;
using Bytes = std::vector<uint8_t>;

TEST(HidDescriptor, ReportLengthsOfRealLookingDescriptors) {
    struct Case {
        const char* name;
        Bytes desc;
        uint16_t in, out, feature;
    } cases[] = {
        {"token", kv_test::TokenHidDescriptor(), 65, 65, 512},
        {"keyboard", kv_test::KeyboardDescriptor(), 9, 2, 0},
        // Numbered reports: the longest of each type plus the id byte.
        {"numbered",
         {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08,
          0x85, 0x01, 0x95, 0x3F, 0x09, 0x01, 0xB1, 0x02,        // id 1: 63-byte feature
          0x85, 0x02, 0x96, 0xFF, 0x00, 0x09, 0x01, 0xB1, 0x02,  // id 2: 255-byte feature
          0x85, 0x03, 0x95, 0x07, 0x09, 0x01, 0x81, 0x02,        // id 3: 7-byte input
          0xC0},
         8,
         0,
         256},
        // Fields of one report add up; bits round up to whole bytes.
        {"bits",
         {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x01, 0x95,
          0x03, 0xB1, 0x02, 0x75, 0x08, 0x95, 0x02, 0xB1, 0x02, 0xC0},
         0,
         0,
         4},
        // Push and pop restore the report size and count.
        {"push-pop",
         {0x75, 0x08, 0x95, 0x10, 0xA4, 0x75, 0x10, 0x95, 0x02, 0x81, 0x02, 0xB4, 0xB1, 0x02},
         5,
         0,
         17},
        // A four-byte count item and a long item that carries no report field.
        {"wide-items",
         {0x75, 0x08, 0x97, 0x00, 0x02, 0x00, 0x00, 0xFE, 0x02, 0x10, 0xAA, 0xBB, 0xB1, 0x02},
         0,
         0,
         513},
        {"empty", {}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        dev::HidCaps caps;
        ASSERT_TRUE(dev::real::ParseReportDescriptor(c.desc.data(), c.desc.size(), &caps))
            << c.name;
        EXPECT_EQ(caps.input_len, c.in) << c.name;
        EXPECT_EQ(caps.output_len, c.out) << c.name;
        EXPECT_EQ(caps.feature_len, c.feature) << c.name;
    }
}

TEST(HidDescriptor, MalformedDescriptorsAreRefused) {
    std::vector<Bytes> bad = {
        {0x75},                    // item data missing
        {0x96, 0xFF},              // two-byte item cut short
        {0xFE, 0x05, 0x10, 0x00},  // long item longer than the rest
        {0xB4},                    // pop without push
    };
    Bytes deep;
    for (int i = 0; i < 17; ++i) deep.push_back(0xA4);
    bad.push_back(deep);
    for (const Bytes& b : bad) {
        dev::HidCaps caps;
        EXPECT_FALSE(dev::real::ParseReportDescriptor(b.data(), b.size(), &caps)) << b.size();
    }
    // Sizes far beyond a report are capped, not wrapped around.
    Bytes huge = {0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0xB1, 0x02};
    dev::HidCaps caps;
    ASSERT_TRUE(dev::real::ParseReportDescriptor(huge.data(), huge.size(), &caps));
    EXPECT_EQ(caps.feature_len, 0xFFFF);
}
