// The udev rule file gives the token's hidraw and SCSI generic nodes, and
// only those, to the token group, and has root make the token's DeviceMutex
// files at each node's arrival.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "build_dir.h"
#include "platform/files.h"

TEST(UdevRule, GivesTheTokenNodesToTheGroup) {
    std::string text;
    ASSERT_TRUE(
        kv::plat::ReadWholeFile(kv_test::SourceDir() + "/packaging/udev/70-kvtoken.rules", text));
    std::vector<std::string> rules;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        std::string line =
            text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        pos = eol == std::string::npos ? text.size() : eol + 1;
        if (line.empty() || line[0] == '#') continue;
        rules.push_back(line);
    }
    ASSERT_EQ(rules.size(), 2u);
    const char* subsystems[] = {"SUBSYSTEM==\"hidraw\"", "SUBSYSTEM==\"scsi_generic\""};
    for (size_t i = 0; i < rules.size(); ++i) {
        const std::string& r = rules[i];
        EXPECT_NE(r.find(subsystems[i]), std::string::npos) << r;
        // Matched on the USB device above the node, in sysfs's lower-case form.
        EXPECT_NE(r.find("ATTRS{idVendor}==\"347a\""), std::string::npos) << r;
        EXPECT_NE(r.find("ATTRS{idProduct}==\"1007\""), std::string::npos) << r;
        EXPECT_NE(r.find("GROUP=\"kvtoken\""), std::string::npos) << r;
        EXPECT_NE(r.find("MODE=\"0660\""), std::string::npos) << r;
        EXPECT_EQ(r.find("0666"), std::string::npos) << r;
        EXPECT_NE(r.find("RUN+=\"/opt/KALVIO/UKey/Tovren_Brenvo_SRV --make-locks\""),
                  std::string::npos)
            << r;
    }
}
