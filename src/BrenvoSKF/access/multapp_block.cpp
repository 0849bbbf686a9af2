// Record-file access of the application block, the shared-area handling,
// ownership of containers and files, the secure state, new application
// records and the reconciliation at open.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "access/multapp.h"
#include "common/crypto/soft_error.h"
#include "common/suite_settings.h"
#include "core/devlib.h"
#include "core/frame.h"
#include "platform/waits.h"
#include "store/token_records.h"

namespace skf {

namespace {

// Every block and backup access below selects this file id with flag 0.
constexpr uint8_t kIndexFid[2] = {0x05, 0x09};

#define DEVLOG(level, fmt, ...) SKF_MODLOG_F(::skf::kFileDevFunc, level, fmt, ##__VA_ARGS__)

// A device context with an open token, else the agent-log line and 0x1000000B.
uint32_t CheckDev(const char* function, DevCtx* dev, const char* what = "pDevCtx") {
    // `what` names the first pointer in the log, so callers can report their own argument name.
    // The token handle dev->pCtx is checked second.
    if (dev == nullptr) return NullPointer(function, what, __LINE__, kNullContext, kFileDevFunc);
    if (dev->pCtx == nullptr)
        return NullPointer(function, "pDevCtx->pCtx", __LINE__, kNullContext, kFileDevFunc);
    return 0;
}

// The application index is bounded by kMaxApps before the device checks, so OwnerByte below is
// only given an index under kMaxApps.
uint32_t CheckApp(const char* function, AppCtx* app) {
    if (app == nullptr || app->pCtx == nullptr)
        return NullPointer(function, "pAppCtx->pCtx", __LINE__, kNullContext, kFileDevFunc);
    if (app->ulAppIndex >= kMaxApps) return SAR_FAIL;
    return CheckDev(function, app->pCtx);
}

// True when all 16 bytes equal the first, so both all-zero and all-0xFF count as blank.
// ukDealConflict reads a blank b0 as holding no values.
bool IsBlank16(const uint8_t* p) {
    for (int i = 1; i < 16; ++i)
        if (p[i] != p[0]) return false;
    return true;
}

// A name of at most 32 bytes from a field of room bytes (NUL-terminated or not).
std::size_t BoundedLength(const char* text, std::size_t room) {
    // strnlen never reads beyond room. For example, a 64-byte field holding a 40-character label
    // gives 32, and a field with no NUL gives min(room, 32).
    return std::min(strnlen(text, room), kNameSize);
}

}  // namespace

// ---- record-file access ----

namespace {

// Under the device mutex: select the file, then run op on it (op logs its own
// failure). Answers the first error.
template <class Op>
uint32_t OnSelectedFile(const char* caller, DevCtx* dev, uint8_t flag, const uint8_t* fileId,
                        Op op) {
    // The checks run before the mutex is taken, so an early return never leaves it held.
    if (uint32_t rc = CheckDev(caller, dev); rc != 0) return rc;
    if (g_FuncList == nullptr) return SAR_FAIL;
    uint32_t rc = DF_WaitMutex(dev, kv::plat::kInfiniteWait);
    if (rc != 0) {
        DEVLOG(LOG_ERROR, "DF_WaitMutex err[%#x]...", rc);
        return rc;
    }
    // Select and op run under one hold of the mutex, so no other access can select a different
    // file in between. The mutex is released on both paths once taken.
    rc = g_FuncList->SelectFile(dev->pCtx, flag, fileId);
    if (rc != 0) {
        DEVLOG(LOG_ERROR, "g_FuncList[0]->SelectFile err[%#x]...", rc);
    } else {
        rc = op();
    }
    DF_ReleaseMutex(dev);
    return rc;
}

}  // namespace

uint32_t ukSelectReadFile(DevCtx* dev, uint8_t flag, const uint8_t* fileId, uint32_t offset,
                          uint8_t* buffer, uint32_t* pulLen) {
    return OnSelectedFile(__func__, dev, flag, fileId, [&]() -> uint32_t {
        // *pulLen is the caller's capacity on entry and the count read on success, clamped to that
        // capacity even if the device reports more. On failure it keeps its entry value.
        DWORD n = *pulLen;
        uint32_t rc = g_FuncList->ReadFile(dev->pCtx, offset, buffer, &n);
        if (rc != 0)
            DEVLOG(LOG_ERROR, "g_FuncList[0]->ReadFile offset=%d *pOutlen=%d err[%#x]...", offset,
                   *pulLen, rc);
        else
            *pulLen = std::min<uint32_t>(n, *pulLen);
        return rc;
    });
}

uint32_t ukSelectWriteFile(DevCtx* dev, uint8_t flag, const uint8_t* fileId, uint32_t offset,
                           const uint8_t* data, uint32_t length) {
    return OnSelectedFile(__func__, dev, flag, fileId, [&]() -> uint32_t {
        uint32_t rc = g_FuncList->WriteFile(dev->pCtx, offset, data, length);
        if (rc != 0) DEVLOG(LOG_ERROR, "g_FuncList[0]->WriteFile err[%#x]...", rc);
        return rc;
    });
}

uint32_t ukDealConflict(DevCtx* dev, uint32_t offset, uint8_t* buffer, uint32_t count, int mode) {
    // A range that misses the shared area returns at once and leaves the buffer untouched.
    if (!ReachesSharedArea(offset, count)) return 0;
    DEVLOG(LOG_DEBUG, "offset=%#x %d inlen=%#x %d", offset, offset, count, count);
    // The part of the caller's range that lies in the shared area.
    const uint32_t lo = std::max(offset, kSharedOffset);
    const uint32_t hi = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{offset} + count, kSharedOffset + kSharedSize));
    const uint32_t a = lo - kSharedOffset, m = hi - lo;
    uint8_t* d = buffer + (lo - offset);

    // The backup region is read whole, and a short read counts as failure. Its first 16 bytes (b0)
    // hold what writers gave for the shared area, and the next 16 (b1) hold what was last found on
    // the token. Both are indexed by a, like the area itself.
    uint8_t backup[kBackupSize];
    uint32_t n = sizeof backup;
    uint32_t rc = ukSelectReadFile(dev, 0, kIndexFid, kBackupOffset, backup, &n);
    if (rc != 0 || n != sizeof backup) {
        DEVLOG(LOG_ERROR, "ukOptBackup read err[%#x]...", rc);
        return SAR_FAIL;
    }
    DEVLOG(LOG_DEBUG, "read data");
    uint8_t* b0 = backup;
    uint8_t* b1 = backup + 16;
    // writeBackup writes the whole backup region back, logs its own failure text through
    // modlog_Print, and turns any write error into SAR_FAIL.
    auto writeBackup = [&](const char* failure, const char* success) -> uint32_t {
        uint32_t wrc = ukSelectWriteFile(dev, 0, kIndexFid, kBackupOffset, backup, sizeof backup);
        if (wrc != 0) {
            modlog_Print(LOG_ERROR, "%s err[%#x]...\t\t[File = %s][Line = %d]", failure, wrc,
                         kFileDevFunc, __LINE__);
            return SAR_FAIL;
        }
        DEVLOG(LOG_DEBUG, "write data");
        DEVLOG(LOG_DEBUG, "%s", success);
        return 0;
    };

    // After a read, the data stands when b0 is blank, meaning no values are held, or when b0
    // already matches what the token gave.
    if (mode == kConflictAfterRead) {
        if (IsBlank16(b0) || std::memcmp(b0 + a, d, m) == 0) return 0;
        DEVLOG(LOG_DEBUG, "read current data");
        // Otherwise the bytes read are noted in b1, written only when they differ, and the caller
        // gets b0's bytes in their place.
        if (std::memcmp(b1 + a, d, m) != 0) {
            std::memcpy(b1 + a, d, m);
            if (uint32_t wrc =
                    writeBackup("ukOptBackup write external data", "Write external data ok");
                wrc != 0)
                return wrc;
        }
        std::memcpy(d, b0 + a, m);
        return 0;
    }
    // Before a write, the caller's bytes for the area become the new b0, written only when they
    // differ.
    if (std::memcmp(b0 + a, d, m) != 0) {
        std::memcpy(b0 + a, d, m);
        if (uint32_t wrc = writeBackup("ukOptBackup write backup data", "Write backup data ok");
            wrc != 0)
            return wrc;
    }
    uint8_t current[kSharedSize];
    n = sizeof current;
    // The token's current area is read through the raw function, so no fix-up recursion occurs. It
    // is noted in b1 and copied over the caller's bytes, so the file write leaves the area as the
    // token holds it while b0 keeps the caller's values for later reads.
    rc = ukSelectReadFile(dev, 0, kIndexFid, kSharedOffset, current, &n);
    if (rc != 0 || n != sizeof current) {
        DEVLOG(LOG_ERROR, "ukSelectReadFile Conflict data err[%#x]...", rc);
        return SAR_FAIL;
    }
    DEVLOG(LOG_DEBUG, "write current data");
    if (std::memcmp(b1 + a, current + a, m) != 0) {
        std::memcpy(b1 + a, current + a, m);
        if (uint32_t wrc =
                writeBackup("ukOptBackup set Write external data", "set Write external data ok");
            wrc != 0)
            return wrc;
    }
    std::memcpy(d, current + a, m);
    return 0;
}

}  // namespace skf

