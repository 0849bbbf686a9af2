// Token file commands: select, binary read and write in pieces, the pair for
// the large data-object files, file creation, and the record files that the
// library lays out on top of binary files:
//
//   [count c][record size s, big-endian][c presence bytes][c records of s bytes]
//
// Every operation works on the token's currently selected file; callers hold
// the token's DeviceMutex around a select and the commands that rely on it.
#include <algorithm>
#include <cstring>

#include "KV_HD_Ulvar7/link/internal.h"
#include "KV_HD_Ulvar7/trace.h"

using namespace uklr;

namespace {

constexpr uint8_t kInsReadBinary = 0x36;
constexpr uint8_t kInsWriteBinary = 0x33;
constexpr uint8_t kInsReadLarge = 0x43;
constexpr uint8_t kInsWriteLarge = 0x42;
constexpr uint32_t kReadPiece = 40;
constexpr uint32_t kWritePiece = 128;

// The header is read as the first 32 bytes of the file.
constexpr uint32_t kRecordHeaderRead = 32;
constexpr uint32_t kMaxRecords = kRecordHeaderRead - 3;
constexpr uint32_t kMaxRecordSize = 1024;

// Offsets travel in P1 P2: the last byte touched must lie below 0x10000.
bool FitsOffsets(uint32_t offset, uint32_t len) {
    return offset <= kMaxFileTransfer && len <= kMaxFileTransfer - offset;
}

uint32_t ReadPieces(UkTokenContext* ctx, uint8_t ins, uint32_t offset, uint8_t* buf,
                    uint32_t* pLen) {
    const uint32_t total = *pLen;
    if (total > kMaxFileTransfer || !FitsOffsets(offset, total)) {
        uktrace::Write("---->UKLR_DATA_LENGTH \n");
        return UKLR_DATA_LENGTH;
    }
    uint32_t done = 0;
    while (done < total) {
        const uint32_t at = offset + done;
        const uint32_t want = std::min(total - done, kReadPiece);
        const uint8_t cmd[5] = {0xB0, ins, static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at),
                                static_cast<uint8_t>(want)};
        UkAnswer ans;
        uint32_t rc = uk_Transmit(ctx, cmd, sizeof cmd, &ans);
        if (rc != UKLR_OK) {
            uktrace::Write("---->uk_dev_SendAPDUCmd \n");
            return rc;
        }
        // A piece brings at least one byte and never more than asked for.
        const uint32_t got = ans.dataLen();
        if (got == 0 || got > want) {
            uktrace::Write("---->read answer length is ");
            uktrace::WriteCode(got);
            return UKLR_DEV_RECV;
        }
        std::memcpy(buf + done, ans.data(), got);
        done += got;
    }
    return UKLR_OK;
}

uint32_t WritePieces(UkTokenContext* ctx, uint8_t ins, uint32_t offset, const uint8_t* data,
                     uint32_t len) {
    if (len > kMaxFileTransfer || !FitsOffsets(offset, len)) {
        uktrace::Write("---->UKLR_DATA_LENGTH \n");
        return UKLR_DATA_LENGTH;
    }
    uint32_t done = 0;
    while (done < len) {
        const uint32_t at = offset + done;
        const uint32_t n = std::min(len - done, kWritePiece);
        uint8_t cmd[5 + kWritePiece];
        UkWipeOnExit wipe{cmd, sizeof cmd};
        cmd[0] = 0xB0;
        cmd[1] = ins;
        cmd[2] = static_cast<uint8_t>(at >> 8);
        cmd[3] = static_cast<uint8_t>(at);
        cmd[4] = static_cast<uint8_t>(n);
        std::memcpy(cmd + 5, data + done, n);
        UkAnswer ans;
        uint32_t rc = uk_Transmit(ctx, cmd, 5 + n, &ans);
        if (rc != UKLR_OK) {
            uktrace::Write("---->uk_dev_SendAPDUCmd \n");
            return rc;
        }
        done += n;
    }
    return UKLR_OK;
}

// The index file 05 09 as every writer makes it: eight records of 273 bytes,
// with fixed areas behind them (label, application areas).
constexpr uint8_t kIndexType = 0x05;
constexpr uint8_t kIndexNo = 0x09;
constexpr uint32_t kIndexRecords = 8;
constexpr uint32_t kIndexRecordSize = 273;

