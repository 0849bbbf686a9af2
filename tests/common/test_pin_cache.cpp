// The shared log level and the PIN cache in LogPinMapping.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "common/pin_cache.h"
#include "platform/file_lock.h"
#include "common/suite_settings.h"
#include "child.h"
#include "test_env.h"

#ifdef KV_TEST_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

// Tests the PIN cache kept in the per-user log/PIN mapping: a log-level word at byte 0 and a PIN
// record at kPinCacheRecordOffset. Each test builds caller contexts with App(), registers device
// names in the process's table with Sync(), then calls PinCache_Store, Lookup and Remove. It
// checks the results both through the context and by reading the record's raw bytes through
// Record(). When the mapping is missing or its header is foreign, the operations fall back to the
// process's own table. Forked children check that other processes see entries, that concurrent
// writers lose no update, and that a lock left by a dead process is taken over.
static_assert(sizeof(PinCacheSlot) == 72 && offsetof(PinCacheSlot, pinLength) == 64 &&
              offsetof(PinCacheSlot, tick) == 68);
// A device entry is a 260-byte names field followed by eight 72-byte slots: 260 + 8 × 72 = 836, so
// slots start at 260.
static_assert(sizeof(PinCacheDevice) == 836 && offsetof(PinCacheDevice, slots) == 260);
// The record is a 5-byte header followed by eight device entries: 5 + 8 × 836 = 6693, with
// devices[1] at 5 + 836 = 841.
static_assert(sizeof(PinCacheRecord) == 6693 && offsetof(PinCacheRecord, devices) == 5 &&
              offsetof(PinCacheRecord, devices[1]) == 5 + 836);
// The process table is the eight device entries without the header: 8 × 836 = 6688.
static_assert(sizeof(PinCacheTable) == 6688);

