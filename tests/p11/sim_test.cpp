// The back end over the real SKF library and simulated tokens: slots in the
// SKF library's enumeration order, presence checks, removal and re-insertion,
// more tokens than slots, a missing export, slot information. A counting
// wrapper is put around the bound table's SKF_EnumDev.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/lib_object.h"
#include "attrstore/p11_attr_image.h"
#include "device/p11_factory.h"
#include "device/token_ctx.h"
#include "device/ulvar_dev.h"
#include "device/ulvar_test_view.h"
#include "include/cryptoki.h"
#include "p11_test_util.h"
#include "run_names.h"
#include "slot/slot_token_obj.h"
#include "common/suite_settings.h"
#include "sim_process.h"

namespace {

// Serial numbers of the five simulated tokens. Tests pick tokens by index into this list, and
// SetUp removes all five, so each test starts with no token present.
const std::vector<std::string> kSerials = {"KVP11A01", "KVP11B02", "KVP11C03", "KVP11D04",
                                           "KVP11E05"};

// Counting wrapper around the real SKF_EnumDev.
std::atomic<int> g_enumerations{0};
// Holds the table entry that set-up saved before putting CountingEnumDev in its place. It stays
// null until then, and set-up fails if the table had no entry.
PFN_SKF_EnumDev g_realEnumDev = nullptr;
// Counts only calls that pass a buffer, so the size query of a two-call enumeration is not
// counted. Every call is forwarded unchanged and its result returned.
ULONG CountingEnumDev(BOOL present, LPSTR list, ULONG* size) {
    if (list != nullptr) ++g_enumerations;
    return g_realEnumDev(present, list, size);
}

// The helpers below dereference this without a null check, so they rely on the factory returning a
// CUlvarDev.
CUlvarDev* Backend() {
    return dynamic_cast<CUlvarDev*>(CP11Factory::GetInstance()->GetSupportDev(true));
}

// Uses the two-call pattern of C_GetSlotList: the count first, then the IDs. The buffer gets one
// spare entry, m comes back as the number written, and the vector is cut to that. Any failure
// gives an empty vector, which then fails the caller's comparison.
std::vector<CK_SLOT_ID> PresentSlots() {
    CK_ULONG n = 0;
    if (C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK) return {};
    std::vector<CK_SLOT_ID> ids(n + 1);
    CK_ULONG m = ids.size();
    if (C_GetSlotList(CK_TRUE, ids.data(), &m) != CKR_OK) return {};
    ids.resize(m);
    return ids;
}

// Gives "?" for an ID with no slot object, so a comparison against a serial fails instead of
// dereferencing null.
std::string SlotName(CK_SLOT_ID id) {
    CSlotTokenObj* s = GetP11lib()->GetSlot(id);
    return s != nullptr ? s->DevName() : "?";
}

// The tokens as the SKF library lists them now.
std::vector<std::string> Listed() {
    // The list is a run of NUL-terminated names closed by an empty name. Stepping p by strlen+1
    // stops at that final empty one; the buffer is then released with delete[].
    std::vector<std::string> out;
    char* list = nullptr;
    CK_ULONG size = 0, count = 0;
    // A nonzero result or a null list leaves the result empty, so size checks on it fail.
    if (Backend()->dev_EnumDev(&list, &size, &count) != 0 || list == nullptr) return out;
    for (const char* p = list; *p != '\0'; p += std::strlen(p) + 1) out.push_back(p);
    delete[] list;
    return out;
}

// One simulator and one log folder serve the whole suite. Each test starts with every token
// removed and ends with C_Finalize.
class SimTokens : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The first non-empty error from the steps is kept in error_ and checked in every SetUp. A
        // broken set-up therefore fails each test with a message.
        error_ = kv_test::SetUpSteps([] {
            logs_ = std::make_unique<kv_test::TempFolder>("kvp11");
            sim_ = std::make_unique<kv::sim::SimProcess>();
            // Personalised tokens: the SKF library reads each one's serial number.
            if (std::string e = p11test::ServeOnRealSkf(*sim_, *logs_, kSerials, {"--removed"});
                !e.empty())
                return e;
            // The real entry is read and checked before it is replaced. Swapping the two steps
            // would make the wrapper forward to itself.
            kv::skf::SKFFunctionList* t = Backend()->FuncList();
            g_realEnumDev = reinterpret_cast<PFN_SKF_EnumDev>(t->slot[kv::skf::slot::SKF_EnumDev]);
            if (g_realEnumDev == nullptr) return std::string("the SKF library has no SKF_EnumDev");
            // From here on, every enumeration the back end makes through its table passes through
            // the counter, for the rest of the suite.
            t->slot[kv::skf::slot::SKF_EnumDev] = reinterpret_cast<void*>(&CountingEnumDev);
            return std::string();
        });
    }
    static void TearDownTestSuite() {
        // The simulator is released before the folder it was started with.
        sim_.reset();
        logs_.reset();
    }
    void SetUp() override {
        ASSERT_EQ(error_, "") << "the suite's set-up failed";
        // Replies are not checked here. Remove below insists on a reply starting with "ok".
        for (const std::string& s : kSerials) sim_->control(s, "remove");
    }
    void TearDown() override { C_Finalize(nullptr); }

    // rfind("ok", 0) == 0 holds only when the reply starts with "ok". Callers wrap these helpers
    // in ASSERT_NO_FATAL_FAILURE so a failed assertion stops the test.
    void Insert(std::initializer_list<int> which) {
        for (int i : which) ASSERT_EQ(sim_->control(kSerials[i], "insert").rfind("ok", 0), 0u);
    }
    void Remove(std::initializer_list<int> which) {
        for (int i : which) ASSERT_EQ(sim_->control(kSerials[i], "remove").rfind("ok", 0), 0u);
    }

    // static inline lets the suite-wide set-up and every test share these without an out-of-class
    // definition.
    static inline std::unique_ptr<kv::sim::SimProcess> sim_;
    static inline std::unique_ptr<kv_test::TempFolder> logs_;
    static inline std::string error_;
};

