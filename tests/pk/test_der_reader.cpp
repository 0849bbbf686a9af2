// The DER reader under its limits: which length forms each limit takes, and
// that a refused read leaves the reader where it was.
#include <gtest/gtest.h>

#include <vector>

#include "common/pk/der_reader.h"

using kv::der::Element;
using kv::der::Limits;
using kv::der::Reader;

namespace {

// Appends `contents` filler bytes of 0xAB to a tag-and-length header so that the declared length
// matches the data. For example, {0x04, 0x05} with 5 gives 7 bytes whose contents end exactly at
// the end of the buffer.
std::vector<std::uint8_t> Element4(std::vector<std::uint8_t> header, std::size_t contents) {
    header.resize(header.size() + contents, 0xAB);
    return header;
}

}  // namespace

TEST(DerReader, LengthFormsUnderEachLimit) {
    // The four flags say whether ReadElement should accept the bytes under each entry of `limits`,
    // in the same order.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool any4, shortest4, two, shortOnly;
    };
    const Case cases[] = {
        {"short", Element4({0x04, 0x05}, 5), true, true, true, true},
        {"81 for 0x80", Element4({0x04, 0x81, 0x80}, 0x80), true, true, true, false},
        {"81 for 5 (not shortest)", Element4({0x04, 0x81, 0x05}, 5), true, false, true, false},
        {"82 with a zero byte", Element4({0x04, 0x82, 0x00, 0x90}, 0x90), true, false, true, false},
        {"82", Element4({0x04, 0x82, 0x01, 0x00}, 0x100), true, true, true, false},
        {"83", Element4({0x04, 0x83, 0x01, 0x00, 0x00}, 0x10000), true, true, false, false},
        {"85: five length bytes", Element4({0x04, 0x85, 0, 0, 0, 0, 5}, 5), false, false, false,
         false},
        {"indefinite", {0x30, 0x80, 0x00, 0x00}, false, false, false, false},
        {"past the end", {0x04, 0x03, 0x01, 0x02}, false, false, false, false},
        {"length bytes cut", {0x04, 0x82, 0x01}, false, false, false, false},
        {"tag only", {0x04}, false, false, false, false},
        {"multi-byte tag", {0x1F, 0x01, 0x00}, false, false, false, false},
    };
    // The table pins down what each entry admits. {4, true} refuses "81 for 5" and "82 with a zero
    // byte", so it also demands the shortest length form. {2, false} refuses the three length
    // bytes of 0x83 but takes 0x82. {0, false} takes only the one-byte short form. Indefinite
    // lengths and 0x1F multi-byte tags are refused under all four.
    const Limits limits[4] = {{4, false}, {4, true}, {2, false}, {0, false}};
    for (const Case& c : cases) {
        const bool want[4] = {c.any4, c.shortest4, c.two, c.shortOnly};
        for (int i = 0; i < 4; ++i) {
            Reader r(c.bytes.data(), c.bytes.size(), limits[i]);
            Element el;
            const bool ok = r.ReadElement(&el);
            EXPECT_EQ(ok, want[i]) << c.name << " under limits " << i;
            if (ok) {
                // On success the element must span the whole buffer: it starts at byte 0, `total`
                // covers every byte, the contents end at the buffer end, and the reader has
                // nothing left.
                EXPECT_EQ(el.start, c.bytes.data()) << c.name;
                EXPECT_EQ(el.total, c.bytes.size()) << c.name;
                EXPECT_EQ(el.value + el.len, c.bytes.data() + c.bytes.size()) << c.name;
                EXPECT_TRUE(r.empty()) << c.name;
            } else {
                // A refused read must leave the position untouched, so `left()` still reports the
                // full input.
                EXPECT_EQ(r.left(), c.bytes.size()) << c.name << ": a refused read moved";
            }
        }
    }
}

TEST(DerReader, ContentsAreBoundedByTheirElement) {
    // SEQUENCE { INTEGER 7 } then a second element outside it.
    const std::uint8_t der[] = {0x30, 0x03, 0x02, 0x01, 0x07, 0x04, 0x00};
    Reader r(der, sizeof der);
    Element seq, i, more;
    // Consumes the whole 5-byte SEQUENCE, leaving the OCTET STRING 04 00.
    ASSERT_TRUE(r.Expect(0x30, &seq));
    EXPECT_FALSE(r.Expect(0x30, &more));  // the next one is an OCTET STRING
    // Two bytes left shows that the failed Expect did not consume the OCTET STRING's tag or
    // length.
    EXPECT_EQ(r.left(), 2u);
    // The inner reader sees only the 3 content bytes of the SEQUENCE, under the same limits as the
    // outer one.
    Reader in(seq, r.limits());
    ASSERT_TRUE(in.Expect(0x02, &i));
    EXPECT_EQ(i.len, 1u);
    EXPECT_EQ(i.value[0], 7);
    EXPECT_TRUE(in.empty());
    // The bytes after the INTEGER belong to the outer buffer, so the inner reader must refuse to
    // read past its element.
    EXPECT_FALSE(in.ReadElement(&more));
    ASSERT_TRUE(r.ReadElement(&more));
    EXPECT_EQ(more.len, 0u);
    EXPECT_TRUE(r.empty());
}