namespace {

// The two records of a caller that the cache works on.
struct TestDev {
    // Compared within its 260 bytes; App() keeps the last byte zero, so at most 259 characters are
    // used.
    char szDevPath[260];
};
struct TestApp {
    // Plain PIN bytes. They need no terminator, and ulPinLength counts them.
    uint8_t szPin[32];
    uint32_t ulPinLength;
    uint32_t dwPinTick;
    // May be filled to all 32 bytes with no terminator; the cache matches it exactly within the
    // field.
    char szAppName[32];
    TestDev* pCtx;
};

struct Token {
    std::string path, serial;
};

// prefix followed by n in decimal ("app3").
std::string Numbered(const char* prefix, int n) {
    std::string s = prefix;
    s += std::to_string(n);
    return s;
}

// Builds one kPinCacheNamesSize entry per token: path, a NUL, serial, then zeros. For example,
// Token{"C", ""} gives 'C' followed by zeros.
std::vector<char> NameList(const std::vector<Token>& tokens) {
    std::vector<char> buf(tokens.size() * kPinCacheNamesSize, 0);
    for (size_t i = 0; i < tokens.size(); ++i) {
        char* e = buf.data() + i * kPinCacheNamesSize;
        std::memcpy(e, tokens[i].path.data(), tokens[i].path.size());
        std::memcpy(e + tokens[i].path.size() + 1, tokens[i].serial.data(),
                    tokens[i].serial.size());
    }
    return buf;
}

void Sync(const std::vector<Token>& tokens) {
    auto buf = NameList(tokens);
    // Passes the token count, not the byte count; an empty vector clears the process's device
    // list.
    PinCache_SyncDevices(buf.data(), tokens.size());
}

// A store routine written the way the provider writes its own: one session
// from load to save.
void ProviderStore(const TestApp& app) {
    // The recursive PIN-cache lock is held across the whole session, so in-process callers of
    // PinCache_Store and this routine do not interleave between Load and Save.
    std::lock_guard<std::recursive_mutex> lock(PinCacheLock());
    PinCacheSession session;
    PinCacheTable table;
    // A nonzero status means there is no usable record (no mapping, foreign header, …), so nothing
    // is stored.
    if (session.Load(&table) != 0) return;
    PinCacheDevice* d =
        PinCache_FindDevice(&table, app.pCtx->szDevPath, sizeof app.pCtx->szDevPath);
    if (d == nullptr) return;
    PinCacheSlot* s = PinCache_FindSlot(d, app.szAppName, sizeof app.szAppName);
    // The application's existing slot is reused before a free one is taken, so a second store
    // replaces the PIN instead of adding a duplicate.
    if (s == nullptr) s = PinCache_FreeSlot(d);
    if (s == nullptr) return;
    // The slot is zeroed first, so bytes left from a longer earlier PIN or name do not remain.
    std::memset(s, 0, sizeof *s);
    std::memcpy(s->appName, app.szAppName, sizeof s->appName);
    std::memcpy(s->pin, app.szPin, app.ulPinLength);
    s->pinLength = static_cast<uint8_t>(app.ulPinLength);
    session.Save(&table);
}

class PinCacheTest : public CommonEnv {
protected:
    void SetUp() override {
        CommonEnv::SetUp();
        // Resets the process's device table, so a test does not inherit devices registered by an
        // earlier test.
        PinCache_SyncDevices(nullptr, 0);  // empty process table (no mapping yet)
    }
    // An application context on device path dev.
    TestApp App(const std::string& dev, const std::string& app, const std::string& pin = "") {
        // Each TestDev is owned by devs_ through a unique_ptr, so pCtx stays valid for the whole
        // test even as the vector grows.
        devs_.push_back(std::make_unique<TestDev>());
        TestDev* d = devs_.back().get();
        std::memset(d, 0, sizeof *d);
        std::memcpy(d->szDevPath, dev.data(), std::min(dev.size(), sizeof d->szDevPath - 1));
        TestApp a{};
        std::memcpy(a.szAppName, app.data(), std::min(app.size(), sizeof a.szAppName));
        std::memcpy(a.szPin, pin.data(), std::min(pin.size(), sizeof a.szPin));
        // The length is the full string size even when it exceeds 32. This lets tests pass a
        // 32-byte PIN, one too long to be cached.
        a.ulPinLength = static_cast<uint32_t>(pin.size());
        a.pCtx = d;
        return a;
    }
    // A view of the record inside the mapping, used to check the cache's raw layout after each
    // operation.
    PinCacheRecord* Record() {
        return reinterpret_cast<PinCacheRecord*>(MappingBytes() + kPinCacheRecordOffset);
    }
    static std::string Pin(const TestApp& a) {
        return std::string(reinterpret_cast<const char*>(a.szPin), a.ulPinLength);
    }
    std::vector<std::unique_ptr<TestDev>> devs_;
};

const Token kA{"\\\\?\\usbstor#cdrom&ven_kv#a1", "SNA0001"};
const Token kB{"\\\\?\\usbstor#cdrom&ven_kv#b2", "SNB0002"};

TEST_F(PinCacheTest, SealAndUnseal) {
    uint8_t plain[32] = "123456", sealed[32], back[32];
    EXPECT_EQ(PinCache_Seal(plain, sealed), 0);
    // A sealed PIN must differ from the plain bytes.
    EXPECT_NE(std::memcmp(plain, sealed, 32), 0);
    EXPECT_EQ(PinCache_Unseal(sealed, back), 0);
    EXPECT_EQ(std::memcmp(plain, back, 32), 0);
    // In place; the two 16-byte halves are enciphered alike (ECB).
    uint8_t twice[32];
    std::memcpy(twice, plain, 16);
    std::memcpy(twice + 16, plain, 16);
    // Sealing works in place, with the same buffer as input and output.
    PinCache_Seal(twice, twice);
    EXPECT_EQ(std::memcmp(twice, twice + 16, 16), 0);
    // Equal 16-byte blocks seal alike. Because plain's first half is the same block, the result
    // also matches the first half of sealed.
    EXPECT_EQ(std::memcmp(twice, sealed, 16), 0);
#ifdef KV_TEST_HAVE_OPENSSL
    // SM4-ECB under the suite's PIN-cache key, as every deliverable seals it.
    const EVP_CIPHER* sm4 = EVP_sm4_ecb();
    if (sm4 != nullptr) {
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        ASSERT_EQ(
            EVP_EncryptInit_ex(c, sm4, nullptr, SuiteSettings_Get().pinCacheKey.data(), nullptr),
            1);
        // Padding is off, so 32 input bytes give exactly two cipher blocks, comparable byte for
        // byte with sealed.
        EVP_CIPHER_CTX_set_padding(c, 0);
        uint8_t want[32];
        int n = 0;
        ASSERT_EQ(EVP_EncryptUpdate(c, want, &n, plain, 32), 1);
        EVP_CIPHER_CTX_free(c);
        EXPECT_EQ(std::memcmp(want, sealed, 32), 0);
    }
#endif
    // A null input is reported as an error instead of being sealed.
    EXPECT_NE(PinCache_Seal(nullptr, sealed), 0);
}

TEST_F(PinCacheTest, SharedLevelWord) {
    int32_t level = 77;
    // Before any mapping exists, both the read and the write report -2, and level is not relied
    // on.
    EXPECT_EQ(SharedLogLevel_Read(&level), -2);
    EXPECT_EQ(SharedLogLevel_Write(3), -2);
    CreateMapping(1);
    EXPECT_EQ(SharedLogLevel_Read(&level), 0);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(SharedLogLevel_Write(4), 0);
    // The level is the mapping's first byte.
    EXPECT_EQ(MappingBytes()[0], 4);
    EXPECT_EQ(log_ReadSharedLevel(), 4);
    kv::plat::SharedMemory again;
    // A second create of the same name reports Exists, so one mapping is shared per user.
    EXPECT_EQ(LogPinMapping_Create(again), kv::plat::ShmResult::Exists);
    EXPECT_NE(LogPinMapping_Name().find("_SRV_MAPFILE_LOG_PIN_X64_u" +
                                        std::to_string(kv::plat::UserId()) + suffix_),
              std::string::npos);
}

TEST_F(PinCacheTest, FirstLoadWritesHeader) {
    CreateMapping(1);
    const uint8_t* rec = MappingBytes() + kPinCacheRecordOffset;
    // The header's second byte is still zero, so the record has not been initialised yet.
    EXPECT_EQ(rec[1], 0);
    PinCacheTable t;
    // The table is filled with 0xEE so that the all-zero check below proves Load wrote every byte.
    std::memset(&t, 0xEE, sizeof t);
    EXPECT_EQ(PinCache_Load(&t), 0);
    const uint8_t header[5] = {0x01, 0x28, 0x7F, 0x1A, 0x20};
    // The first Load stamps the 5-byte header into the record.
    EXPECT_EQ(std::memcmp(rec, header, 5), 0);
    PinCacheTable zero{};
    EXPECT_EQ(std::memcmp(&t, &zero, sizeof t), 0);
    EXPECT_EQ(MappingBytes()[0], 1);  // the level word is not touched
}

uint32_t FixedTick() { return 0x01020304; }

TEST_F(PinCacheTest, StoreSealsAndLookupFindsByEitherName) {
    CreateMapping();
    // A fixed tick makes the stored tick value exactly checkable.
    kv::plat::SetTickSource(&FixedTick);
    Sync({kA, kB});
    TestApp a = App(kB.path, "APP1", "123456");
    PinCache_Store(&a);
    // Store also writes the tick it used back into the context.
    EXPECT_EQ(a.dwPinTick, 0x01020304u);

    // B's entry (the second) holds the sealed PIN, its length and the tick.
    PinCacheRecord* rec = Record();
    EXPECT_STREQ(rec->devices[1].names, kB.path.c_str());
    EXPECT_STREQ(rec->devices[1].names + kB.path.size() + 1, kB.serial.c_str());
    const PinCacheSlot& s = rec->devices[1].slots[0];
    EXPECT_STREQ(s.appName, "APP1");
    EXPECT_EQ(s.pinLength, 6);
    // The tick is kept as four bytes, least significant first: 0x01020304 is stored as 04 03 02
    // 01.
    EXPECT_EQ(std::memcmp(s.tick, "\x04\x03\x02\x01", 4), 0);
    // The plain PIN must not appear anywhere in the slot's 32 pin bytes.
    EXPECT_EQ(::memmem(s.pin, 32, "123456", 6), nullptr);
    uint8_t open[32];
    PinCache_Unseal(s.pin, open);
    EXPECT_STREQ(reinterpret_cast<char*>(open), "123456");
    // Only B's entry got a slot; A's first slot stays empty.
    EXPECT_EQ(rec->devices[0].slots[0].appName[0], 0);

    // Another context, named by serial number in other case.
    TestApp b = App("snb0002", "APP1");
    // The device is matched by its serial number, ignoring case ("snb0002" against "SNB0002").
    EXPECT_EQ(PinCache_Lookup(&b), 1);
    EXPECT_EQ(Pin(b), "123456");
    EXPECT_EQ(b.dwPinTick, 0x01020304u);
    TestApp other = App(kA.path, "APP1");
    EXPECT_EQ(PinCache_Lookup(&other), 0);
    TestApp otherApp = App(kB.path, "app1");  // application names match exactly
    // Application names are compared with case, so "app1" does not find "APP1".
    EXPECT_EQ(PinCache_Lookup(&otherApp), 0);

    // Another process of the user sees it.
    pid_t pid = fork();
    if (pid == 0) {
        TestApp c = App(kB.path, "APP1");
        // The child's exit code carries the result, because gtest expectations cannot be reported
        // from the child.
        _exit(PinCache_Lookup(&c) == 1 && Pin(c) == "123456" ? 0 : 1);
    }
    int status = 0;
    kv_test::WaitPid(pid, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(PinCacheTest, SlotsReplaceFillAndRemove) {
    CreateMapping();
    Sync({kA});
    TestApp a = App(kA.path, "APP", "111111");
    PinCache_Store(&a);
    TestApp a2 = App(kA.path, "APP", "22222222");
    PinCache_Store(&a2);
    TestApp look = App(kA.path, "APP");
    EXPECT_EQ(PinCache_Lookup(&look), 1);
    // The second store to the same application replaced the PIN instead of taking a new slot.
    EXPECT_EQ(Pin(look), "22222222");

    // A 32-character name fills its field without terminator and matches.
    const std::string longName(32, 'N');
    TestApp l = App(kA.path, longName, "3333");
    PinCache_Store(&l);
    // The long name took slot 1, because APP kept slot 0.
    EXPECT_EQ(std::memcmp(Record()->devices[0].slots[1].appName, longName.data(), 32), 0);
    TestApp ll = App(kA.path, longName);
    EXPECT_EQ(PinCache_Lookup(&ll), 1);
    EXPECT_EQ(Pin(ll), "3333");

    // Eight slots: a ninth application is not stored.
    for (int i = 0; i < 6; ++i) {
        TestApp x = App(kA.path, Numbered("X", i), "9999");
        PinCache_Store(&x);
    }
    TestApp ninth = App(kA.path, "NINTH", "1234");
    PinCache_Store(&ninth);
    TestApp nl = App(kA.path, "NINTH");
    // With all eight slots taken, the ninth store is dropped.
    EXPECT_EQ(PinCache_Lookup(&nl), 0);

    // Remove clears the context and frees the slot.
    TestApp r = App(kA.path, "APP", "22222222");
    PinCache_Remove(&r);
    // Remove also wipes the PIN held in the context.
    EXPECT_EQ(r.ulPinLength, 0u);
    EXPECT_EQ(r.szPin[0], 0);
    EXPECT_EQ(Record()->devices[0].slots[0].appName[0], 0);
    TestApp gone = App(kA.path, "APP");
    EXPECT_EQ(PinCache_Lookup(&gone), 0);
    // Lookup keeps a PIN that the context held before.
    TestApp held = App(kA.path, "APP", "5555");
    // Even with APP's slot gone, a context that already holds a PIN gets 1 back and keeps its own
    // PIN.
    EXPECT_EQ(PinCache_Lookup(&held), 1);
    EXPECT_EQ(Pin(held), "5555");
}

TEST_F(PinCacheTest, PinTooLongIsNotCached) {
    CreateMapping();
    Sync({kA});
    TestApp a = App(kA.path, "APP", "1234");
    PinCache_Store(&a);
    TestApp big = App(kA.path, "APP", std::string(32, '7'));
    PinCache_Store(&big);
    TestApp look = App(kA.path, "APP");
    // The 32-byte PIN is refused, and the store also clears the 4-digit PIN cached earlier.
    EXPECT_EQ(PinCache_Lookup(&look), 0);  // the older PIN went too
    TestApp max = App(kA.path, "APP", std::string(31, '7'));
    PinCache_Store(&max);
    // 31 bytes is the longest PIN that is cached.
    EXPECT_EQ(PinCache_Lookup(&look), 1);
    EXPECT_EQ(Pin(look), std::string(31, '7'));
}

TEST_F(PinCacheTest, SyncDropsAddsAndIsBounded) {
    CreateMapping();
    Sync({kA, kB});
    TestApp a = App(kA.path, "APP", "1111");
    PinCache_Store(&a);
    // Entries whose names are no longer listed are freed; new names take free entries.
    Sync({kB, Token{"C", ""}});  // A gone, C new (no serial number)
    PinCacheRecord* rec = Record();
    // C took entry 0, freed from A, and its slots were cleared.
    EXPECT_EQ(rec->devices[0].names[0], 'C');  // A's entry was freed and reused
    EXPECT_EQ(rec->devices[0].slots[0].appName[0], 0);
    // B stays in entry 1, so surviving devices keep their place.
    EXPECT_STREQ(rec->devices[1].names, kB.path.c_str());

    Sync({});
    for (const PinCacheDevice& d : rec->devices) EXPECT_EQ(d.names[0], 0);
    Sync({kA});
    TestApp look = App(kA.path, "APP");
    // A re-added device starts with empty slots; the earlier PIN is not restored.
    EXPECT_EQ(PinCache_Lookup(&look), 0);  // back, with empty slots

    std::vector<Token> nine;
    for (int i = 0; i < 9; ++i) nine.push_back({Numbered("dev", i), Numbered("sn", i)});
    Sync(nine);
    TestApp last = App("dev8", "APP", "1234");
    PinCache_Store(&last);
    // Here Lookup gives 0 although the context holds a PIN, because no device entry matches dev8.
    EXPECT_EQ(PinCache_Lookup(&last), 0);  // the ninth token has no entry
    TestApp seventh = App("SN7", "APP", "1234");
    // Given by the upper-case serial "SN7", the store lands in dev7's entry, which the lookup by
    // path then finds.
    PinCache_Store(&seventh);
    TestApp s7 = App("dev7", "APP");
    EXPECT_EQ(PinCache_Lookup(&s7), 1);
}

TEST_F(PinCacheTest, ForeignHeaderIsLeftAlone) {
    CreateMapping();
    Sync({kA});
    // A different version byte makes the header foreign to this code.
    Record()->version = 0x02;
    std::vector<uint8_t> before(MappingBytes(), MappingBytes() + kLogPinMappingSize);
    PinCacheTable t;
    std::memset(&t, 0xAB, sizeof t);
    // Load reports -3 and leaves the table untouched, as the 0xAB byte shows.
    EXPECT_EQ(PinCache_Load(&t), -3);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&t)[100], 0xAB);  // table unchanged
    TestApp a = App(kA.path, "APP", "1111");
    PinCache_Store(&a);
    Sync({kB});
    // Neither Store nor Sync wrote anything into the foreign mapping.
    EXPECT_EQ(std::memcmp(before.data(), MappingBytes(), before.size()), 0);
    // The operations went on with the process's own table.
    TestApp look = App(kB.path, "APP", "2222");
    PinCache_Store(&look);
    TestApp back = App(kB.path, "APP");
    EXPECT_EQ(PinCache_Lookup(&back), 1);
}

TEST_F(PinCacheTest, WithoutMappingTheProcessTableServes) {
    PinCacheTable t{};
    // Without a mapping, Load, Save and a session all report -2.
    EXPECT_EQ(PinCache_Load(&t), -2);
    EXPECT_EQ(PinCache_Save(&t), -2);
    PinCacheSession session;
    EXPECT_EQ(session.status(), -2);
    EXPECT_EQ(session.Load(&t), -2);
    Sync({kA});
    TestApp a = App(kA.path, "APP", "4321");
    PinCache_Store(&a);
    TestApp look = App(kA.path, "APP");
    // Sync, Store and Lookup still work through the process's own table.
    EXPECT_EQ(PinCache_Lookup(&look), 1);
    EXPECT_EQ(Pin(look), "4321");
}

TEST_F(PinCacheTest, CorruptRecordIsReadWithinItsFields) {
    CreateMapping();
    PinCacheTable t{};
    // This first Load writes the header, so the corrupt bytes below sit under a valid header.
    ASSERT_EQ(PinCache_Load(&t), 0);  // header written
    PinCacheDevice& d = Record()->devices[0];
    // The names field has no terminator; the cache must still compare it only within its 260
    // bytes.
    std::memset(d.names, 'A', sizeof d.names);  // no terminator anywhere
    PinCacheSlot& s0 = d.slots[0];
    std::memset(s0.appName, 'P', sizeof s0.appName);
    uint8_t pin[32];
    std::memset(pin, 'B', sizeof pin);  // no terminator either
    PinCache_Seal(pin, s0.pin);
    s0.pinLength = 31;
    PinCacheSlot& s1 = d.slots[1];
    std::memcpy(s1.appName, "X", 2);
    PinCache_Seal(pin, s1.pin);
    // A length of 200 goes past the 32-byte pin field.
    s1.pinLength = 200;  // longer than its field
    Record()->devices[1].names[0] = 'Z';
    std::memset(Record()->devices[1].names + 1, 0, 259);
    Record()->devices[1].slots[0].appName[0] = 'Q';
    // A length of 255 also goes past the field.
    Record()->devices[1].slots[0].pinLength = 255;

    // 259 'A's match the unterminated field, which App() truncates to the same 259 bytes.
    const std::string dev(259, 'A');
    TestApp a = App(dev, std::string(32, 'P'));
    EXPECT_EQ(PinCache_Lookup(&a), 1);
    EXPECT_EQ(a.ulPinLength, 31u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a.szPin), 31), std::string(31, 'B'));
    // The PIN read from the record comes back terminated after its 31 bytes.
    EXPECT_EQ(a.szPin[31], 0);
    TestApp x = App(dev, "X");
    // The slot whose length is larger than its field is not returned.
    EXPECT_EQ(PinCache_Lookup(&x), 0);
    TestApp q = App("z", "Q");
    EXPECT_EQ(PinCache_Lookup(&q), 0);

    PinCacheTable table;
    ASSERT_EQ(PinCache_Load(&table), 0);
    // Load forces the last byte of a names field to zero.
    EXPECT_EQ(table.devices[0].names[259], 0);
    EXPECT_EQ(table.devices[0].slots[1].appName[0], 0);  // the corrupt slot is dropped
    // The PIN is terminated at index 31 in the loaded table.
    EXPECT_EQ(table.devices[0].slots[0].pin[31], 0);
}

