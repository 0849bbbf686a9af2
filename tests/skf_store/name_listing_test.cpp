// The extended-name reader, the listing entries and the certificate header
// check, without a token.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "store/listing.h"
#include "store/one_app_name.h"

namespace {

using Bytes = std::string;  // names hold NULs

Bytes Ext(const Bytes& label, const Bytes& id, const Bytes& tail) {
    Bytes b = label;
    b.push_back('\0');
    if (!id.empty()) b.push_back(static_cast<char>(id.size()));
    b += id;
    b.push_back('\0');
    b += std::string("OneApp", 7);
    b += tail;
    return b;
}
const Bytes kDigits10 = std::string(
    "1\0"
    "0\0",
    4);

struct NameCase {
    const char* what;
    Bytes name;
    bool extended;
    Bytes id;  // without its length byte
    int first, second;
};

TEST(OneAppName, ReadsTheLayoutAndRefusesEveryBrokenForm) {
    std::string id31(31, 'x');
    Bytes nonPrintable = Ext("C1", "ab\x01", kDigits10);
    Bytes wrongLength = Ext("C1", "abc", kDigits10);
    wrongLength[3] = 5;  // length byte says 5, three characters follow
    Bytes badMarker = Ext("C1", "abc", kDigits10);
    badMarker[8] = 'o';
    const std::vector<NameCase> cases = {
        {"full name",
         Ext("C1", "abc",
             std::string("0\0"
                         "0\0",
                         4)),
         true, "abc", 0, 0},
        {"empty id", Ext("D", "", kDigits10), true, "", 1, 0},
        {"30-char id", Ext("K", std::string(30, 'k'), kDigits10), true, std::string(30, 'k'), 1, 0},
        {"31-char id is plain", Ext("C1", id31, kDigits10), false, "", -1, -1},
        {"non-printable id is plain", nonPrintable, false, "", -1, -1},
        {"length byte mismatch", wrongLength, false, "", -1, -1},
        {"marker misspelt", badMarker, false, "", -1, -1},
        {"plain label", Bytes("Plain\0\0\0", 8), false, "", -1, -1},
        {"rename numbers",
         Ext("New", "xyz",
             std::string("2\0"
                         "9\0",
                         4)),
         true, "xyz", 2, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes buf = c.name;
        skf::OneAppName n = skf::ReadOneAppName(buf.data(), buf.size());
        EXPECT_EQ(n.extended, c.extended);
        BYTE first = 0xEE, second = 0xEE;
        // The classic entry reads from a NUL-terminated buffer; pad it.
        Bytes padded = buf + std::string(48, '\0');
        const BYTE* id = skf::ParseOneAppName(padded.data(), &first, &second);
        if (c.extended) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(second, c.second);
            if (c.id.empty()) {
                EXPECT_EQ(id, nullptr);
            } else {
                ASSERT_NE(id, nullptr);
                EXPECT_EQ(id[0], c.id.size());
                EXPECT_EQ(Bytes(reinterpret_cast<const char*>(id + 1), id[0]), c.id);
            }
        } else {
            EXPECT_EQ(id, nullptr);
            EXPECT_EQ(first, 0xEE) << "numbers untouched";
            EXPECT_EQ(second, 0xEE);
        }
    }
}

TEST(OneAppName, NeverReadsPastTheGivenBytes) {
    // Every prefix of a full name, copied into a buffer of exactly that size
    // (AddressSanitizer reports a read past it).
    Bytes full = Ext("C1", "abc", kDigits10);
    for (std::size_t len = 0; len <= full.size(); ++len) {
        std::vector<char> exact(full.begin(), full.begin() + len);
        skf::OneAppName n = skf::ReadOneAppName(exact.data(), exact.size());
        EXPECT_EQ(n.extended, len >= full.size() - 4) << len;
        skf::ReadOneAppRename(exact.data(), exact.size());
    }
    // A plain label with its NUL at the end of its buffer.
    std::vector<char> plain = {'L', 'a', 'b', '\0'};
    EXPECT_FALSE(skf::ReadOneAppName(plain.data(), plain.size()).extended);
}

TEST(OneAppName, CallersNamesAreNotReadBeyondTheirPage) {
    // A plain label whose NUL is the last byte before an unreadable page.
    const long page = sysconf(_SC_PAGESIZE);
    void* mem = mmap(nullptr, std::size_t(page) * 2, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    char* base = static_cast<char*>(mem);
    ASSERT_EQ(mprotect(base + page, std::size_t(page), PROT_NONE), 0);
    char* name = base + page - 4;
    std::memcpy(name, "Lab", 4);
    EXPECT_FALSE(skf::ReadOneAppName(name).extended);
    EXPECT_EQ(skf::ParseOneAppName(name, nullptr, nullptr), nullptr);
    EXPECT_FALSE(skf::ReadOneAppRename(name).present);
    // An extended name that ends exactly at the page end is still read.
    Bytes full = Ext("C1", "abc", kDigits10);
    char* ext = base + page - full.size();
    std::memcpy(ext, full.data(), full.size());
    BYTE first = 9, second = 9;
    const BYTE* id = skf::ParseOneAppName(ext, &first, &second);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id[0], 3);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    munmap(mem, std::size_t(page) * 2);

    // Extended names whose NUL falls at every place near the end of a page
    // followed by a readable one: the name is read whole (a caller's buffer
    // on the stack lands anywhere in its page).
    mem = mmap(nullptr, std::size_t(page) * 3, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
               -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    base = static_cast<char*>(mem);
    ASSERT_EQ(mprotect(base + 2 * page, std::size_t(page), PROT_NONE), 0);
    const Bytes rename = Ext("F1", "abc", "") + Ext("F2", "xyz", "");
    for (std::size_t before = 1; before <= rename.size() + 1; ++before) {
        SCOPED_TRACE(before);
        char* at = base + page - before;
        std::memcpy(at, full.data(), full.size());
        first = second = 9;
        id = skf::ParseOneAppName(at, &first, &second);
        ASSERT_NE(id, nullptr);
        EXPECT_EQ(id[0], 3);
        EXPECT_EQ(first, 1);
        EXPECT_TRUE(skf::ReadOneAppName(at).extended);
        std::memcpy(at, rename.data(), rename.size());
        const skf::OneAppRename r = skf::ReadOneAppRename(at);
        EXPECT_TRUE(r.present);
        ASSERT_NE(r.newObjId, nullptr);
        EXPECT_EQ(r.newObjId[0], 3);
    }
    // One whose marker runs on into the unreadable page is read up to it
    // only, and is no extended name.
    const std::size_t upToMarker = full.find("OneApp") + 3;
    char* cut = base + 2 * page - upToMarker;
    std::memcpy(cut, full.data(), upToMarker);
    EXPECT_EQ(skf::ParseOneAppName(cut, nullptr, nullptr), nullptr);
    munmap(mem, std::size_t(page) * 3);

    // A heap name of exactly its own length (the sanitizer builds check it).
    std::unique_ptr<char[]> heap(new char[6]);
    std::memcpy(heap.get(), "Plain", 6);
    EXPECT_FALSE(skf::ReadOneAppName(heap.get()).extended);
}

TEST(OneAppName, RecognisesTheFileRenameForm) {
    Bytes first = Ext("D", "id", "");
    Bytes both = first + Ext("E", "e1", "");
    skf::OneAppRename r = skf::ReadOneAppRename(both.data(), both.size());
    ASSERT_TRUE(r.present);
    EXPECT_STREQ(r.newLabel, "E");
    ASSERT_NE(r.newObjId, nullptr);
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(r.newObjId), 3), Bytes("\x02"
                                                                         "e1"));