struct RecordHeader {
    uint32_t count = 0;
    uint32_t size = 0;
    uint8_t presence[kMaxRecords] = {};
    // The presence bytes at the places of eight records (3..10), whatever
    // the count says.
    uint8_t placed[kIndexRecords] = {};
    uint32_t RecordOffset(uint32_t r) const { return 3 + count + r * size; }
    bool AsIndexIsMade() const { return count == kIndexRecords && size == kIndexRecordSize; }
};

// A record of the index file lies where it does in the file every writer
// makes: under any other count or size its place as the header gives it is
// one byte or more off, or the record is missing, and what is read or
// written there belongs to another record or area. Such a header is
// damaged.
bool IndexDamaged(const UkTokenContext* ctx, const RecordHeader& h) {
    return ctx->selected_type == kIndexType && ctx->selected_index == kIndexNo &&
           !h.AsIndexIsMade();
}

uint32_t IndexHeaderDamaged() {
    uktrace::Write("---->index file header damaged......\n");
    return UKLR_DATA_LENGTH;
}

// Reads and checks the header of the selected record file.
uint32_t ReadHeader(UkTokenContext* ctx, RecordHeader* h) {
    uint8_t raw[kRecordHeaderRead];
    uint32_t len = sizeof raw;
    uint32_t rc = uk_ReadFile(ctx, 0, raw, &len);
    if (rc != UKLR_OK) {
        uktrace::Write("---->uk_ReadFile \n");
        return rc;
    }
    h->count = raw[0];
    h->size = (uint32_t{raw[1]} << 8) | raw[2];
    // The header must describe a file that the header read and the 16-bit
    // offsets can reach.
    if (h->count > kMaxRecords || h->size > kMaxRecordSize ||
        3 + h->count + h->count * h->size > kMaxFileTransfer) {
        uktrace::Write("---->record header invalid \n");
        return UKLR_DATA_LENGTH;
    }
    std::memcpy(h->presence, raw + 3, h->count);
    std::memcpy(h->placed, raw + 3, kIndexRecords);
    return UKLR_OK;
}

// Reads the header for a write of record r and checks that r is one of the
// file's; the index file's only as every writer makes it.
uint32_t ReadHeaderFor(UkTokenContext* ctx, uint8_t r, RecordHeader* h) {
    uint32_t rc = ReadHeader(ctx, h);
    if (rc != UKLR_OK) return rc;
    if (IndexDamaged(ctx, *h)) return IndexHeaderDamaged();
    if (r >= h->count) {
        uktrace::Write("---->UKLR_RECORD_NO_EXISTS \n");
        return UKLR_RECORD_NO_EXISTS;
    }
    return UKLR_OK;
}

uint8_t FileTypeOf(const UkFileCreateInfo* info) {
    switch (info->kind) {
        case kUkFileBinary:
        case kUkFileRecord:
            return 0x05;
        case kUkFilePrivateKey:
            return info->algOrType == kUkAlgSm2 ? 0x12 : 0x03;
        case kUkFilePublicKey:
            return info->algOrType == kUkAlgSm2 ? 0x11 : 0x02;
        case kUkFileType6:
            return 0x06;
        case kUkFileDataObject:
            return 0x07;
        default:
            return 0;
    }
}

}  // namespace

uint32_t uk_SelectFile(UkTokenContext* ctx, uint8_t flag, const uint8_t* fid) {
    if (flag == 1 || flag == 2) {
        uktrace::Write("---->UKLR_FLAG_SUPPORTED \n");
        return UKLR_FLAG_SUPPORTED;
    }
    if (flag > 2) {
        uktrace::Write("---->UKLR_INVALID_FLAG \n");
        return UKLR_INVALID_FLAG;
    }
    if (fid == nullptr) {
        uktrace::Write("---->UKLR_PARAM_VALUE \n");
        return UKLR_PARAM_VALUE;
    }
    return uk_SelectFid(ctx, fid[0], fid[1]);
}

uint32_t uk_SelectFid(UkTokenContext* ctx, uint8_t type, uint8_t index) {
    const uint8_t cmd[5] = {0xB0, 0xA4, type, index, 0x00};
    UkAnswer ans;
    return uk_Transmit(ctx, cmd, sizeof cmd, &ans);
}