// Slot IDs start at 1 and follow the order the SKF library lists tokens in, not kSerials order.
// With empty slots included, four slots are reported although only two tokens are in.
TEST_F(SimTokens, TwoTokensInSlotsOneAndTwo) {
    ASSERT_NO_FATAL_FAILURE(Insert({0, 1}));
    const std::vector<std::string> order = Listed();
    ASSERT_EQ(order.size(), 2u);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(PresentSlots(), (std::vector<CK_SLOT_ID>{1, 2}));
    EXPECT_EQ(SlotName(1), order[0]);
    EXPECT_EQ(SlotName(2), order[1]);
    CK_ULONG n = 0;
    EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 4u);

    CK_SLOT_INFO info;
    // The description is blank-padded to its 64-byte field: a 21-character name plus 43 spaces.
    // The manufacturer field likewise fills its 32 bytes.
    ASSERT_EQ(C_GetSlotInfo(2, &info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription), 64),
              "Brenvo Virtual Reader" + std::string(43, ' '));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32),
              "Brenvo Secure Token Co. Ltd.    ");
    EXPECT_EQ(info.flags, CKF_TOKEN_PRESENT);
    EXPECT_EQ(info.hardwareVersion.major, 1);
    EXPECT_EQ(info.firmwareVersion.major, 1);
    // Slot 3 exists but holds no token, so no flag is set.
    ASSERT_EQ(C_GetSlotInfo(3, &info), CKR_OK);
    EXPECT_EQ(info.flags, 0u);
}

// The counter is zeroed after C_Initialize. It must rise by exactly one per sweep, so the presence
// checks of all four slots in one call share a single enumeration with a buffer.
TEST_F(SimTokens, FourPresenceChecksMakeOneEnumeration) {
    ASSERT_NO_FATAL_FAILURE(Insert({0}));
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    g_enumerations = 0;
    CK_ULONG n = 0;
    for (int sweep = 1; sweep <= 2; ++sweep) {
        ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(g_enumerations.load(), sweep);
    }
}

