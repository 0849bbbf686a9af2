// A data object's new value, in each home of the attribute image: a value the
// token has no room for beside the old one is refused and the object keeps
// its old value byte for byte, here and in a new process; one of the same
// length is written over the old even on a full token; a change stopped at
// any of its token writes leaves the old value or the new one. Over the real
// SKF library and a fresh personalised simulated token for every case.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child.h"
#include "include/cryptoki.h"
#include "p11_test_objects.h"
#include "p11_test_util.h"
#include "platform/files.h"
#include "reported_mode.h"
#include "stopped_writers.h"
#include "temp_folder.h"

namespace {

// The token's serial number, the suite's own: the writers stopped here leave
// the token's lock, named after it, abandoned.
const std::string kSerial = "KVVALUE1";

using p11test::Attr;
using p11test::Backend;
using p11test::Find;
using p11test::ReportMode;
using p11test::Tmpl;
constexpr auto Initialize = p11test::InitializeReporting;

// A mode, and the size of a data object that leaves little room on its
// token (the token file takes 2491 bytes of the room).
struct Mode {
    ULONG reported;
    const char* name;
    std::size_t big;
};
const Mode kObjectId = {p11test::kModeAsItIs, "object-id names", 30000};
const Mode kTokenFile = {17, "token file", 27000};
const Mode kTempFile = {0, "temporary file", 30000};

// A public token data object; its CKA_APPLICATION "app." + label.
CK_OBJECT_HANDLE MakeData(CK_SESSION_HANDLE s, const std::string& label, const std::string& value,
                          CK_RV* rv) {
    Tmpl t;
    t.ULong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, false);
    t.Str(CKA_LABEL, label).Str(CKA_APPLICATION, "app." + label).Str(CKA_VALUE, value);
    CK_OBJECT_HANDLE h = 0;
    *rv = C_CreateObject(s, t.data(), t.size(), &h);
    return h;
}
CK_RV SetValue(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, const std::string& value) {
    Tmpl t;
    t.Str(CKA_VALUE, value);
    return C_SetAttributeValue(s, h, t.data(), t.size());
}
// The data objects a session lists, "label=value" each (values as their
// length and first byte), in the order listed.
std::string DataObjects(CK_SESSION_HANDLE s) {
    Tmpl t;
    t.ULong(CKA_CLASS, CKO_DATA);
    std::string out;
    for (CK_OBJECT_HANDLE h : Find(s, t)) {
        const std::string v = Attr(s, h, CKA_VALUE);
        out += Attr(s, h, CKA_LABEL) + "=" + std::to_string(v.size()) +
               (v.empty() ? "" : std::string(1, v[0])) + " ";
    }
    return out;
}
// The value of the one data object of this label ("<none>", "<several>"),
// with its CKA_APPLICATION in front when asked.
std::string ValueOf(CK_SESSION_HANDLE s, const std::string& label, bool app = false) {
    Tmpl t;
    t.ULong(CKA_CLASS, CKO_DATA).Str(CKA_LABEL, label);
    const auto found = Find(s, t);
    if (found.size() != 1) return found.empty() ? "<none>" : "<several>";
    return (app ? Attr(s, found[0], CKA_APPLICATION) + "|" : "") + Attr(s, found[0], CKA_VALUE);
}

class ValueChange : public p11test::ReportedModeSuite<ValueChange> {
public:
    static std::string Serial() { return kSerial; }

protected:
    // A fresh token in mode m, a read/write session with the user logged in.
    void Fresh(const Mode& m) {
        ASSERT_NO_FATAL_FAILURE(Serve(m.reported));
        Session(true);
    }
    // The library afresh and a read/write session, the user logged in or not.
    void Session(bool login) {
        C_Finalize(nullptr);
        ASSERT_EQ(Initialize(), CKR_OK);
        rw_ = p11test::OpenRwSession();
        ASSERT_NE(rw_, 0u);
        if (login) {
            ASSERT_EQ(p11test::LoginUser(rw_), CKR_OK);
        }
    }
    // What a new process, logged in, finds: show(session).
    std::string Elsewhere(const std::function<std::string(CK_SESSION_HANDLE)>& show) {
        C_Finalize(nullptr);
        Backend()->FinalDevEnv();
        const std::string out = suite_.logs->path() + "/elsewhere.txt";
        const int rc = kv_test::InChild(
            [&] {
                if (Initialize() != CKR_OK) return 1;
                const CK_SESSION_HANDLE s = p11test::OpenRwSession();
                if (s == 0 || p11test::LoginUser(s) != CKR_OK) return 2;
                std::printf("%s", show(s).c_str());
                C_Finalize(nullptr);
                return 0;
            },
            out);
        EXPECT_EQ(rc, 0) << "the new process could not read the token";
        return rc == 0 ? p11test::ReadFile(out) : std::string();
    }
    // The token's image, the library finalised.
    std::string Image() {
        C_Finalize(nullptr);
        std::string image;
        EXPECT_TRUE(kv::plat::ReadWholeFile(suite_.sim->imagePath(kSerial), image, 1u << 24));
        return image;
    }
    void Restore(const std::string& image) {
        C_Finalize(nullptr);
        suite_.sim->stop();
        ASSERT_TRUE(kv::plat::ReplaceFileAtomic(suite_.sim->imagePath(kSerial), image));
        ASSERT_EQ(suite_.sim->serve({kSerial}), "");
    }