uint32_t uk_ReadFile(UkTokenContext* ctx, uint32_t offset, uint8_t* buf, uint32_t* pLen) {
    return ReadPieces(ctx, kInsReadBinary, offset, buf, pLen);
}
uint32_t uk_ReadLargeFile(UkTokenContext* ctx, uint32_t offset, uint8_t* buf, uint32_t* pLen) {
    return ReadPieces(ctx, kInsReadLarge, offset, buf, pLen);
}
uint32_t uk_WriteFile(UkTokenContext* ctx, uint32_t offset, const uint8_t* data, uint32_t len) {
    return WritePieces(ctx, kInsWriteBinary, offset, data, len);
}
uint32_t uk_WriteLargeFile(UkTokenContext* ctx, uint32_t offset, const uint8_t* data,
                           uint32_t len) {
    return WritePieces(ctx, kInsWriteLarge, offset, data, len);
}

uint32_t uk_ReadRecord(UkTokenContext* ctx, uint8_t r, uint8_t* buf, uint32_t* pLen) {
    return uk_ReadRecordHead(ctx, r, buf, pLen, nullptr);
}

uint32_t uk_ReadRecordHead(UkTokenContext* ctx, uint8_t r, uint8_t* buf, uint32_t* pLen,
                           UkRecordHead* head) {
    RecordHeader h;
    uint32_t rc = ReadHeader(ctx, &h);
    if (rc != UKLR_OK) return rc;
    if (head != nullptr) {
        head->count = h.count;
        head->size = h.size;
        std::memset(head->presence, 0, sizeof head->presence);
        std::memcpy(head->presence, h.presence, std::min<uint32_t>(h.count, sizeof head->presence));
    }
    // Of a damaged index file only a record its own presence byte marks free
    // reads (as free): the others would be read from other bytes.
    if (IndexDamaged(ctx, h) && (r >= kIndexRecords || h.placed[r] != 0))
        return IndexHeaderDamaged();
    if (r >= h.count) {
        uktrace::Write("---->UKLR_RECORD_NO_EXISTS \n");
        return UKLR_RECORD_NO_EXISTS;
    }
    if (h.presence[r] == 0) return UKLR_RECORD_NO_EXISTS;
    if (*pLen < h.size) {
        uktrace::Write("---->UKLR_BUFFER_TOO_SMALL \n");
        return UKLR_BUFFER_TOO_SMALL;
    }
    uint32_t len = h.size;
    rc = uk_ReadFile(ctx, h.RecordOffset(r), buf, &len);
    if (rc != UKLR_OK) {
        uktrace::Write("---->uk_ReadFile(record info) \n");
        return rc;
    }
    *pLen = h.size;
    return UKLR_OK;
}

uint32_t uk_UpdateRecord(UkTokenContext* ctx, uint8_t r, const uint8_t* data, uint32_t len) {
    RecordHeader h;
    uint32_t rc = ReadHeaderFor(ctx, r, &h);
    if (rc != UKLR_OK) return rc;
    if (len != h.size) {
        uktrace::Write("---->UKLR_DATA_LENGTH \n");
        return UKLR_DATA_LENGTH;
    }
    rc = uk_WriteFile(ctx, h.RecordOffset(r), data, len);
    if (rc != UKLR_OK) {
        uktrace::Write("---->uk_WriteFile \n");
        return rc;
    }
    if (h.presence[r] == 0) {
        const uint8_t one = 1;
        rc = uk_WriteFile(ctx, 3 + r, &one, 1);
        if (rc != UKLR_OK) {
            uktrace::Write("---->uk_WriteFile(record info) \n");
            return rc;
        }
    }
    return UKLR_OK;
}

uint32_t uk_DeleteRecord(UkTokenContext* ctx, uint8_t r) {
    RecordHeader h;
    uint32_t rc = ReadHeaderFor(ctx, r, &h);
    if (rc != UKLR_OK) return rc;
    if (h.presence[r] != 1) return UKLR_OK;
    const uint8_t zero = 0;
    if (uk_WriteFile(ctx, 3 + r, &zero, 1) != UKLR_OK)
        uktrace::Write("---->uk_WriteFile(record info) \n");
    uint8_t blank[kMaxRecordSize] = {};
    rc = uk_WriteFile(ctx, h.RecordOffset(r), blank, h.size);
    if (rc != UKLR_OK) {
        uktrace::Write("---->uk_WriteFile \n");
        return rc;
    }
    return UKLR_OK;
}