using namespace skf;

uint32_t conflictSelectReadFile(DevCtx* dev, uint8_t flag, const uint8_t* fileId, uint32_t offset,
                                uint8_t* buffer, uint32_t* pulLen) {
    // The raw read comes first, and the fix-up runs only over the *pulLen bytes actually read.
    uint32_t rc = ukSelectReadFile(dev, flag, fileId, offset, buffer, pulLen);
    if (rc != 0) {
        DEVLOG(LOG_ERROR, "ukSelectReadFile err[%#x]...", rc);
        return rc;
    }
    rc = ukDealConflict(dev, offset, buffer, *pulLen, kConflictAfterRead);
    if (rc != 0) DEVLOG(LOG_ERROR, "ukDealConflict read err[%#x]...", rc);
    return rc;
}

uint32_t conflictSelectWriteFile(DevCtx* dev, uint8_t flag, const uint8_t* fileId, uint32_t offset,
                                 const uint8_t* data, uint32_t length) {
    // Null data or a zero length is refused before any device access.
    if (data == nullptr || length == 0) return SAR_INVALIDPARAMERR;
    // A private copy is needed because ukDealConflict rewrites the shared-area bytes in place
    // while data is const. The copy is wiped on every path.
    std::vector<uint8_t> copy(data, data + length);
    uint32_t rc = ukDealConflict(dev, offset, copy.data(), length, kConflictBeforeWrite);
    if (rc != 0) {
        DEVLOG(LOG_ERROR, "ukDealConflict write err[%#x]...", rc);
    } else {
        rc = ukSelectWriteFile(dev, flag, fileId, offset, copy.data(), length);
        if (rc != 0) DEVLOG(LOG_ERROR, "ukSelectWriteFile err[%#x]...", rc);
    }
    soft_wipe(copy.data(), copy.size());
    return rc;
}