    Bytes idOnly = first + Ext("", "e1", "");
    r = skf::ReadOneAppRename(idOnly.data(), idOnly.size());
    ASSERT_TRUE(r.present);
    EXPECT_EQ(r.newLabel, nullptr);
    EXPECT_NE(r.newObjId, nullptr);

    // An ordinary extended name with numbers is no rename.
    Bytes ordinary = Ext("D", "id", kDigits10);
    EXPECT_FALSE(skf::ReadOneAppRename(ordinary.data(), ordinary.size()).present);
    // A new label longer than 32 characters is no rename.
    Bytes longLabel = first + Ext(std::string(33, 'n'), "", "");
    r = skf::ReadOneAppRename(longLabel.data(), longLabel.size());
    EXPECT_FALSE(r.present);
    EXPECT_TRUE(r.labelTooLong);
    EXPECT_FALSE(skf::ReadOneAppRename(ordinary.data(), ordinary.size()).labelTooLong);
}

TEST(OneAppName, ObjectIdsCompareWithTheirLengthByte) {
    const BYTE abc[] = {3, 'a', 'b', 'c'};
    const BYTE abd[] = {3, 'a', 'b', 'd'};
    const BYTE ab[] = {2, 'a', 'b'};
    const BYTE empty[] = {0};
    EXPECT_TRUE(skf::SameObjectId(abc, abc));
    EXPECT_FALSE(skf::SameObjectId(abc, abd));
    EXPECT_FALSE(skf::SameObjectId(abc, ab));
    EXPECT_TRUE(skf::SameObjectId(nullptr, empty));
    EXPECT_FALSE(skf::SameObjectId(nullptr, ab));
}