TEST_F(PinCacheTest, ConcurrentProcessesLoseNoUpdate) {
    CreateMapping();
    // Four processes, each with its own device, store 8 applications over 20 rounds. Each PIN
    // encodes process, application and round, so any older round found at the end shows a lost
    // update.
    constexpr int kProcs = 4, kApps = 8, kRounds = 20;
    std::vector<Token> tokens;
    for (int i = 0; i < kProcs; ++i) tokens.push_back({Numbered("dev", i), ""});
    Sync(tokens);
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            for (int r = 0; r < kRounds; ++r)
                for (int a = 0; a < kApps; ++a) {
                    TestApp app =
                        App(Numbered("dev", p), Numbered("app", a),
                            Numbered("p", p).append(Numbered("a", a)).append(Numbered("r", r)));
                    // Even processes use PinCache_Store and odd ones use the provider-style
                    // session, so both kinds of writer race on the same record.
                    if (p % 2 == 0) {
                        PinCache_Store(&app);
                    } else {
                        // A module with store routines of its own (the provider).
                        ProviderStore(app);
                    }
                }
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        kv_test::WaitPid(pid, &status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int p = 0; p < kProcs; ++p)
        for (int a = 0; a < kApps; ++a) {
            TestApp app = App(Numbered("dev", p), Numbered("app", a));
            ASSERT_EQ(PinCache_Lookup(&app), 1) << p << " " << a;
            EXPECT_EQ(Pin(app),
                      Numbered("p", p).append(Numbered("a", a)).append(Numbered("r", kRounds - 1)));
        }
}