namespace skf {

// ---- the block ----

BlockLock::BlockLock(DevCtx* dev) : dev_(dev) {
    // Any wait error is reported as SAR_FAIL. The destructor releases the mutex only if it was
    // taken.
    status_ = DF_WaitMutex(dev, kv::plat::kInfiniteWait) == 0 ? 0 : SAR_FAIL;
    if (status_ != 0) DEVLOG(LOG_ERROR, "DF_WaitMutex err[%#x]...", status_);
}

BlockLock::~BlockLock() {
    if (status_ == 0) DF_ReleaseMutex(dev_);
}

uint32_t ReadBlock(DevCtx* dev, MultAppBlock* block) {
    // Reads go through the installed g_SelectReadFile, so the shared-area fix-up applies to the
    // block. A read shorter than kBlockSize fails with SAR_FAIL.
    if (g_SelectReadFile == nullptr) return SAR_FAIL;
    uint32_t n = kBlockSize;
    uint32_t rc = g_SelectReadFile(dev, 0, kIndexFid, kBlockOffset, block->data(), &n);
    if (rc == 0 && n != kBlockSize) rc = SAR_FAIL;
    if (rc != 0) DEVLOG(LOG_ERROR, "g_SelectReadFile err[%#x]...", rc);
    return rc;
}

uint32_t WriteBlockPiece(DevCtx* dev, const MultAppBlock& block, uint32_t fileOffset,
                         uint32_t length) {
    if (g_SelectWriteFile == nullptr) return SAR_FAIL;
    // The piece must lie inside the block. fileOffset is in file coordinates and becomes an index
    // into the image; for example, kBlockOffset + 10 with length 1 sends only block.data()[10].
    if (fileOffset < kBlockOffset || fileOffset + length > kBlockOffset + kBlockSize)
        return SAR_FAIL;
    uint32_t rc = g_SelectWriteFile(dev, 0, kIndexFid, fileOffset,
                                    block.data() + (fileOffset - kBlockOffset), length);
    if (rc != 0) DEVLOG(LOG_ERROR, "g_SelectWriteFile err[%#x]...", rc);
    return rc;
}

// ---- ownership and state ----

uint32_t MultApp_OptContainer(AppCtx* app, const UkContainerRecord* record, int op) {
    if (uint32_t rc = CheckApp(__func__, app); rc != 0) return rc;
    DevCtx* dev = app->pCtx;
    // The lock is held from the read to the last write, so no other owner change slips in between.
    BlockLock lock(dev);
    if (lock.status() != 0) return lock.status();
    MultAppBlock block;
    if (uint32_t rc = ReadBlock(dev, &block); rc != 0) return rc;
    const uint8_t own = OwnerByte(app->ulAppIndex);
    // Listing fills abObjList with a count byte followed by the indexes of the containers this
    // application owns.
    if (op == kOptList) {
        uint8_t count = 0;
        for (std::size_t i = 0; i < block.conCount(); ++i)
            if (block.conOwner(i) == own) app->abObjList[1 + count++] = static_cast<uint8_t>(i);
        app->abObjList[0] = count;
        return 0;
    }
    if (record == nullptr) return SAR_INVALIDPARAMERR;
    const std::size_t i = record->index;
    // An index past the block's container count reads as owner 0xFF, so it can never be taken;
    // owner 0 means free.
    const uint8_t current = i < block.conCount() ? block.conOwner(i) : 0xFF;
    const int nameLen = static_cast<int>(strnlen(record->name, sizeof record->name));
    if (op == kOptTake) {
        // Only a free container can be taken, and only its single owner byte is written back.
        if (current != 0) {
            DEVLOG(LOG_ERROR,
                   "ContianerName %.*s already belong to AppName %#x Not %#x err[%#x]...", nameLen,
                   record->name, current, own, SAR_UNKNOWNERR);
            return SAR_UNKNOWNERR;
        }
        block.conOwner(i) = own;
        return WriteBlockPiece(dev, block, ConOwnerFileOffset(i), 1);
    }
    // Release and check both require the caller to own the container. Any other op gives
    // SAR_INVALIDPARAMERR, but only after this ownership test.
    if (current != own) {
        DEVLOG(LOG_ERROR, "ContianerName %.*s not belong to AppName %#x But %#x err[%#x]...",
               nameLen, record->name, own, current, SAR_UNKNOWNERR);
        return SAR_UNKNOWNERR;
    }
    if (op == kOptRelease) {
        block.conOwner(i) = 0;
        return WriteBlockPiece(dev, block, ConOwnerFileOffset(i), 1);
    }
    return op == kOptCheck ? 0 : SAR_INVALIDPARAMERR;
}

uint32_t MultApp_OptFile(AppCtx* app, const UkDataObjDescriptor* record, int op) {
    if (uint32_t rc = CheckApp(__func__, app); rc != 0) return rc;
    DevCtx* dev = app->pCtx;
    BlockLock lock(dev);
    if (lock.status() != 0) return lock.status();
    MultAppBlock block;
    if (uint32_t rc = ReadBlock(dev, &block); rc != 0) return rc;
    const uint8_t own = OwnerByte(app->ulAppIndex);
    if (op == kOptList) {
        // Listing packs the full 32-byte name of each owned file after the count byte.
        uint8_t count = 0;
        for (std::size_t j = 0; j < block.fileCount(); ++j) {
            if (block.fileOwner(j) != own) continue;
            std::memcpy(app->abObjList + 1 + kNameSize * count++, block.fileName(j), kNameSize);
        }
        app->abObjList[0] = count;
        return 0;
    }
    if (record == nullptr) return SAR_INVALIDPARAMERR;
    const std::size_t len = BoundedLength(record->label, sizeof record->label);
    if (op == kOptTake) {
        // Take uses the first slot with owner 0. The name is written before the owner byte, so if
        // the second write fails the slot still reads as free.
        for (std::size_t j = 0; j < block.fileCount(); ++j) {
            if (block.fileOwner(j) != 0) continue;
            StoreName(block.fileName(j), record->label, len);
            block.fileOwner(j) = own;
            uint32_t rc = WriteBlockPiece(dev, block, FileNameFileOffset(j), kNameSize);
            if (rc == 0) rc = WriteBlockPiece(dev, block, FileOwnerFileOffset(j), 1);
            return rc;
        }
        DEVLOG(LOG_ERROR, "no free file slot for %.32s err[%#x]...", record->label, SAR_NO_ROOM);
        return SAR_NO_ROOM;
    }
    // slot starts at fileCount as the not-found value. The loop stops at the first slot that this
    // application owns and whose stored name matches.
    std::size_t slot = block.fileCount();
    for (std::size_t j = 0; j < block.fileCount() && slot == block.fileCount(); ++j)
        if (block.fileOwner(j) == own && StoredNameEquals(block.fileName(j), record->label, len))
            slot = j;
    if (slot == block.fileCount()) {
        DEVLOG(LOG_ERROR, "FileName %.32s not belong to AppName %#x err[%#x]...", record->label,
               own, SAR_FILE_NOT_EXIST);
        return SAR_FILE_NOT_EXIST;
    }
    if (op == kOptRelease) {
        // Release clears the name and the owner and writes them back in the same order a take
        // uses.
        std::memset(block.fileName(slot), 0, kNameSize);
        block.fileOwner(slot) = 0;
        uint32_t rc = WriteBlockPiece(dev, block, FileNameFileOffset(slot), kNameSize);
        if (rc == 0) rc = WriteBlockPiece(dev, block, FileOwnerFileOffset(slot), 1);
        return rc;
    }
    if (op == kOptRename) {
        // The new name comes from the descriptor's objId field, bounded by that field's size and
        // by 32 bytes. Only the name is rewritten, so ownership stays.
        const char* newName = reinterpret_cast<const char*>(record->objId);
        StoreName(block.fileName(slot), newName, BoundedLength(newName, sizeof record->objId));
        return WriteBlockPiece(dev, block, FileNameFileOffset(slot), kNameSize);
    }
    return op == kOptCheck ? 0 : SAR_INVALIDPARAMERR;
}

uint32_t MultApp_OptSecureState(AppCtx* app, uint8_t state) {
    if (uint32_t rc = CheckApp(__func__, app); rc != 0) return rc;
    DevCtx* dev = app->pCtx;
    BlockLock lock(dev);
    if (lock.status() != 0) return lock.status();
    MultAppBlock block;
    if (uint32_t rc = ReadBlock(dev, &block); rc != 0) return rc;
    // The record is found by the handle's application name, not by ulAppIndex.
    const int k = block.findApp(app->szAppName, AppNameLength(app));
    if (k < 0) {
        DEVLOG(LOG_ERROR, "Application %.32s not exist err[%#x]...", app->szAppName,
               SAR_APPLICATION_NOT_EXISTS);
        return SAR_APPLICATION_NOT_EXISTS;
    }
    // Only one byte is written. The handle's flags change only after that write succeeds, so a
    // failed write leaves them as they were.
    block.record(static_cast<std::size_t>(k))[kRecState] = state;
    if (uint32_t rc = WriteBlockPiece(dev, block,
                                      RecordFileOffset(static_cast<std::size_t>(k)) + kRecState, 1);
        rc != 0)
        return rc;
    app->bVerified = state;
    app->bSecureState = state;
    return 0;
}

uint32_t FillAppRecord(DevCtx* dev, MultAppBlock* block, std::size_t k, const char* name,
                       std::size_t nameLen, const char* userPin, std::size_t userLen,
                       uint8_t userRetries, const char* adminPin, std::size_t adminLen,
                       uint8_t adminRetries) {
    // k is checked before any default is applied or any key is derived.
    if (k >= kMaxApps) return SAR_FAIL;
    const SuiteSettings& s = SuiteSettings_Get();
    if (userPin == nullptr || userLen == 0) {
        userPin = s.factoryUserPin.data();
        userLen = s.factoryUserPin.size();
    }
    if (adminPin == nullptr || adminLen == 0) {
        adminPin = s.factorySoPin.data();
        adminLen = s.factorySoPin.size();
    }
    if (name == nullptr) {
        name = kOneAppName;
        nameLen = std::strlen(kOneAppName);
    }
    // If the key cannot be derived, the record is left untouched.
    uint8_t key[kPinKeySize];
    uint32_t rc = iGenPinKey(dev, key);
    if (rc != 0) return rc;
    uint8_t* rec = block->record(k);
    // The record is zeroed first, so every byte not set below is 0.
    std::memset(rec, 0, kRecordSize);
    StoreName(rec + kRecName, name, nameLen);
    const struct {
        std::size_t at;
        const char* pin;
        std::size_t len;
        uint8_t retries;
    } pins[2] = {{kRecUser, userPin, userLen, userRetries},
                 {kRecAdmin, adminPin, adminLen, adminRetries}};
    // Each PIN gets its verifier at its slot and equal left and maximum counts; for example,
    // retries 0 stores kDefaultRetries in both. Both default flags are set to 1, whatever PINs
    // were supplied.
    for (const auto& p : pins) {
        PinVerifierWithKey(key, p.pin, p.len, rec + p.at);
        const uint8_t tries = p.retries == 0 ? kDefaultRetries : p.retries;
        rec[p.at + kPinLeft] = tries;
        rec[p.at + kPinMax] = tries;
        rec[p.at + kPinDefault] = 1;
    }
    // The key is wiped from the stack before the record is marked present.
    soft_wipe(key, sizeof key);
    // The present flag is set last, after the record is complete.
    block->setPresent(k, true);
    return 0;
}

namespace {

// Gives ReconcileBlock this token. A default record fills a slot with the default application name
// and the factory PINs, and notes go to the module log.
class TokenReconciler : public Reconciler {
public:
    explicit TokenReconciler(DevCtx* dev) : dev_(dev) {}
    uint32_t makeDefault(MultAppBlock& block, std::size_t k) override {
        return FillAppRecord(dev_, &block, k, nullptr, 0, nullptr, 0, 0, nullptr, 0, 0);
    }
    void note(int level, const char* format, ...) override {
        // vsnprintf cuts messages longer than 511 characters.
        char text[512];
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        modlog_Print(level, "%s\t\t[File = %s][Line = %d]", text, kFileDevFunc, __LINE__);
    }

private:
    DevCtx* dev_;
};

}  // namespace

}  // namespace skf