    CK_SESSION_HANDLE rw_ = 0;
};

// Every data-object place of the token taken (one object of about 30,000
// bytes, so that little room is left): a 100-byte value made 20,000 bytes long is
// refused with CKR_DEVICE_MEMORY and stays as it was; one of the same length
// is written over it. A new process lists every object, the changed one
// with its last value.
TEST_F(ValueChange, AValueWithoutRoomBesideTheOldIsRefusedAndTheOldStays) {
    for (const Mode& m : {kObjectId, kTokenFile, kTempFile}) {
        SCOPED_TRACE(m.name);
        ASSERT_NO_FATAL_FAILURE(Fresh(m));
        CK_RV rv = CKR_OK;
        MakeData(rw_, "big", std::string(m.big, 'b'), &rv);
        ASSERT_EQ(rv, CKR_OK);
        const std::string old(100, 'o');
        const CK_OBJECT_HANDLE small = MakeData(rw_, "small", old, &rv);
        ASSERT_EQ(rv, CKR_OK);
        // The token's last places (the token file takes one of them).
        int fillers = 0;
        for (; fillers < 7; ++fillers) {
            MakeData(rw_, "f" + std::to_string(fillers), "filler", &rv);
            if (rv != CKR_OK) break;
        }
        ASSERT_EQ(rv, CKR_DEVICE_MEMORY) << "the token took " << fillers << " more objects";
        const std::string listed = DataObjects(rw_);

        EXPECT_EQ(SetValue(rw_, small, std::string(20000, 'n')), CKR_DEVICE_MEMORY);
        EXPECT_EQ(Attr(rw_, small, CKA_VALUE), old);
        EXPECT_EQ(Elsewhere([](CK_SESSION_HANDLE s) { return ValueOf(s, "small"); }), old);

        ASSERT_NO_FATAL_FAILURE(Session(true));
        Tmpl byLabel;
        byLabel.ULong(CKA_CLASS, CKO_DATA).Str(CKA_LABEL, "small");
        const auto again = Find(rw_, byLabel);
        ASSERT_EQ(again.size(), 1u);
        const std::string same(100, 's');
        EXPECT_EQ(SetValue(rw_, again[0], same), CKR_OK);
        std::string expected = listed;
        const std::size_t at = expected.find("small=100o");
        ASSERT_NE(at, std::string::npos) << listed;
        expected.replace(at, 10, "small=100s");
        EXPECT_EQ(Elsewhere(DataObjects), expected);
    }
}

// A value made longer, stopped after each token write of the change (in the
// token file, where the object's record follows its file): the very first
// session, before and after the login, lists the object once, with its
// application and its old value or the new one (the new one when the change
// ended).
TEST_F(ValueChange, AChangeStoppedAtAnyWriteLeavesTheOldValueOrTheNew) {
    ASSERT_NO_FATAL_FAILURE(Fresh(kTokenFile));
    const std::string old(300, 'o'), now(700, 'n');
    CK_RV rv = CKR_OK;
    MakeData(rw_, "D", old, &rv);
    ASSERT_EQ(rv, CKR_OK);
    const std::string start = Image();
    bool stopped = true;
    int n = 1;
    for (; stopped && n < 200; ++n) {
        SCOPED_TRACE("stopped after write " + std::to_string(n));
        ASSERT_NO_FATAL_FAILURE(Restore(start));
        stopped = p11test::StoppedAt(
            *suite_.sim, kSerial, n,
            [] {
                if (!ReportMode()) return false;
                const CK_SESSION_HANDLE s = p11test::OpenRwSession();
                return s != 0 && p11test::LoginUser(s) == CKR_OK;
            },
            [&] {
                const CK_SESSION_HANDLE s = p11test::OpenRwSession();
                Tmpl t;
                t.ULong(CKA_CLASS, CKO_DATA).Str(CKA_LABEL, "D");
                const auto found = Find(s, t);
                return found.size() == 1 && SetValue(s, found[0], now) == CKR_OK;
            },
            [] {});
        for (const bool login : {false, true}) {
            SCOPED_TRACE(login ? "after the login" : "before the login");
            ASSERT_NO_FATAL_FAILURE(Session(login));
            // The application is the record's alone in the token file.
            const std::string v = ValueOf(rw_, "D", true);
            EXPECT_TRUE(v == "app.D|" + old || v == "app.D|" + now)
                << v.substr(0, 40) << " (" << v.size() << ")";
            if (!stopped) {
                EXPECT_EQ(v, "app.D|" + now);
            }
        }
    }
    EXPECT_GT(n, 3) << "the writer was never stopped";
    EXPECT_FALSE(stopped) << "the writer never finished";
}

}  // namespace