TEST_F(PinCacheTest, LockOfADeadProcessIsTakenOver) {
    CreateMapping();
    Sync({kA});
    pid_t pid = fork();
    if (pid == 0) {
        kv::plat::SharedMemory m;
        if (LogPinMapping_Open(m) != kv::plat::ShmResult::Ok) _exit(2);
        // Dies holding the record's lock.
        _exit(kv::plat::WaitFileLock(m.fd(), 1000) == kv::plat::WaitResult::Acquired ? 0 : 1);
    }
    int status = 0;
    kv_test::WaitPid(pid, &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    TestApp a = App(kA.path, "APP", "1357");
    // The parent's store must still get through to the record despite the lock the child left
    // behind.
    PinCache_Store(&a);
    TestApp look = App(kA.path, "APP");
    EXPECT_EQ(PinCache_Lookup(&look), 1);
    EXPECT_EQ(Record()->devices[0].slots[0].pinLength, 4);
}

TEST_F(PinCacheTest, ServiceDropsADevice) {
    CreateMapping();
    Sync({kA, kB});
    TestApp a = App(kA.path, "APP", "1111");
    PinCache_Store(&a);
    std::string upper = kA.path;
    for (char& c : upper) c = static_cast<char>(toupper(c));
    // RemoveDevice matches the path ignoring case, then clears the names and every slot of the
    // entry.
    EXPECT_EQ(PinCache_RemoveDevice(upper.c_str()), 0);
    EXPECT_EQ(Record()->devices[0].names[0], 0);
    EXPECT_EQ(Record()->devices[0].slots[0].appName[0], 0);
    // It also accepts a serial number, in any case.
    EXPECT_EQ(PinCache_RemoveDevice("snb0002"), 0);
    EXPECT_EQ(Record()->devices[1].names[0], 0);
    LogPinMapping_Remove();
    // Once the mapping is removed, RemoveDevice reports -2.
    EXPECT_EQ(PinCache_RemoveDevice("x"), -2);
}

uint32_t g_handTick = 0;
// The tests move this clock by hand, so a recheck happens only when a test adds 1000.
uint32_t HandTick() { return g_handTick; }

TEST_F(PinCacheTest, OtherUsersMappings) {
    // Creating files owned by another user needs root.
    if (kv::plat::UserId() != 0) GTEST_SKIP() << "needs root";
    constexpr uint32_t kOther = 12345;
    // A mapping under the caller's name that belongs to someone else is
    // refused (as another process's new mapping is, it is looked at within a
    // second).
    kv::plat::SetTickSource(&HandTick);
    kv::plat::SharedMemory foreign;
    ASSERT_EQ(kv::plat::SharedMemory::Create(LogPinMapping_Folder(kv::plat::kCallerUid, true),
                                             LogPinMapping_Name(), kLogPinMappingSize, 0600,
                                             foreign, kOther),
              kv::plat::ShmResult::Ok);
    // Advancing the clock by 1000 makes the next look examine the mapping again, and so find its
    // owner.
    g_handTick += 1000;
    // A mapping owned by someone else is not used: the level reads -1 and Load reports -5.
    EXPECT_EQ(log_ReadSharedLevel(), -1);
    PinCacheTable t{};
    EXPECT_EQ(PinCache_Load(&t), -5);
    foreign.Close();
    LogPinMapping_Remove();

    // Root (the service) prunes another user's cache, which it never maps
    // (the user could shrink it under the mapping): its own folder for the
    // user, and the user's file in it.
    kv::plat::SharedMemory theirs;
    ASSERT_EQ(LogPinMapping_Create(theirs, 1, kOther), kv::plat::ShmResult::Ok);
    // Root creates the other user's cache without mapping it, so data() is null.
    EXPECT_EQ(theirs.data(), nullptr);
    const std::string folder = LogPinMapping_Folder(kOther);
    struct stat st {};
    ASSERT_EQ(
        ::stat((folder + kv::plat::ShmObjectName(LogPinMapping_Name(kOther)).substr(1)).c_str(),
               &st),
        0);
    EXPECT_EQ(st.st_uid, kOther);
    // The file belongs to the other user and only that user can read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    PinCacheRecord rec{};
    const uint8_t header[5] = {0x01, 0x28, 0x7F, 0x1A, 0x20};
    std::memcpy(&rec, header, 5);
    // Entry 3 gets the path "devpath" and the serial "SN9", each NUL-terminated.
    std::memcpy(rec.devices[3].names, "devpath\0SN9", 12);
    rec.devices[3].slots[0].appName[0] = 'A';
    ASSERT_TRUE(theirs.WriteAt(&rec, sizeof rec, kPinCacheRecordOffset));
    // Root prunes through file reads and writes, matching "DEVPATH" against "devpath" without
    // case.
    EXPECT_EQ(PinCache_RemoveDevice("DEVPATH", kOther), 0);
    ASSERT_TRUE(theirs.ReadAt(&rec, sizeof rec, kPinCacheRecordOffset));
    EXPECT_EQ(rec.devices[3].names[0], 0);
    EXPECT_EQ(rec.devices[3].slots[0].appName[0], 0);
    theirs.Close();
    LogPinMapping_Remove(kOther);
    ::rmdir(folder.c_str());
}

}  // namespace