uint32_t MultApp_UpdateBelongTo(DevCtx* dev, uint8_t* blockBytes, uint32_t blockLen) {
    if (uint32_t rc = CheckDev(__func__, dev); rc != 0) return rc;
    if (g_FuncList == nullptr) return SAR_FAIL;
    (void)blockBytes;
    // blockLen must equal kBlockSize exactly, and the lock is taken before any enumeration.
    if (blockLen != kBlockSize) return SAR_FAIL;
    BlockLock lock(dev);
    if (lock.status() != 0) return lock.status();

    // Container indexes come from EnumRecords, and data-object labels come from EnumDataObj with
    // room for 8 descriptors. objCount is the capacity on entry and the count on return.
    std::vector<UkContainerRecord> records;
    uint32_t rc = EnumRecords(dev->pCtx, &records);
    if (rc != 0) return rc;
    const DWORD conCount = static_cast<DWORD>(records.size());
    std::vector<UkDataObjDescriptor> objects(8);
    DWORD objCount = static_cast<DWORD>(objects.size());
    rc = g_FuncList->EnumDataObj(dev->pCtx, objects.data(), &objCount);
    if (rc != 0) {
        DEVLOG(LOG_ERROR, "EnumDataObj ERR:[%#x]", rc);
        return SAR_FAIL;
    }
    std::vector<uint8_t> indices;
    // Counts are capped at the vector sizes, so a larger reported count cannot index past them.
    for (DWORD i = 0; i < std::min<DWORD>(conCount, static_cast<DWORD>(records.size())); ++i)
        indices.push_back(records[i].index);
    std::vector<std::string> labels;
    for (DWORD i = 0; i < std::min<DWORD>(objCount, static_cast<DWORD>(objects.size())); ++i)
        labels.emplace_back(objects[i].label, strnlen(objects[i].label, sizeof objects[i].label));

    // Read again under the lock: the block as it is now.
    MultAppBlock block;
    if ((rc = ReadBlock(dev, &block)) != 0) return rc;
    TokenReconciler r(dev);
    bool changed = false;
    // The whole block is written back only when reconciliation changed it. The local image holds
    // PIN verifiers, so it is wiped on every path.
    rc = ReconcileBlock(block, indices, labels, r, &changed);
    if (rc == 0 && changed) rc = WriteBlockPiece(dev, block, kBlockOffset, kBlockSize);
    soft_wipe(block.data(), kBlockSize);
    return rc;
}

namespace skf {

// The handle's name field is measured as a stored name.
std::size_t AppNameLength(const AppCtx* app) {
    return StoredNameLength(reinterpret_cast<const uint8_t*>(app->szAppName));
}

}  // namespace skf