uint32_t uk_WriteInRecord7(UkTokenContext* ctx, uint32_t offset, const uint8_t* data,
                           uint32_t len) {
    RecordHeader h;
    uint32_t rc = ReadHeader(ctx, &h);  // traces its own failure
    if (rc != UKLR_OK) return rc;
    // Record 7 of the index file, at its place of eight records of 273 bytes.
    if (!h.AsIndexIsMade()) return IndexHeaderDamaged();
    // The write stays inside record 7.
    if (offset > h.size || len > h.size - offset) {
        uktrace::Write("---->UKLR_DATA_LENGTH \n");
        return UKLR_DATA_LENGTH;
    }
    rc = uk_WriteFile(ctx, h.RecordOffset(7) + offset, data, len);
    if (rc != UKLR_OK) {
        uktrace::Write("---->uk_WriteFile \n");
        return rc;
    }
    return UKLR_OK;
}

uint32_t uk_CreateCOSFile(UkTokenContext* ctx, const UkFileCreateInfo* info) {
    if ((info->flags & kUkCreateKind) == 0) {
        uktrace::Write("---->UKLR_PARAM_VALUE \n");
        return UKLR_PARAM_VALUE;
    }
    if (info->kind >= 3 && info->kind <= 5) {
        uktrace::Write("---->UKLR_FILE_TYPE_SUPPORT \n");
        return UKLR_FILE_TYPE_SUPPORT;
    }
    const uint8_t type = FileTypeOf(info);
    if (type == 0) {
        uktrace::Write("---->UKLR_INVALID_FILE_TYPE \n");
        return UKLR_INVALID_FILE_TYPE;
    }
    if ((info->flags & kUkCreateIndex) == 0) {
        uktrace::Write("---->UKLR_PARAM_VALUE \n");
        return UKLR_PARAM_VALUE;
    }
    if (info->flags & kUkCreateSid) {
        uktrace::Write("---->UKLR_SID_SUPPORTED \n");
        return UKLR_SID_SUPPORTED;
    }
    if (info->flags & kUkCreateAid) {
        uktrace::Write("---->UKLR_AID_SUPPORTED \n");
        return UKLR_AID_SUPPORTED;
    }
    const uint32_t count = info->recordCount;
    const uint32_t size = (uint32_t{info->recordSize[0]} << 8) | info->recordSize[1];
    // A record file must be one whose header the record operations accept.
    if (info->kind == kUkFileRecord && (count > kMaxRecords || size > kMaxRecordSize ||
                                        3 + count + count * size > kMaxFileTransfer)) {
        uktrace::Write("---->UKLR_DATA_LENGTH \n");
        return UKLR_DATA_LENGTH;
    }
    const uint8_t cmd[9] = {0xB0,
                            0xE0,
                            type,
                            info->index,
                            0x04,
                            info->attributes[0],
                            info->attributes[1],
                            info->attributes[2],
                            info->attributes[3]};
    UkAnswer ans;
    uint32_t rc = uk_Transmit(ctx, cmd, sizeof cmd, &ans);
    if (rc != UKLR_OK) {
        uktrace::Write("---->uk_dev_SendAPDUCmd \n");
        return rc;
    }
    if (info->kind != kUkFileRecord) return UKLR_OK;
    rc = uk_SelectFid(ctx, info->algOrType, info->index);
    if (rc != UKLR_OK) {
        uktrace::Write("---->uk_SelectFile \n");
        return rc;
    }
    uint8_t header[3 + kMaxRecords] = {static_cast<uint8_t>(count), static_cast<uint8_t>(size >> 8),
                                       static_cast<uint8_t>(size)};
    rc = uk_WriteFile(ctx, 0, header, 3 + count);
    if (rc != UKLR_OK) {
        uktrace::Write("---->Write Record data \n");
        return rc;
    }
    return UKLR_OK;
}