namespace {

// The process keeps its mapping mapped, as its logs do: another process's
// replacement of it is found at the next look, within a second; until then
// the operations go to the one held (no PIN is lost to a half-seen
// mapping).
TEST_F(PinCacheTest, TheKeptMappingFollowsAReplacementWithinASecond) {
    // The clock is held still, so no recheck of the mapping happens until the test advances it.
    kv::plat::SetTickSource(&HandTick);
    CreateMapping();
    Sync({kA});
    TestApp a = App(kA.path, "APP", "1111");
    PinCache_Store(&a);
    EXPECT_EQ(Record()->devices[0].slots[0].pinLength, 4);

    // Another process removes it and makes a new one.
    const std::string folder = LogPinMapping_Folder();
    // Unlinking the name does not unmap the process's view, which keeps using the old object.
    ASSERT_TRUE(kv::plat::SharedMemory::Unlink(folder, LogPinMapping_Name()));
    kv::plat::SharedMemory fresh;
    ASSERT_EQ(kv::plat::SharedMemory::Create(folder, LogPinMapping_Name(), kLogPinMappingSize, 0600,
                                             fresh),
              kv::plat::ShmResult::Ok);
    const auto* rec = reinterpret_cast<const PinCacheRecord*>(
        static_cast<const uint8_t*>(fresh.data()) + kPinCacheRecordOffset);
    TestApp b = App(kA.path, "APP", "22222");
    PinCache_Store(&b);
    // Within the same second, the store still goes to the mapping this process holds.
    EXPECT_EQ(Record()->devices[0].slots[0].pinLength, 5);  // still the one held
    // The new mapping has no header yet.
    EXPECT_EQ(rec->tag[0], 0);

    // After this advance, the next look finds the replacement.
    g_handTick += 1000;
    // Sync registers kA again, this time in the new mapping's record.
    Sync({kA});
    TestApp c = App(kA.path, "APP", "333333");
    PinCache_Store(&c);
    // The store wrote the header into the new mapping and put the six-digit PIN in its first slot.
    EXPECT_EQ(rec->tag[0], 0x28);  // the new one, with its header written
    EXPECT_EQ(rec->devices[0].slots[0].pinLength, 6);
    fresh.Close();
}

}  // namespace
