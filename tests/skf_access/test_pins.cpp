// PIN verification, change, unblock, information and the PIN cache, on
// tokens of both modes.
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "skf_fixture.h"

namespace skftest {
namespace {

// Fixture holding the PINs an application is created with; PinModes swaps them for the factory
// PINs on one-application tokens, so tests always use user_ and so_ whatever the mode.
class PinTest : public TokenFixture {
protected:
    // An application handle: the token's one application, or a new
    // application "App1" with the given PINs on a multi-application token.
    HAPPLICATION OpenApp(DEVHANDLE dev, Mode mode, const char* name = "App1") {
        // One mode opens the token's fixed application. Multi mode reuses an application of that
        // name if it already exists. Otherwise it authenticates the device with the factory key,
        // which creation needs, and creates the application with so_ and user_, six tries each.
        HAPPLICATION app = nullptr;
        if (mode == Mode::One) {
            EXPECT_EQ(skf().SKF_OpenApplication(dev, const_cast<LPSTR>("REVA-Zuzivezudiz"), &app),
                      SAR_OK);
            return app;
        }
        ULONG rc = skf().SKF_OpenApplication(dev, const_cast<LPSTR>(name), &app);
        if (rc == SAR_OK) return app;
        EXPECT_EQ(Authenticate(dev, FactoryKey()), SAR_OK);
        EXPECT_EQ(skf().SKF_CreateApplication(dev, const_cast<LPSTR>(name), Pin(so_), 6, Pin(user_),
                                              6, 0, &app),
                  SAR_OK);
        return app;
    }
    // SKF takes PINs as non-const LPSTR, so this hands out the string's own writable buffer.
    static LPSTR Pin(std::string& s) { return s.data(); }
    // retry works both ways: it carries the verify flags in and the tries left out. Flags such as
    // SKF_VERIFY_WITH_CACHED_PIN are therefore written into it before the call. The PIN is copied
    // into a writable string for the LPSTR parameter.
    ULONG Verify(HAPPLICATION app, ULONG type, const std::string& pin, ULONG* retry,
                 ULONG flags = 0) {
        std::string p = pin;
        *retry = flags;
        return skf().SKF_VerifyPIN(app, type, p.data(), retry);
    }
    // Tries left through GetPINInfo; type 1 is the user PIN and type 0 the administrator PIN, as
    // the calls below use them.
    ULONG Remain(HAPPLICATION app, ULONG type) {
        ULONG max = 0, remain = 0;
        BOOL def = 0;
        EXPECT_EQ(skf().SKF_GetPINInfo(app, type, &max, &remain, &def), SAR_OK);
        return remain;
    }
    std::string user_ = "11223344", so_ = "99887766";
};

struct ModeCase {
    Mode mode;
    const char* serial;
};

class PinModes : public PinTest, public ::testing::WithParamInterface<ModeCase> {
protected:
    // The base SetUp runs first; only then are the PINs replaced for one-application tokens,
    // before any test body reads them.
    void SetUp() override {
        PinTest::SetUp();
        if (GetParam().mode == Mode::One) {
            user_ = FactoryUserPin();
            so_ = FactorySoPin();
        }
    }
};

// Six tries: after a wrong PIN retry reads 5, a right PIN resets the count to 6, and six wrong
// PINs in a row then report 5, 4, 3, 2, 1 and finally lock with 0.
TEST_P(PinModes, CountDownToLockedThenUnblock) {
    ASSERT_NO_FATAL_FAILURE(Start({{GetParam().serial, GetParam().mode}}));
    DEVHANDLE dev = Connect(GetParam().serial);
    HAPPLICATION app = OpenApp(dev, GetParam().mode);
    ULONG retry = 0;
    // Lengths outside 6..16 are refused before any try is spent.
    EXPECT_EQ(Verify(app, 1, "12345", &retry), SAR_PIN_LEN_RANGE);
    EXPECT_EQ(Verify(app, 1, "12345678901234567", &retry), SAR_PIN_LEN_RANGE);
    EXPECT_EQ(Remain(app, 1), 6u);
    ASSERT_EQ(Verify(app, 1, user_, &retry), SAR_OK);
    EXPECT_EQ(Verify(app, 1, "000000", &retry), SAR_PIN_INCORRECT);
    EXPECT_EQ(retry, 5u);
    EXPECT_EQ(Verify(app, 1, "000000", &retry), SAR_PIN_INCORRECT);
    // A right PIN restores the tries.
    ASSERT_EQ(Verify(app, 1, user_, &retry), SAR_OK);
    EXPECT_EQ(Remain(app, 1), 6u);
    for (ULONG left = 5; left >= 1; --left) {
        EXPECT_EQ(Verify(app, 1, "000000", &retry), SAR_PIN_INCORRECT);
        EXPECT_EQ(retry, left);
    }
    EXPECT_EQ(Verify(app, 1, "000000", &retry), SAR_PIN_LOCKED);
    EXPECT_EQ(retry, 0u);
    // Once locked, even the right PIN is refused.
    EXPECT_EQ(Verify(app, 1, user_, &retry), SAR_PIN_LOCKED);

    std::string wrongSo = "55555555", next = "24682468";
    // The administrator PIN is length-checked like the user PIN. A wrong one costs an
    // administrator try, leaving 5. The right one sets next as the user PIN with six tries, so the
    // old user PIN is now wrong.
    EXPECT_EQ(skf().SKF_UnblockPIN(app, const_cast<LPSTR>("12345"), next.data(), &retry),
              SAR_PIN_LEN_RANGE);
    EXPECT_NE(skf().SKF_UnblockPIN(app, wrongSo.data(), next.data(), &retry), SAR_OK);
    EXPECT_EQ(retry, 5u);
    ASSERT_EQ(skf().SKF_UnblockPIN(app, so_.data(), next.data(), &retry), SAR_OK);
    EXPECT_EQ(Remain(app, 1), 6u);
    EXPECT_EQ(Verify(app, 1, user_, &retry), SAR_PIN_INCORRECT);
    EXPECT_EQ(Verify(app, 1, next, &retry), SAR_OK);
}

TEST_P(PinModes, ChangeAndInformation) {
    ASSERT_NO_FATAL_FAILURE(Start({{GetParam().serial, GetParam().mode}}));
    DEVHANDLE dev = Connect(GetParam().serial);
    HAPPLICATION app = OpenApp(dev, GetParam().mode);
    ULONG max = 0, remain = 0, retry = 0;
    BOOL def = 0;
    // A fresh application reports six of six tries and def 1, the PIN still at its issued value;
    // after a change def reads 0.
    ASSERT_EQ(skf().SKF_GetPINInfo(app, 1, &max, &remain, &def), SAR_OK);
    EXPECT_EQ(max, 6u);
    EXPECT_EQ(remain, 6u);
    EXPECT_EQ(def, 1);

    std::string longPin(17, '7'), shortPin = "12345", next = "13579135";
    EXPECT_EQ(skf().SKF_ChangePIN(app, 1, user_.data(), longPin.data(), &retry), SAR_PIN_LEN_RANGE);
    EXPECT_EQ(skf().SKF_ChangePIN(app, 1, user_.data(), shortPin.data(), &retry),
              SAR_PIN_LEN_RANGE);
    // Type 2 is neither the user nor the administrator PIN.
    EXPECT_EQ(skf().SKF_ChangePIN(app, 2, user_.data(), next.data(), &retry), SAR_INVALIDPARAMERR);
    std::string wrong = "000000";
    // A wrong old PIN costs a try just as a failed verify does; the successful change then
    // restores all six.
    EXPECT_EQ(skf().SKF_ChangePIN(app, 1, wrong.data(), next.data(), &retry), SAR_PIN_INCORRECT);
    EXPECT_EQ(retry, 5u);
    ASSERT_EQ(skf().SKF_ChangePIN(app, 1, user_.data(), next.data(), &retry), SAR_OK);
    ASSERT_EQ(skf().SKF_GetPINInfo(app, 1, &max, &remain, &def), SAR_OK);
    EXPECT_EQ(remain, 6u);
    EXPECT_EQ(def, 0);
    EXPECT_EQ(Verify(app, 1, user_, &retry), SAR_PIN_INCORRECT);
    EXPECT_EQ(Verify(app, 1, next, &retry), SAR_OK);
    // The administrator PIN is checked as well.
    EXPECT_EQ(Verify(app, 0, so_, &retry), SAR_OK);
    // The right administrator PIN just restored six tries, so one failure leaves 5.
    EXPECT_EQ(Verify(app, 0, "00000000", &retry), SAR_PIN_INCORRECT);
    EXPECT_EQ(Remain(app, 0), 5u);
}

// Two handles to the same application share one cached user PIN. The steps re-verify through first
// whenever a failure has dropped the cache.
TEST_P(PinModes, CachedPinUseAndExpiry) {
    ASSERT_NO_FATAL_FAILURE(Start({{GetParam().serial, GetParam().mode}}));
    DEVHANDLE dev = Connect(GetParam().serial);
    HAPPLICATION first = OpenApp(dev, GetParam().mode);
    HAPPLICATION second = nullptr;
    // OpenApp already created App1 in multi mode, so second only has to open it.
    const std::string name = GetParam().mode == Mode::One ? "REVA-Zuzivezudiz" : "App1";
    ASSERT_EQ(skf().SKF_OpenApplication(dev, const_cast<LPSTR>(name.c_str()), &second), SAR_OK);
    ULONG retry = 0;
    ASSERT_EQ(Verify(first, 1, user_, &retry), SAR_OK);
    // The cached PIN logs the second handle in; the PIN given is not used.
    EXPECT_EQ(Verify(second, 1, "000000", &retry, SKF_VERIFY_WITH_CACHED_PIN), SAR_OK);
    EXPECT_EQ(Remain(second, 1), 6u);
    // Without the request the given PIN counts.
    EXPECT_EQ(Verify(second, 1, "000000", &retry), SAR_PIN_INCORRECT);
    // ... and the failure dropped the cached PIN.
    EXPECT_EQ(Verify(second, 1, "000000", &retry, SKF_VERIFY_WITH_CACHED_PIN), SAR_PIN_INCORRECT);
    // Puts the PIN back in the cache for the next step.
    ASSERT_EQ(Verify(first, 1, user_, &retry), SAR_OK);

    // The clear-cache marker drops it on request.
    char marker[] = {'\x1B', '\x7F', 'K', 'v', 'D', 'r', 'o', 'p', 'C', 'a', 'c', 'h', 'e', '\0'};
    // retry 0 passes no flags; the marker given in place of a PIN clears the cache and still
    // reports success.
    retry = 0;
    EXPECT_EQ(skf().SKF_VerifyPIN(second, 1, marker, &retry), SAR_OK);
    EXPECT_EQ(Verify(second, 1, "000000", &retry, SKF_VERIFY_WITH_CACHED_PIN), SAR_PIN_INCORRECT);
    ASSERT_EQ(Verify(first, 1, user_, &retry), SAR_OK);

    // pincache = 0: the cache is not used (the PIN is still stored).
    Settings(0, 0, 600000);
    // Only handles connected after Settings see pincache = 0. third may not use the cache, while
    // second, connected before, logs in with the PIN that third just verified.
    DEVHANDLE noCache = Connect(GetParam().serial);
    HAPPLICATION third = nullptr;
    ASSERT_EQ(skf().SKF_OpenApplication(noCache, const_cast<LPSTR>(name.c_str()), &third), SAR_OK);
    EXPECT_EQ(Verify(third, 1, "000000", &retry, SKF_VERIFY_WITH_CACHED_PIN), SAR_PIN_INCORRECT);
    ASSERT_EQ(Verify(third, 1, user_, &retry), SAR_OK);
    EXPECT_EQ(Verify(second, 1, "000000", &retry, SKF_VERIFY_WITH_CACHED_PIN), SAR_OK);

    // timecontroller = 1: an older cached PIN has expired and the given PIN counts.
    Settings(1, 1, 1000);
    // Under the timed setting a fresh verify is cached at first. After the sleep the cached PIN no
    // longer logs in, and the wrong PIN given is counted. The right PIN with the flag still
    // succeeds.
    DEVHANDLE timed = Connect(GetParam().serial);
    HAPPLICATION fourth = nullptr;
    ASSERT_EQ(skf().SKF_OpenApplication(timed, const_cast<LPSTR>(name.c_str()), &fourth), SAR_OK);
    ASSERT_EQ(Verify(fourth, 1, user_, &retry), SAR_OK);
    EXPECT_EQ(Verify(fourth, 1, "000000", &retry, SKF_VERIFY_WITH_CACHED_PIN), SAR_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(Verify(fourth, 1, "000000", &retry, SKF_VERIFY_WITH_CACHED_PIN), SAR_PIN_INCORRECT);
    EXPECT_EQ(Verify(fourth, 1, user_, &retry, SKF_VERIFY_WITH_CACHED_PIN), SAR_OK);
}

// A pulled-out token must fail the verify with an error other than a PIN result, and no try may be
// spent on it.
TEST_P(PinModes, RemovedTokenIsNotAWrongPin) {
    ASSERT_NO_FATAL_FAILURE(Start({{GetParam().serial, GetParam().mode}}));
    DEVHANDLE dev = Connect(GetParam().serial);
    HAPPLICATION app = OpenApp(dev, GetParam().mode);
    ULONG retry = 0;
    ASSERT_EQ(sim().control(GetParam().serial, "remove"), "ok");
    ULONG rc = Verify(app, 1, "000000", &retry);
    EXPECT_NE(rc, SAR_OK);
    EXPECT_NE(rc, SAR_PIN_INCORRECT);
    EXPECT_NE(rc, SAR_PIN_LOCKED);
    // Nothing was counted against the PIN.
    ASSERT_EQ(sim().control(GetParam().serial, "insert"), "ok");
    // Waits until the simulator shows the token present again. The tries are then read through a
    // new connection rather than the old handle.
    ASSERT_TRUE(sim().waitDescriptor(GetParam().serial, true));
    DEVHANDLE again = Connect(GetParam().serial);
    EXPECT_EQ(Remain(OpenApp(again, GetParam().mode), 1), 6u);
}

// Two threads, each on its own device handle, each give two wrong PINs. Four failures from six
// tries must leave 2, so no concurrent failure may be lost. Return codes are ignored; only the
// final count matters.
TEST_F(PinTest, ConcurrentFailuresAreAllCounted) {
    ASSERT_NO_FATAL_FAILURE(Start({{"PINRACE", Mode::Multi}}));
    DEVHANDLE dev = Connect("PINRACE");
    HAPPLICATION app = OpenApp(dev, Mode::Multi);
    // Two device handles, one thread each: every wrong PIN costs its try.
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        DEVHANDLE own = Connect("PINRACE");
        HAPPLICATION h = nullptr;
        ASSERT_EQ(skf().SKF_OpenApplication(own, const_cast<LPSTR>("App1"), &h), SAR_OK);
        threads.emplace_back([this, h] {
            for (int i = 0; i < 2; ++i) {
                std::string wrong = "000000";
                ULONG retry = 0;
                skf().SKF_VerifyPIN(h, 1, wrong.data(), &retry);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(Remain(app, 1), 2u);
}

// Runs every PinModes test once per mode, with the instances named One and Multi.
INSTANTIATE_TEST_SUITE_P(Modes, PinModes,
                         ::testing::Values(ModeCase{Mode::One, "PINONE"},
                                           ModeCase{Mode::Multi, "PINMULTI"}),
                         [](const auto& info) {
                             return info.param.mode == Mode::One ? "One" : "Multi";
                         });

// AppA and AppB on one token: locking AppA's user PIN must leave AppB's six tries untouched.
TEST_F(PinTest, ApplicationsKeepTheirOwnPinState) {
    ASSERT_NO_FATAL_FAILURE(Start({{"PINISO", Mode::Multi}}));
    DEVHANDLE dev = Connect("PINISO");
    HAPPLICATION a = OpenApp(dev, Mode::Multi, "AppA");
    HAPPLICATION b = OpenApp(dev, Mode::Multi, "AppB");
    ULONG retry = 0;
    for (int i = 0; i < 6; ++i) Verify(a, 1, "000000", &retry);
    EXPECT_EQ(Verify(a, 1, user_, &retry), SAR_PIN_LOCKED);
    EXPECT_EQ(Remain(b, 1), 6u);
    EXPECT_EQ(Verify(b, 1, user_, &retry), SAR_OK);
    // Verified through b only: a's secure state stays cleared, b's can be cleared once.
    EXPECT_EQ(skf().SKF_ClearSecureState(a), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(skf().SKF_ClearSecureState(b), SAR_OK);
    EXPECT_EQ(skf().SKF_ClearSecureState(b), SAR_USER_NOT_LOGGED_IN);
    // A PIN cached for b logs nobody in to a.
    EXPECT_EQ(Verify(a, 1, "000000", &retry, SKF_VERIFY_WITH_CACHED_PIN), SAR_PIN_LOCKED);
}

// On a one-application token, clearing the secure state succeeds even with no PIN verified, unlike
// the multi-application case above. A null handle and a device handle are both refused as invalid
// handles.
TEST_F(PinTest, OneApplicationClearSecureState) {
    ASSERT_NO_FATAL_FAILURE(Start({{"PINCLR", Mode::One}}));
    DEVHANDLE dev = Connect("PINCLR");
    HAPPLICATION app = OpenApp(dev, Mode::One);
    EXPECT_EQ(skf().SKF_ClearSecureState(app), SAR_OK);
    EXPECT_EQ(skf().SKF_ClearSecureState(nullptr), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf().SKF_ClearSecureState(dev), SAR_INVALIDHANDLEERR);
}

}  // namespace
}  // namespace skftest