TEST_F(SimTokens, RemovalAndReinsertion) {
    ASSERT_NO_FATAL_FAILURE(Insert({0, 1}));
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    const std::string first = SlotName(1);
    // Slot 1 gets whichever token the SKF library lists first, so the test works out which index
    // that was.
    const int firstIndex = first == kSerials[0] ? 0 : 1;

    // Out and back between two enumerations: the slot is kept.
    ASSERT_NO_FATAL_FAILURE(Remove({firstIndex}));
    ASSERT_NO_FATAL_FAILURE(Insert({firstIndex}));
    EXPECT_EQ(PresentSlots(), (std::vector<CK_SLOT_ID>{1, 2}));
    EXPECT_EQ(SlotName(1), first);

    // Out, enumerated, then back: it returns to the first slot that asks.
    ASSERT_NO_FATAL_FAILURE(Remove({firstIndex}));
    // This enumeration runs while the token is out, so slot 1 empties but still answers
    // C_GetSlotInfo, with flags 0. Slot 2 keeps its token.
    EXPECT_EQ(PresentSlots(), (std::vector<CK_SLOT_ID>{2}));
    CK_SLOT_INFO info;
    ASSERT_EQ(C_GetSlotInfo(1, &info), CKR_OK);
    EXPECT_EQ(info.flags, 0u);
    // The reinserted token comes back to slot 1, the free slot, and keeps the same name.
    ASSERT_NO_FATAL_FAILURE(Insert({firstIndex}));
    EXPECT_EQ(PresentSlots(), (std::vector<CK_SLOT_ID>{1, 2}));
    EXPECT_EQ(SlotName(1), first);
}

// Slots 1 to 4 take the first four listed tokens in listing order; the fifth has no slot.
TEST_F(SimTokens, FiveTokensFillFourSlots) {
    ASSERT_NO_FATAL_FAILURE(Insert({0, 1, 2, 3, 4}));
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(PresentSlots(), (std::vector<CK_SLOT_ID>{1, 2, 3, 4}));
    const std::vector<std::string> order = Listed();
    ASSERT_EQ(order.size(), 5u);
    for (CK_SLOT_ID id = 1; id <= 4; ++id) EXPECT_EQ(SlotName(id), order[id - 1]);
    // The fifth comes in when one leaves.
    ASSERT_NO_FATAL_FAILURE(Remove({0}));
    // The test expects the enumeration that notices the removal to show three tokens, and only the
    // next one to place the waiting fifth token in the freed slot.
    EXPECT_EQ(PresentSlots().size(), 3u);
    EXPECT_EQ(PresentSlots().size(), 4u);
}

// With the EnumDev entry nulled before C_Initialize, initialisation still succeeds but creates no
// slots at all, not even empty ones. n starts at 5 so a call that never wrote it would be caught.
// Restoring the entry takes effect only after a Finalize/Initialize cycle.
TEST_F(SimTokens, MissingExportLeavesNoSlots) {
    ASSERT_NO_FATAL_FAILURE(Insert({0}));
    kv::skf::SKFFunctionList* t = Backend()->FuncList();
    void* saved = t->slot[kv::skf::slot::SKF_EnumDev];
    t->slot[kv::skf::slot::SKF_EnumDev] = nullptr;
    EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_ULONG n = 5;
    EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
    t->slot[kv::skf::slot::SKF_EnumDev] = saved;
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(PresentSlots(), (std::vector<CK_SLOT_ID>{1}));
}

// A role's remaining retries, read through the SKF library as another
// program would; ~0 when they cannot be read.
ULONG Retries(const std::string& serial, ULONG type) {
    // Calls go through the same bound table the back end uses.
    const kv::skf::SKFFunctionList* t = Backend()->FuncList();
    DEVHANDLE dev = nullptr;
    if (KV_SKF_CALL(t, SKF_ConnectDev, const_cast<char*>(serial.c_str()), &dev) != SAR_OK)
        return ~0u;
    // The application list is a run of names. Passing the buffer itself to SKF_OpenApplication
    // opens the first one.
    char apps[256] = {};
    ULONG size = sizeof apps;
    HAPPLICATION app = nullptr;
    ULONG maxRetry = 0, remain = ~0u;
    BOOL def = FALSE;
    // If the application cannot be listed or opened, remain keeps ~0 and the device is still
    // disconnected.
    if (KV_SKF_CALL(t, SKF_EnumApplication, dev, apps, &size) == SAR_OK &&
        KV_SKF_CALL(t, SKF_OpenApplication, dev, apps, &app) == SAR_OK) {
        if (KV_SKF_CALL(t, SKF_GetPINInfo, app, type, &maxRetry, &remain, &def) != SAR_OK)
            remain = ~0u;
        KV_SKF_CLOSE(t, SKF_CloseApplication, app);
    }
    KV_SKF_CLOSE(t, SKF_DisConnectDev, dev);
    return remain;
}

