// The layout decision (FileSystemType) from real image bytes, and the type
// kept per token.
#include "store_test_util.h"

namespace storetest {
namespace {

using Piece = ImageBuilder::Piece;

// Stores two objects, 5 and 6, each as a single piece, then puts the marker byte at 0x7800 of 07
// 00. A marker of 0 makes a Velkan token and 1 does not.
ImageBuilder TwoVelkanObjects(uint8_t marker) {
    ImageBuilder b;
    b.velkan({{5, 1, 0, Bytes(16, 0xA5)}, {6, 1, 0, Bytes(32, 0xB6)}});
    b.put(0x07, 0x00, 0x7800, {marker});
    return b;
}

// Pairs a trace name and an image factory with the expected FileSystemType; -1 means no layout
// fits. The lambdas capture nothing, so they convert to the function pointer.
struct Case {
    const char* name;
    ImageBuilder (*make)();
    int type;
};

const Case kCases[] = {
    {"fresh token", [] { return ImageBuilder(); }, 3},
    {"flag byte 1", [] { return ImageBuilder().layoutFlag(1); }, 1},
    {"Velkan entries, 0x7800 = 0", [] { return TwoVelkanObjects(0); }, 6},
    {"Velkan entries and flag 2",
     [] {
         // Velkan entries together with layout flag 2 give type 7 rather than 6.
         auto b = TwoVelkanObjects(0);
         b.layoutFlag(2);
         return b;
     },
     7},
    // 0x7800 = 1 is no Velkan token; header 01 .. 00 then fits no layout.
    {"Velkan entries, 0x7800 = 1", [] { return TwoVelkanObjects(1); }, -1},
    {"two first pieces of one object",
     [] {
         ImageBuilder b;
         // The same first piece twice is not a valid Velkan object, so the fresh-token type 3
         // applies.
         b.velkan({{5, 2, 0, Bytes(4, 1)}, {5, 2, 0, Bytes(4, 2)}});
         return b;
     },
     3},
    {"pieces out of order",
     [] {
         ImageBuilder b;
         b.velkan({{5, 2, 1, Bytes(4, 1)}, {5, 2, 0, Bytes(4, 2)}});
         return b;
     },
     3},
    {"object number 61",
     [] {
         ImageBuilder b;
         b.velkan({{61, 1, 0, Bytes(4, 1)}});
         return b;
     },
     3},
    {"07 03 and header 0x53",
     [] { return ImageBuilder().file(0x07, 0x03).put(0x07, 0x00, 0x7800, {0x53}); }, 4},
    {"07 01..07 03, header 0x11 .. 3",
     [] {
         return ImageBuilder()
             .file(0x07, 0x01)
             .file(0x07, 0x02)
             .file(0x07, 0x03)
             .put(0x07, 0x00, 0x7800, {0x11})
             .put(0x07, 0x00, 0x780A, {3});
     },
     5},
    // A stray 07 03 without the rest of a FAT area or of the layout with value
    // files leaves a directory of 76- or 74-byte entries what it is.
    {"stray 07 03, header 0x11 .. 3",
     [] {
         return ImageBuilder()
             .file(0x07, 0x03)
             .put(0x07, 0x00, 0x7800, {0x11})
             .put(0x07, 0x00, 0x780A, {3});
     },
     3},
    {"stray 07 03, 76-byte entries from slot 1",
     [] {
         ImageBuilder b;
         // The final true asks for a 76-byte entry and false for a 74-byte one. This entry is at
         // slot 1, with slot 0 empty.
         b.file(0x07, 0x03).dirEntry(1, {3, 0, 1, 0, 300, 1, "d1", ""}, true);
         return b;
     },
     3},
    {"stray 07 03, 74-byte entries of kind 1",
     [] {
         ImageBuilder b;
         b.file(0x07, 0x03).dirEntry(0, {1, 0, 1, 0, 5, 0, "a", ""}, false);
         return b;
     },
     2},
    {"07 03, header 0x53 .. 3",
     [] {
         return ImageBuilder()
             .file(0x07, 0x03)
             .put(0x07, 0x00, 0x7800, {0x53})
             .put(0x07, 0x00, 0x780A, {3});
     },
     4},
    {"FAT area whose slot 0 is free",
     [] {
         ImageBuilder b;
         // Only slot 2 of the FAT area is used, and the layout is still recognised as 5.
         b.fatArea().fatState(2, 1).dirEntry(2, {3, 0, 1, 0xFFFF, 0, 2, "two", ""}, true, 1);
         return b;
     },
     5},
    {"07 03, 74-byte entries of kind 2",
     [] {
         ImageBuilder b;
         b.file(0x07, 0x03)
             .dirEntry(0, {2, 0, 1, 0, 5, 0, "a", ""}, false)
             .dirEntry(1, {2, 0, 1, 0, 5, 1, "b", ""}, false);
         return b;
     },
     4},
    {"74-byte entries",
     [] { return ImageBuilder().put(0x07, 0x00, 0x7800, {1}).put(0x07, 0x00, 0x780A, {1}); }, 2},
    {"header 0xFF", [] { return ImageBuilder().put(0x07, 0x00, 0x7800, {0xFF}); }, 3},
    {"header 0x53", [] { return ImageBuilder().put(0x07, 0x00, 0x7800, {0x53}); }, 3},
    {"76-byte entries",
     [] { return ImageBuilder().put(0x07, 0x00, 0x7800, {1}).put(0x07, 0x00, 0x780A, {3}); }, 3},
    {"header 0x11 .. 2",
     [] { return ImageBuilder().put(0x07, 0x00, 0x7800, {0x11}).put(0x07, 0x00, 0x780A, {2}); },
     -1},
};

class Decision : public StoreTest {};

// Each case opens its own image. An enumeration with a null list makes the store decide the type,
// and a type of -1 must also fail the call with kMinusOne.
TEST_F(Decision, TableOfLayouts) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Open(c.make());
        DWORD n = 8;
        uint32_t rc = RZ771_EnumDataObj(h_, nullptr, &n);
        EXPECT_EQ(Type(), c.type);
        if (c.type == -1) {
            EXPECT_EQ(rc, kMinusOne);
        }
    }
}

