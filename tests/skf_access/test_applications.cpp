// Applications created, listed, opened, closed and deleted on tokens of both
// modes, with their limits.
#include <algorithm>
#include <cstring>
#include <string>

#include "skf_fixture.h"

namespace skftest {
namespace {

// Helpers that create applications with a fixed SO PIN, read the full name list, and reach the
// bytes at 0x0B00 of file 05 09 through raw commands sent with SKF_Transmit.
class AppTest : public TokenFixture {
protected:
    // Name and PINs are copied into writable strings because SKF_CreateApplication takes non-const
    // ones. The new handle goes back through app when asked for; otherwise it is closed at once,
    // so no application handle is left open.
    ULONG Create(DEVHANDLE dev, const std::string& name, HAPPLICATION* app = nullptr,
                 DWORD adminTries = 6, DWORD userTries = 6, std::string user = "11223344") {
        std::string n = name, so = "99887766";
        HAPPLICATION h = nullptr;
        ULONG rc = skf().SKF_CreateApplication(dev, n.data(), so.data(), adminTries, user.data(),
                                               userTries, 0, &h);
        if (app != nullptr)
            *app = h;
        else if (h != nullptr)
            skf().SKF_CloseApplication(h);
        return rc;
    }
    // Uses two calls: the first, with a null buffer, gets the size, and the second fills a buffer
    // prefilled with 0x55 so that unwritten bytes would show, after which the buffer is cut to the
    // size reported.
    std::string List(DEVHANDLE dev) {
        ULONG size = 0;
        EXPECT_EQ(skf().SKF_EnumApplication(dev, nullptr, &size), SAR_OK);
        std::string out(size, '\x55');
        EXPECT_EQ(skf().SKF_EnumApplication(dev, out.data(), &size), SAR_OK);
        out.resize(size);
        return out;
    }
    // Writes 16 bytes at 0x0B00 of file 05 09 as other software does, and reads them back.
    void WriteShared(DEVHANDLE dev, const uint8_t bytes[16]) {
        BYTE select[] = {0xB0, 0xA4, 0x05, 0x09, 0x00};
        BYTE out[64];
        ULONG n = sizeof out;
        ASSERT_EQ(skf().SKF_Transmit(dev, select, sizeof select, out, &n), SAR_OK);
        // A 5-byte header is followed by the 16 data bytes; an ASSERT failure here ends only this
        // helper, and the calling test goes on.
        BYTE write[5 + 16] = {0xB0, 0x33, 0x0B, 0x00, 0x10};
        std::memcpy(write + 5, bytes, 16);
        n = sizeof out;
        ASSERT_EQ(skf().SKF_Transmit(dev, write, sizeof write, out, &n), SAR_OK);
    }
    std::string ReadShared(DEVHANDLE dev) {
        BYTE select[] = {0xB0, 0xA4, 0x05, 0x09, 0x00};
        BYTE out[64];
        ULONG n = sizeof out;
        EXPECT_EQ(skf().SKF_Transmit(dev, select, sizeof select, out, &n), SAR_OK);
        BYTE read[] = {0xB0, 0x36, 0x0B, 0x00, 0x10};
        n = sizeof out;
        EXPECT_EQ(skf().SKF_Transmit(dev, read, sizeof read, out, &n), SAR_OK);
        return std::string(reinterpret_cast<char*>(out), n);
    }
};

TEST_F(AppTest, MultiApplicationLifeAndLimits) {
    ASSERT_NO_FATAL_FAILURE(Start({{"APPMULTI", Mode::Multi}}));
    DEVHANDLE dev = Connect("APPMULTI");
    // An empty list is only the closing pair of NULs.
    EXPECT_EQ(List(dev), std::string("\0\0", 2));
    EXPECT_EQ(Create(dev, "A"), SAR_FAIL);  // no device authentication yet
    ASSERT_EQ(Authenticate(dev, FactoryKey()), SAR_OK);
    // 33 characters are too long while the 32 below are accepted; an empty name is rejected too.
    EXPECT_EQ(Create(dev, std::string(33, 'n')), SAR_NAMELENERR);
    EXPECT_EQ(Create(dev, ""), SAR_NAMELENERR);
    HAPPLICATION a = nullptr;
    ASSERT_EQ(Create(dev, "A", &a), SAR_OK);
    ASSERT_EQ(Create(dev, "BB"), SAR_OK);
    EXPECT_EQ(List(dev), std::string("A\0BB\0\0", 6));
    // "A\0BB\0\0" needs 6 bytes, so a size of 5 is refused and the call writes back the 6 it
    // needs.
    ULONG size = 5;
    char small[8];
    EXPECT_EQ(skf().SKF_EnumApplication(dev, small, &size), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(Create(dev, "A"), SAR_APPLICATION_EXISTS);
    const std::string full(32, 'x');
    ASSERT_EQ(Create(dev, full), SAR_OK);
    ASSERT_EQ(Create(dev, "a"), SAR_OK);  // names are compared with case
    // With A, BB, the 32-character name and a in place, a fifth application is refused.
    EXPECT_EQ(Create(dev, "E"), SAR_REACH_MAX_CONTAINER_COUNT);
    EXPECT_EQ(List(dev), std::string("A\0BB\0", 5) + full + std::string("\0a\0\0", 4));

    HAPPLICATION open = nullptr;
    EXPECT_EQ(skf().SKF_OpenApplication(dev, const_cast<LPSTR>("C"), &open),
              SAR_APPLICATION_NOT_EXISTS);
    std::string longName(40, 'x');
    // A 40-character name gives SAR_FAIL on open, whereas creating with an over-long name gives
    // SAR_NAMELENERR.
    EXPECT_EQ(skf().SKF_OpenApplication(dev, longName.data(), &open), SAR_FAIL);
    std::string fullCopy = full;
    ASSERT_EQ(skf().SKF_OpenApplication(dev, fullCopy.data(), &open), SAR_OK);
    EXPECT_EQ(skf().SKF_CloseApplication(open), SAR_OK);
    EXPECT_EQ(skf().SKF_CloseApplication(open), SAR_INVALIDHANDLEERR);  // closed
    EXPECT_EQ(skf().SKF_CloseApplication(dev), SAR_INVALIDHANDLEERR);   // wrong kind

    // Deleting needs a device authentication of its own handle too.
    DEVHANDLE other = Connect("APPMULTI");
    // other is connected but not authenticated; dev's authentication does not carry over to it.
    EXPECT_EQ(skf().SKF_DeleteApplication(other, const_cast<LPSTR>("BB")), SAR_FAIL);
    ASSERT_EQ(skf().SKF_DeleteApplication(dev, const_cast<LPSTR>("BB")), SAR_OK);
    EXPECT_EQ(skf().SKF_DeleteApplication(dev, const_cast<LPSTR>("BB")),
              SAR_APPLICATION_NOT_EXISTS);
    EXPECT_EQ(List(dev), std::string("A\0", 2) + full + std::string("\0a\0\0", 4));
    // The freed slot is taken by the next application, which starts afresh.
    HAPPLICATION e = nullptr;
    // The checks below read userTries 0x105 back as 5, its low byte, and adminTries 0 as 6.
    ASSERT_EQ(Create(dev, "E", &e, 0, 0x105), SAR_OK);
    ULONG max = 0, remain = 0;
    BOOL def = 0;
    ASSERT_EQ(skf().SKF_GetPINInfo(e, 1, &max, &remain, &def), SAR_OK);
    EXPECT_EQ(max, 5u);
    EXPECT_EQ(def, 1);
    ASSERT_EQ(skf().SKF_GetPINInfo(e, 0, &max, &remain, &def), SAR_OK);
    EXPECT_EQ(max, 6u);
    // E takes the slot BB left, so it lists second, not last.
    EXPECT_EQ(List(dev), std::string("A\0E\0", 4) + full + std::string("\0a\0\0", 4));
    // A handle made before the deletion of another application still works.
    std::string pin = "11223344";
    ULONG retry = 0;
    // a was opened before BB was deleted.
    EXPECT_EQ(skf().SKF_VerifyPIN(a, 1, pin.data(), &retry), SAR_OK);
    // Closing the device handle ends its application handles.
    skf().SKF_DisConnectDev(dev);
    // Erased from open_ so that TearDown does not disconnect the handle a second time.
    open_.erase(std::find(open_.begin(), open_.end(), dev));
    EXPECT_EQ(skf().SKF_VerifyPIN(a, 1, pin.data(), &retry), SAR_INVALIDHANDLEERR);
}

TEST_F(AppTest, SharedAreaBytesOfOtherSoftwareSurvive) {
    ASSERT_NO_FATAL_FAILURE(Start({{"APPSHARE", Mode::Multi}}));
    DEVHANDLE dev = Connect("APPSHARE");
    ASSERT_EQ(Authenticate(dev, FactoryKey()), SAR_OK);
    ASSERT_EQ(Create(dev, "First"), SAR_OK);
    const uint8_t foreign[16] = {'o', 't', 'h', 'e', 'r', ' ', 's', 'o',
                                 'f', 't', 'w', 'a', 'r', 'e', '!', '!'};
    WriteShared(dev, foreign);
    // The second application's record covers the shared area.
    const std::string name = "Second-application-long-name";
    HAPPLICATION second = nullptr;
    ASSERT_EQ(Create(dev, name, &second), SAR_OK);
    EXPECT_EQ(ReadShared(dev), std::string(reinterpret_cast<const char*>(foreign), 16));
    // Names are separated by one NUL, and the list ends with two.
    EXPECT_EQ(List(dev), "First" + std::string(1, '\0') + name + std::string(2, '\0'));
    std::string pin = "11223344";
    ULONG retry = 0;
    EXPECT_EQ(skf().SKF_VerifyPIN(second, 1, pin.data(), &retry), SAR_OK);
    EXPECT_EQ(ReadShared(dev), std::string(reinterpret_cast<const char*>(foreign), 16));
    // Other software writes again: the application still reads its own bytes.
    const uint8_t again[16] = {'s', 'e', 'c', 'o', 'n', 'd', ' ', 'w',
                               'r', 'i', 't', 'e', '.', '.', '.', '.'};
    WriteShared(dev, again);
    EXPECT_EQ(List(dev), "First" + std::string(1, '\0') + name + std::string(2, '\0'));
    // After the second foreign write, the list and the PIN check are unchanged.
    EXPECT_EQ(skf().SKF_VerifyPIN(second, 1, pin.data(), &retry), SAR_OK);
}

TEST_F(AppTest, OneApplicationToken) {
    ASSERT_NO_FATAL_FAILURE(Start({{"APPONE", Mode::One}}));
    DEVHANDLE dev = Connect("APPONE");
    // The 16-character name plus its NUL and the closing NUL need 18 bytes, so 17 is refused; the
    // refusal sets size to 18, which the next call uses as is.
    ULONG size = 17;
    char list[32];
    EXPECT_EQ(skf().SKF_EnumApplication(dev, list, &size), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 18u);
    ASSERT_EQ(skf().SKF_EnumApplication(dev, list, &size), SAR_OK);
    EXPECT_EQ(std::string(list, size), std::string("REVA-Zuzivezudiz\0\0", 18));

    HAPPLICATION app = nullptr;
    EXPECT_EQ(skf().SKF_OpenApplication(dev, const_cast<LPSTR>("Other"), &app),
              SAR_APPLICATION_NOT_EXISTS);
    // The lowercase form opens the application here, while on the multi-application token "a" and
    // "A" are distinct.
    ASSERT_EQ(skf().SKF_OpenApplication(dev, const_cast<LPSTR>("reva-zuzivezudiz"), &app), SAR_OK);

    // Creating gives a handle under any valid name without touching the token.
    ASSERT_EQ(Authenticate(dev, FactoryKey()), SAR_OK);
    HAPPLICATION made = nullptr;
    ASSERT_EQ(Create(dev, "Anything", &made), SAR_OK);
    EXPECT_NE(made, nullptr);
    // The list is unchanged, so the create call left the token's names alone.
    EXPECT_EQ(List(dev), std::string("REVA-Zuzivezudiz\0\0", 18));
    // The PIN given at creation was never checked by the token, so it is not
    // cached, even when it happens to be right.
    ASSERT_EQ(Authenticate(dev, FactoryKey()), SAR_OK);
    ASSERT_EQ(Create(dev, "REVA-Zuzivezudiz", &made, 6, 6, FactoryUserPin()), SAR_OK);
    HAPPLICATION again = nullptr;
    ASSERT_EQ(skf().SKF_OpenApplication(dev, const_cast<LPSTR>("REVA-Zuzivezudiz"), &again),
              SAR_OK);
    std::string wrong = "000000";
    // retry starts as SKF_VERIFY_WITH_CACHED_PIN, and the wrong PIN still gives SAR_PIN_INCORRECT,
    // so no cached PIN took its place.
    ULONG retry = SKF_VERIFY_WITH_CACHED_PIN;
    EXPECT_EQ(skf().SKF_VerifyPIN(again, 1, wrong.data(), &retry), SAR_PIN_INCORRECT);
}

TEST_F(AppTest, OneApplicationWipe) {
    ASSERT_NO_FATAL_FAILURE(Start({{"APPWIPE", Mode::One}}));
    DEVHANDLE dev = Connect("APPWIPE");
    HAPPLICATION app = nullptr;
    ASSERT_EQ(skf().SKF_OpenApplication(dev, const_cast<LPSTR>("REVA-Zuzivezudiz"), &app), SAR_OK);
    // Change the user PIN away from the factory value, then wipe.
    std::string user = FactoryUserPin(), next = "56785678";
    ULONG retry = 0;
    // PIN type 1 is the user PIN, as in the other VerifyPIN calls; it moves away from the factory
    // value so that the wipe's effect shows.
    ASSERT_EQ(skf().SKF_ChangePIN(app, 1, user.data(), next.data(), &retry), SAR_OK);
    EXPECT_EQ(skf().SKF_DeleteApplication(dev, const_cast<LPSTR>("REVA-Zuzivezudiz")),
              SAR_FAIL);  // not authenticated
    ASSERT_EQ(Authenticate(dev, FactoryKey()), SAR_OK);
    // The name is not matched on this token, since "any name" is accepted. Afterwards the factory
    // user PIN verifies on the handle opened before the wipe, and GetPINInfo's last flag reads 1.
    ASSERT_EQ(skf().SKF_DeleteApplication(dev, const_cast<LPSTR>("any name")), SAR_OK);
    EXPECT_EQ(skf().SKF_VerifyPIN(app, 1, user.data(), &retry), SAR_OK);
    ULONG max = 0, remain = 0;
    BOOL def = 0;
    ASSERT_EQ(skf().SKF_GetPINInfo(app, 1, &max, &remain, &def), SAR_OK);
    EXPECT_EQ(def, 1);
    // After the wipe, the simulator's info for the token must contain the expected label line.
    EXPECT_EQ(sim().control("APPWIPE", "info").find("label=Kalvio UKey") != std::string::npos,
              true);
}

}  // namespace
}  // namespace skftest