// Another program changes a PIN on the token.
ULONG ChangeElsewhere(const std::string& serial, ULONG type, std::string oldPin,
                      std::string newPin) {
    const kv::skf::SKFFunctionList* t = Backend()->FuncList();
    DEVHANDLE dev = nullptr;
    // Returns the first failing SKF code, or the result of SKF_ChangePIN. The retry count it
    // reports is discarded.
    ULONG r = KV_SKF_CALL(t, SKF_ConnectDev, const_cast<char*>(serial.c_str()), &dev);
    if (r != SAR_OK) return r;
    char apps[256] = {};
    ULONG size = sizeof apps, retry = 0;
    HAPPLICATION app = nullptr;
    r = KV_SKF_CALL(t, SKF_EnumApplication, dev, apps, &size);
    if (r == SAR_OK) r = KV_SKF_CALL(t, SKF_OpenApplication, dev, apps, &app);
    if (r == SAR_OK) {
        // oldPin and newPin are taken by value so data() yields the non-const char pointers the
        // call takes.
        r = KV_SKF_CALL(t, SKF_ChangePIN, app, type, oldPin.data(), newPin.data(), &retry);
        KV_SKF_CLOSE(t, SKF_CloseApplication, app);
    }
    KV_SKF_CLOSE(t, SKF_DisConnectDev, dev);
    return r;
}

// Casts away const for PKCS#11 parameters. The pointer is valid only while s lives, which for a
// temporary such as Utf("again123") is the whole call expression.
CK_UTF8CHAR* Utf(const std::string& s) {
    return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(s.c_str()));
}

TEST_F(SimTokens, LoginPinsAndRetryCounters) {
    ASSERT_NO_FATAL_FAILURE(Insert({0}));
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_TOKEN_INFO ti;
    CK_RV rv = C_GetTokenInfo(1, &ti);
    ASSERT_EQ(rv, CKR_OK);
    // The serial field is blank-padded to 16 bytes: eight characters plus eight spaces.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.serialNumber), 16), kSerials[0] + "        ");
    EXPECT_EQ(ti.flags, 0x40DUL);
    const std::string user = SuiteSettings_Get().factoryUserPin;
    const std::string so = SuiteSettings_Get().factorySoPin;
    // The remaining retries before any failure. Later steps compare against full and full - 1 to
    // see whether a retry was spent or restored.
    const ULONG full = Retries(kSerials[0], 1);
    ASSERT_NE(full, ~0u);

    CK_SESSION_HANDLE rw = 0;
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw), CKR_OK);
    rv = C_Login(rw, CKU_USER, Utf(user), user.size());
    ASSERT_EQ(rv, CKR_OK);

    // Another program changes the user PIN: the replay fails once.
    ASSERT_EQ(ChangeElsewhere(kSerials[0], 1, user, "other999"), SAR_OK);
    EXPECT_EQ(C_SetPIN(rw, Utf(user), user.size(), Utf("again123"), 8), CKR_PIN_INCORRECT);
    EXPECT_EQ(Retries(kSerials[0], 1), full - 1);
    EXPECT_EQ(C_Logout(rw), CKR_USER_NOT_LOGGED_IN);
    CK_SESSION_INFO info;
    ASSERT_EQ(C_GetSessionInfo(rw, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);

    // The SO sets a user PIN that is not the factory one: no user retry spent.
    ASSERT_EQ(C_Login(rw, CKU_SO, Utf(so), so.size()), CKR_OK);
    ASSERT_EQ(C_InitPIN(rw, Utf("fresh123"), 8), CKR_OK);
    EXPECT_EQ(Retries(kSerials[0], 1), full);
    ASSERT_EQ(C_Logout(rw), CKR_OK);
    ASSERT_EQ(C_Login(rw, CKU_USER, Utf("fresh123"), 8), CKR_OK);
    // Puts the factory PIN back, since ContainersElsewhere and later tests verify with it.
    ASSERT_EQ(C_SetPIN(rw, Utf("fresh123"), 8, Utf(user), user.size()), CKR_OK);
    ASSERT_EQ(C_Logout(rw), CKR_OK);
    // A wrong PIN costs one retry; the correct login that follows brings the count back to full.
    EXPECT_EQ(C_Login(rw, CKU_USER, Utf("wrong999"), 8), CKR_PIN_INCORRECT);
    EXPECT_EQ(Retries(kSerials[0], 1), full - 1);
    ASSERT_EQ(C_Login(rw, CKU_USER, Utf(user), user.size()), CKR_OK);
    EXPECT_EQ(Retries(kSerials[0], 1), full);

    // Pulled with the session open: the session ends with its login.
    ASSERT_NO_FATAL_FAILURE(Remove({0}));
    CK_ULONG n = 0;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 0UL);
    EXPECT_EQ(C_GetSessionInfo(rw, &info), CKR_SESSION_HANDLE_INVALID);
}