// The decided type is traced by every data-object operation, not only by the first.
TEST_F(Decision, EachOperationTracesTheType) {
    Open(ImageBuilder());
    DWORD n = 0;
    RZ771_EnumDataObj(h_, nullptr, &n);
    Create(CreateForm("t", 1));
    Bytes v;
    Read("t", &v);
    Write("t", {1});
    Delete("t");
    for (const char* op : {"enum", "create", "read", "write", "delete"})
        EXPECT_TRUE(TraceHas(std::string(op) + " obj-file system type is 3\n")) << op;
}

// Under flag 1 the store must not send a select (A4) whose byte 2 is 07.
TEST_F(Decision, FlagOneDoesNotReadTheDataFile) {
    Open(ImageBuilder().layoutFlag(1));
    DWORD n = 0;
    RZ771_EnumDataObj(h_, nullptr, &n);
    for (const Bytes& c : tok_->commands())
        EXPECT_FALSE(c[1] == 0xA4 && c[2] == 0x07) << "selected 07 xx";
}

// An undecidable header fails every data-object call with kMinusOne, while container calls still
// work.
TEST_F(Decision, UnknownHeaderRefusesEveryDataObjectCallButNotContainers) {
    Open(ImageBuilder().put(0x07, 0x00, 0x7800, {0x11}).put(0x07, 0x00, 0x780A, {2}));
    UkDataObjDescriptor c = CreateForm("a", 10);
    EXPECT_EQ(RZ771_CreateDataObj(h_, &c), kMinusOne);
    EXPECT_EQ(Write("a", Bytes(4)), kMinusOne);
    Bytes v;
    EXPECT_EQ(Read("a", &v), kMinusOne);
    EXPECT_EQ(Delete("a"), kMinusOne);
    EXPECT_TRUE(TraceHas("---->fileSystemType unknow......\n"));
    DWORD n = 4;
    EXPECT_EQ(RZ771_EnumContainer(h_, nullptr, &n), kOk);
}

// Flag 2 with no Velkan objects falls back to type 3 and resets byte 10 of 05 09 to 0.
TEST_F(Decision, StaleVelkanFlagIsReset) {
    Open(ImageBuilder().layoutFlag(2));
    DWORD n = 0;
    ASSERT_EQ(RZ771_EnumDataObj(h_, nullptr, &n), kOk);
    EXPECT_EQ(Type(), 3);
    EXPECT_EQ(tok_->bytes(0x05, 0x09, 10, 1), Bytes{0});
}

TEST_F(Decision, TokenErrorLeavesTypeUndecided) {
    Open(ImageBuilder());
    int fails = 1;
    // The first select returns status 6581. fails then drops to 0, so every later command passes.
    tok_->fault = [&](const Bytes& a) -> std::optional<uint16_t> {
        if (a[1] == 0xA4 && fails > 0) {
            --fails;
            return 0x6581;
        }
        return std::nullopt;
    };
    DWORD n = 0;
    // The failing status comes back as 0x80000000 | 0x6581, and the type stays 0, meaning
    // undecided.
    EXPECT_EQ(RZ771_EnumDataObj(h_, nullptr, &n), 0x80006581u);
    EXPECT_EQ(Type(), 0);
    EXPECT_TRUE(TraceHas("---->getFileSystemType ERR......\n"));
    // Because nothing was cached, the next call decides again and gets 3.
    EXPECT_EQ(RZ771_EnumDataObj(h_, nullptr, &n), kOk);
    EXPECT_EQ(Type(), 3);
}

// Each handle keeps its own file_system_type, so a create on token a leaves b's count and type
// alone.
TEST_F(Decision, TwoTokensKeepTheirOwnLayouts) {
    ImageBuilder fat;
    fat.fatArea().fatState(0, 1).dirEntry(0, {3, 0, 1, 0xFFFF, 10, 0, "F", ""}, true, 1);
    FakeToken a(ImageBuilder().state());
    FakeToken b(fat.state());
    DWORD n = 0;
    ASSERT_EQ(RZ771_EnumDataObj(a.handle(), nullptr, &n), kOk);
    ASSERT_EQ(RZ771_EnumDataObj(b.handle(), nullptr, &n), kOk);
    EXPECT_EQ(a.handle()->file_system_type, 3);
    EXPECT_EQ(b.handle()->file_system_type, 5);
    UkDataObjDescriptor d = CreateForm("x", 40);
    EXPECT_EQ(RZ771_CreateDataObj(a.handle(), &d), kOk);
    EXPECT_EQ(RZ771_EnumDataObj(b.handle(), nullptr, &n), kOk);
    // b's single entry "F" is in slot 0 of its FAT area, so n is 1.
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(b.handle()->file_system_type, 5);
    // The create on a set presence byte 0 of a's directory.
    EXPECT_EQ(a.bytes(0x07, 0x00, 0x7800, 1), Bytes{1});
}

}  // namespace
}  // namespace storetest