TEST(Listing, ContainerAndFileEntriesInBothForms) {
    UkContainerRecord rec{};
    rec.index = 1;
    std::strcpy(rec.name, "K");
    rec.objIdLen = 1;
    rec.objId[0] = 'K';
    EXPECT_EQ(skf::ContainerListEntry(rec, false), "K");
    EXPECT_EQ(skf::ContainerListEntry(rec, true), Bytes("K@\x01K@OneApp@1"));
    rec.objIdLen = 0;
    EXPECT_EQ(skf::ContainerListEntry(rec, true), "K@@OneApp@1");

    UkDataObjDescriptor d{};
    std::strcpy(d.label, "D");
    d.objId[0] = 2;
    d.objId[1] = 'i';
    d.objId[2] = 'd';
    d.isPrivate = 1;
    EXPECT_EQ(skf::FileListEntry(d, false), "D");
    EXPECT_EQ(skf::FileListEntry(d, true), Bytes("D@\x02id@OneApp@1@0"));

    // A name that fills its field without a NUL stays within the field.
    std::memset(rec.name, 'N', sizeof(rec.name));
    EXPECT_EQ(skf::ContainerLabel(rec).size(), 128u);
}

TEST(Listing, CertificateHeaderRules) {
    auto cert = [](std::vector<BYTE> head, std::size_t total) {
        head.resize(total, 0x11);
        return head;
    };
    struct Case {
        const char* what;
        std::vector<BYTE> der;
        std::uint32_t len;
        bool ok;
    };
    auto c788 = cert({0x30, 0x82, 0x03, 0x10}, 788);
    auto c2048 = cert({0x30, 0x82, 0x07, 0xFC}, 2048);
    auto c2049 = cert({0x30, 0x82, 0x07, 0xFD}, 2049);
    auto cSet = cert({0x31, 0x82, 0x03, 0x10}, 788);
    auto cShort = cert({0x30, 0x05}, 7);
    auto c81 = cert({0x30, 0x81, 0x90}, 0x93);
    const std::vector<Case> cases = {
        {"788 of 788", c788, 788, true},
        {"787 given", c788, 787, false},
        {"789 given", cert({0x30, 0x82, 0x03, 0x10}, 789), 789, false},
        {"2048 bytes", c2048, 2048, true},
        {"2049 bytes", c2049, 2049, false},
        {"SET tag", cSet, 788, false},
        {"short form", cShort, 7, true},
        {"0x81 form", c81, 0x93, true},
        {"header cut", c788, 3, false},
        {"two bytes of long form", c788, 2, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(skf::CertAcceptable(c.der.data(), c.len), c.ok) << c.what;
    }
}

}  // namespace