// Another program changes the token's containers through the SKF library:
// the first application, the user logged in.
ULONG ContainersElsewhere(const std::string& serial, const std::vector<std::string>& create,
                          const std::vector<std::string>& remove, bool withPair = false) {
    const kv::skf::SKFFunctionList* t = Backend()->FuncList();
    DEVHANDLE dev = nullptr;
    // Verifies the factory user PIN first. After any failure the remaining steps are skipped but
    // open handles are still closed, and the first failing code is returned.
    ULONG r = KV_SKF_CALL(t, SKF_ConnectDev, const_cast<char*>(serial.c_str()), &dev);
    if (r != SAR_OK) return r;
    char apps[256] = {};
    ULONG size = sizeof apps, retry = 0;
    HAPPLICATION app = nullptr;
    std::string pin = SuiteSettings_Get().factoryUserPin;
    r = KV_SKF_CALL(t, SKF_EnumApplication, dev, apps, &size);
    if (r == SAR_OK) r = KV_SKF_CALL(t, SKF_OpenApplication, dev, apps, &app);
    if (r == SAR_OK) {
        r = KV_SKF_CALL(t, SKF_VerifyPIN, app, 1, pin.data(), &retry);
        // Creations run before deletions, so a new container exists while the one it replaces is
        // still present. With withPair, each new container also gets a 1024-bit RSA key pair.
        for (const std::string& c : create) {
            HCONTAINER h = nullptr;
            if (r == SAR_OK)
                r = KV_SKF_CALL(t, SKF_CreateContainer, app, const_cast<char*>(c.c_str()), &h);
            RSAPUBLICKEYBLOB blob{};
            if (r == SAR_OK && withPair) r = KV_SKF_CALL(t, SKF_GenRSAKeyPair, h, 1024, &blob);
            // Each container handle is closed even when key generation failed.
            if (h != nullptr) KV_SKF_CLOSE(t, SKF_CloseContainer, h);
        }
        for (const std::string& c : remove)
            if (r == SAR_OK)
                r = KV_SKF_CALL(t, SKF_DeleteContainer, app, const_cast<char*>(c.c_str()));
        KV_SKF_CLOSE(t, SKF_CloseApplication, app);
    }
    KV_SKF_CLOSE(t, SKF_DisConnectDev, dev);
    return r;
}

// The storage mode the tokens report.
ULONG g_storage = 17;
// Ignores the device, zeroes the whole structure, then fills in only the storage mode; it always
// succeeds. Tests set g_storage before the open that reads it.
ULONG StorageMode(DEVHANDLE, UKeyInfo* info) {
    std::memset(info, 0, sizeof *info);
    info->ulStorageMode = g_storage;
    return SAR_OK;
}

// For one test: the tokens report the storage mode g_storage, and the
// temporary attribute file lives in a private runtime folder.
struct StorageModes {
    // Members initialise in declaration order, so saved is read before the constructor body
    // replaces the entry. On destruction, runtime goes before tmp, the folder it names.
    kv::skf::SKFFunctionList* t = Backend()->FuncList();
    void* saved = t->slot[kv::skf::slot::SKF_GetUKeyInfo];
    kv_test::TempFolder tmp;
    kv_test::ScopedEnv runtime{"XDG_RUNTIME_DIR", tmp.path()};
    StorageModes() {
        t->slot[kv::skf::slot::SKF_GetUKeyInfo] = reinterpret_cast<void*>(&StorageMode);
    }
    ~StorageModes() { t->slot[kv::skf::slot::SKF_GetUKeyInfo] = saved; }
};

// Names of used records in slot 1's attribute image, in record order. "no image" stands for a
// missing slot or image, so comparisons with real names fail.
std::vector<std::string> ContainerRecords() {
    std::vector<std::string> out;
    CSlotTokenObj* slot = GetP11lib()->GetSlot(1);
    const p11attr::P11AttrImage* img =
        slot != nullptr ? UlvarTestView::AttrImage(slot->TokenCtx()) : nullptr;
    if (img == nullptr) return {"no image"};
    for (std::size_t i = 0; i < p11attr::kConts; ++i)
        if (img->contUsed[i] == 1) out.push_back(p11attr::FieldText(img->conts[i].name));
    return out;
}

// In each storage mode, the next open brings the attribute store in line
// with containers another program made or deleted; in the stored modes a
// record that stays keeps its place.
TEST_F(SimTokens, AttributeStoreFollowsChangesElsewhere) {
    using Names = std::vector<std::string>;
    // Created before any C_Initialize, so the tokens report g_storage from their first open; it
    // restores the table entry when the test ends.
    StorageModes reported;
    ASSERT_NO_FATAL_FAILURE(Insert({2}));
    const std::string& serial = kSerials[2];
    struct Mode {
        ULONG storage;
        const char* c1;
        const char* c2;
        const char* c3;
    } modes[] = {{17, "F1", "F2", "F3"}, {0, "T1", "T2", "T3"}, {1, "O1", "O2", "O3"}};
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.storage);
        g_storage = m.storage;
        const ULONG r = ContainersElsewhere(serial, {m.c1, m.c2}, {});
        ASSERT_EQ(r, SAR_OK);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        CK_TOKEN_INFO ti;
        // C_GetTokenInfo opens the token, and that open brings the attribute store in line with
        // what was made elsewhere.
        ASSERT_EQ(C_GetTokenInfo(1, &ti), CKR_OK);
        EXPECT_EQ(ContainerRecords(), (Names{m.c1, m.c2}));
        ASSERT_EQ(C_Finalize(nullptr), CKR_OK);

        ASSERT_EQ(ContainersElsewhere(serial, {m.c3}, {m.c1}), SAR_OK);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(C_GetTokenInfo(1, &ti), CKR_OK);
        // c3 is made before c1 is deleted. In mode 1 the records come in the order c2, c3; in the
        // other modes c3 takes c1's former record place, ahead of c2.
        EXPECT_EQ(ContainerRecords(), (m.storage == 1 ? Names{m.c2, m.c3} : Names{m.c3, m.c2}));
        ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
        // Deletes the remaining containers so the next mode starts without this mode's containers.
        ASSERT_EQ(ContainersElsewhere(serial, {}, {m.c2, m.c3}), SAR_OK);
    }
}

// In each storage mode, while a session stays open: the next session
// lists the containers another program made meanwhile; one it deleted
// leaves, its handle invalid, and the container made in its place answers
// another handle; one that stays keeps its handle.
TEST_F(SimTokens, AnOpenTokenFollowsChangesElsewhere) {
    using Names = std::vector<std::string>;
    StorageModes reported;
    ASSERT_NO_FATAL_FAILURE(Insert({2}));
    const std::string& serial = kSerials[2];
    // Looks up the public key whose label is the given name, asking for up to two matches so a
    // duplicate shows up as n = 2. It gives CK_INVALID_HANDLE when none is found.
    auto keyOf = [](CK_SESSION_HANDLE s, const std::string& label) {
        CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                               {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
        CK_OBJECT_HANDLE found[2] = {};
        CK_ULONG n = 0;
        EXPECT_EQ(C_FindObjectsInit(s, tmpl, 2), CKR_OK);
        EXPECT_EQ(C_FindObjects(s, found, 2, &n), CKR_OK);
        EXPECT_EQ(C_FindObjectsFinal(s), CKR_OK);
        EXPECT_LE(n, 1u) << label;
        return n == 1 ? found[0] : CK_INVALID_HANDLE;
    };
    for (ULONG storage : {17ul, 0ul, 1ul}) {
        SCOPED_TRACE(storage);
        g_storage = storage;
        // Names carry the mode number, so each iteration works on its own containers.
        const std::string c1 = "H1." + std::to_string(storage),
                          c2 = "H2." + std::to_string(storage),
                          c3 = "H3." + std::to_string(storage);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        CK_SESSION_HANDLE holder = 0, s = 0;
        // holder stays open through the whole iteration, keeping the token open while containers
        // change elsewhere. s is reopened later, and C_Finalize ends every session.
        ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &holder), CKR_OK);
        // withPair makes a key pair in each container, so each has a public key for keyOf to find.
        ASSERT_EQ(ContainersElsewhere(serial, {c1, c2}, {}, true), SAR_OK);
        ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
        EXPECT_EQ(ContainerRecords(), (Names{c1, c2}));
        const CK_OBJECT_HANDLE k1 = keyOf(s, c1), k2 = keyOf(s, c2);
        ASSERT_NE(k1, CK_INVALID_HANDLE);
        ASSERT_NE(k2, CK_INVALID_HANDLE);

        // c3 takes the record slot c1 left in the stored images.
        ASSERT_EQ(ContainersElsewhere(serial, {c3}, {c1}, true), SAR_OK);
        ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
        EXPECT_EQ(ContainerRecords(), (storage == 1 ? Names{c2, c3} : Names{c3, c2}));
        // The deleted container's key is gone, and its old handle k1 now answers
        // CKR_OBJECT_HANDLE_INVALID. c2 keeps k2, and c3 gets a handle other than k1.
        EXPECT_EQ(keyOf(s, c1), CK_INVALID_HANDLE);
        EXPECT_EQ(keyOf(s, c2), k2);
        const CK_OBJECT_HANDLE k3 = keyOf(s, c3);
        EXPECT_NE(k3, CK_INVALID_HANDLE);
        EXPECT_NE(k3, k1);
        CK_OBJECT_CLASS cls = 0;
        CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
        EXPECT_EQ(C_GetAttributeValue(s, k1, &a, 1), CKR_OBJECT_HANDLE_INVALID);
        ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
        ASSERT_EQ(ContainersElsewhere(serial, {}, {c2, c3}), SAR_OK);
    }
}

// Object-id mode: the record of a container made elsewhere is what the
// token's listing says, the same at every open; a CKA_ID given through the
// back end renames the container and comes back from the listing.
TEST_F(SimTokens, ObjectIdListingRoundTrip) {
    StorageModes reported;
    // Mode 1 is set before C_Initialize, so the first open already uses it.
    g_storage = 1;
    ASSERT_NO_FATAL_FAILURE(Insert({3}));
    const ULONG r = ContainersElsewhere(kSerials[3], {"NoId"}, {});
    ASSERT_EQ(r, SAR_OK);
    // Looks the record up again on each call instead of keeping a pointer, since the image is
    // rebuilt after each Initialize.
    auto record = []() -> const p11attr::ContRecord* {
        const p11attr::P11AttrImage* img =
            UlvarTestView::AttrImage(GetP11lib()->GetSlot(1)->TokenCtx());
        for (std::size_t i = 0; img != nullptr && i < p11attr::kConts; ++i)
            if (img->contUsed[i] == 1 && p11attr::FieldText(img->conts[i].name) == "NoId")
                return &img->conts[i];
        return nullptr;
    };
    auto idOf = [](const p11attr::ContRecord* c) {
        return std::string(reinterpret_cast<const char*>(c->id), c->idLen);
    };
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_TOKEN_INFO ti;
    ASSERT_EQ(C_GetTokenInfo(1, &ti), CKR_OK);
    ASSERT_NE(record(), nullptr);
    // The ID recorded at the first open must come back unchanged at the second open.
    const std::string first = idOf(record());
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(C_GetTokenInfo(1, &ti), CKR_OK);
    ASSERT_NE(record(), nullptr);
    EXPECT_EQ(idOf(record()), first);

    DevTokenCtx* ctx = GetP11lib()->GetSlot(1)->TokenCtx();
    const std::string user = SuiteSettings_Get().factoryUserPin;
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    // The user logs in through C_Login before the back end is called directly.
    ASSERT_EQ(C_Login(h, CKU_USER, Utf(user), user.size()), CKR_OK);
    // The object handle is formed by OR-ing the record's index into a fixed constant; the new
    // CKA_ID is "k1", two bytes long.
    const CK_RV rv = Backend()->ModifyDevObj(ctx, 0x01010000u | record()->index, "NoId",
                                             reinterpret_cast<const CK_BYTE*>("k1"), 2);
    ASSERT_EQ(rv, CKR_OK);
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(C_GetTokenInfo(1, &ti), CKR_OK);
    ASSERT_NE(record(), nullptr);
    // After a fresh open the record carries "k1" as read back from the token's listing.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record()->id), record()->idLen), "k1");
}

}  // namespace
