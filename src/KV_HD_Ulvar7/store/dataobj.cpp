// Data objects: the layout decision (FileSystemType) and the dispatch of the
// five data-object operations to the code of the token's layout.
#include <cstring>

#include "KV_HD_Ulvar7/store/store.h"

using namespace uklr;
using namespace ukstore;

namespace {

// What the directory at 0x7800 of 07 00 holds, beyond its first 11 bytes:
// whether a slot other than 0 holds a 76-byte entry of kind 3 that names its
// own slot in state 1, 2 or 3 (a FAT or 76-byte directory), and whether a
// present slot holds a 74-byte entry of kind 1 (the 74-byte directory) or of
// kind 2 (the one whose values lie in files of their own).
struct DirKinds {
    bool wide3 = false, narrow1 = false, narrow2 = false;
};

uint32_t ReadDirKinds(UkTokenContext* ctx, DirKinds* k) {
    uint32_t rc = Select(ctx, kDataType, 0x00, "----->uk_SelectFile 0700 err......");
    if (rc != UKLR_OK) return rc;
    uint8_t dir[kDirRead];
    uint32_t n = kDirRead;
    rc = uk_ReadLargeFile(ctx, kDirOffset, dir, &n);
    if (rc != UKLR_OK) {
        uktrace::Write("----->uk_Readbinary 0700 err......");
        return rc;
    }
    for (uint32_t s = 0; s < 8; ++s) {
        const uint8_t* wide = dir + 10 + 76 * s;
        if (s != 0 && dir[s] >= 1 && dir[s] <= 3 && wide[0] == 3 && wide[10] == s) k->wide3 = true;
        const uint8_t* narrow = dir + 10 + 74 * s;
        if (dir[s] == 0 || dir[s] == kUnformatted || narrow[8] != s) continue;
        if (narrow[0] == 1) k->narrow1 = true;
        if (narrow[0] == 2) k->narrow2 = true;
    }
    return UKLR_OK;
}

// Whether the token has file 07 xx: only its "no such file" says no; a
// transport failure is an error.
uint32_t HasDataFile(UkTokenContext* ctx, uint8_t index, bool* has) {
    const uint32_t rc = uk_SelectFid(ctx, kDataType, index);
    *has = rc == UKLR_OK;
    return rc == UKLR_OK || rc == UKLR_FILE_NO_EXISTS ? UKLR_OK : rc;
}

}  // namespace

uint32_t getFileSystemType(UkTokenContext* ctx) {
    uint32_t rc = Select(ctx, kIndexType, kIndexNo, "----->uk_SelectFile 0509 err......");
    if (rc != UKLR_OK) return rc;
    uint8_t flag = 0;
    uint32_t n = 1;
    rc = uk_ReadFile(ctx, kLayoutFlagOffset, &flag, &n);
    if (rc != UKLR_OK) {
        uktrace::Write("----->uk_Readbinary 0509 err......");
        return rc;
    }
    if (flag == 1) {
        ctx->file_system_type = kFstRecord7;
        return UKLR_OK;
    }
    bool velkan = false;
    rc = uk_Velkan_CheckFormat(ctx, &velkan);
    if (rc != UKLR_OK) {
        uktrace::Write("----->uk_Velkan_CheckFormat err......");
        return rc;
    }
    if (velkan) {
        ctx->file_system_type = flag == 2 ? kFstRecord7Velkan : kFstVelkan;
        return UKLR_OK;
    }
    if (flag == 2) {
        // A transfer whose Velkan data are gone: the flag goes back to 0.
        rc = Select(ctx, kIndexType, kIndexNo, "----->uk_SelectFile 0509 err......");
        if (rc != UKLR_OK) return rc;
        const uint8_t zero = 0;
        rc = uk_WriteFile(ctx, kLayoutFlagOffset, &zero, 1);
        if (rc != UKLR_OK) return rc;
    }
    rc = Select(ctx, kDataType, 0x00, "----->uk_SelectFile 0700 err......");
    if (rc != UKLR_OK) return rc;
    uint8_t head[11];
    n = sizeof head;
    rc = uk_ReadLargeFile(ctx, kDirOffset, head, &n);
    if (rc != UKLR_OK) {
        uktrace::Write("----->uk_Readbinary 0700 err......");
        return rc;
    }
    const uint8_t h0 = head[0], h10 = head[10];
    bool has0703 = false;
    rc = HasDataFile(ctx, 0x03, &has0703);
    if (rc != UKLR_OK) return rc;
    int32_t type = kFstUnknown;
    if (has0703) {
        // 07 03 decides only with the rest of its layout: a FAT area spans
        // 07 00..07 03, and a directory of 74-byte entries of kind 2 keeps its
        // values in files of their own. One stray file does not turn a
        // directory of 76- or 74-byte entries into another layout.
        DirKinds kinds;
        rc = ReadDirKinds(ctx, &kinds);
        if (rc != UKLR_OK) return rc;
        const bool fatHead = h0 != 0 && h0 != kUnformatted && h10 == 3;
        const bool fatLike = fatHead || (h0 == 0 && kinds.wide3);
        bool has0701 = false, has0702 = false;
        if (fatLike) {
            rc = HasDataFile(ctx, 0x01, &has0701);
            if (rc == UKLR_OK) rc = HasDataFile(ctx, 0x02, &has0702);
            if (rc != UKLR_OK) return rc;
        }
        if (fatLike && has0701 && has0702) {
            type = kFstFat;
        } else if (fatLike) {
            type = kFstDir76;
        } else if (!kinds.narrow2 && (kinds.narrow1 || (h0 != 0 && h10 == 1))) {
            type = kFstDir74;
        } else {
            type = kFstDir74Files;
        }
    } else if (h0 != 0 && h10 == 1) {
        type = kFstDir74;
    } else if (h0 == 0 || h10 == 3 || h0 == kUnformatted || h0 == 0xFF) {
        type = kFstDir76;
    }
    ctx->file_system_type = type;
    return UKLR_OK;
}

namespace {

// Decides the type when it is undecided and writes the operation's line.
uint32_t Prepare(UkTokenContext* ctx, const char* op) {
    if (ctx->file_system_type == kFstUndecided) {
        uint32_t rc = getFileSystemType(ctx);
        if (rc != UKLR_OK) {
            ctx->file_system_type = kFstUndecided;  // the next call tries again
            uktrace::Write("---->getFileSystemType ERR......\n");
            return rc;
        }
    }
    char line[80];
    std::snprintf(line, sizeof line, "%s obj-file system type is %d\n", op, ctx->file_system_type);
    uktrace::Write(line);
    return UKLR_OK;
}

uint32_t Unknown() {
    uktrace::Write("---->fileSystemType unknow......\n");
    return kMinusOne;
}

// Moves a Velkan token to layout 7 before a create or write.
uint32_t Transfer(UkTokenContext* ctx) {
    uint32_t rc = uk_Velkan_TransferToCoe(ctx);
    if (rc != UKLR_OK) {
        uktrace::Write("status transfer to velkan coe error\n");
        return rc;
    }
    ctx->file_system_type = kFstRecord7Velkan;
    return UKLR_OK;
}

}  // namespace

uint32_t uk_EnumDataObj(UkTokenContext* ctx, UkDataObjDescriptor* d, uint32_t* pCount) {
    uint32_t rc = Prepare(ctx, "enum");
    if (rc != UKLR_OK) return rc;
    switch (ctx->file_system_type) {
        case kFstRecord7:
            return Rec7Enum(ctx, d, pCount);
        case kFstDir74:
        case kFstDir76:
        case kFstDir74Files:
            return DirEnum(ctx, ctx->file_system_type, d, pCount);
        case kFstFat:
            return uk_FAT_EnumDataObj(ctx, d, pCount);
        case kFstVelkan:
            return uk_Velkan_EnumDataObj(ctx, d, pCount);
        case kFstRecord7Velkan:
            return uk_VKCOE_EnumDataObj(ctx, d, pCount);
        default:
            return Unknown();
    }
}

uint32_t uk_CreateDataObj(UkTokenContext* ctx, UkDataObjDescriptor* d) {
    if (LabelLen(d->label, sizeof d->label) >= sizeof d->label) {
        uktrace::Write("---->UKLR_LABLE_BUFFER_TOO_BIG......\n");
        return UKLR_DATA_LENGTH;
    }
    uint32_t rc = Prepare(ctx, "create");
    if (rc != UKLR_OK) return rc;
    switch (ctx->file_system_type) {
        case kFstRecord7:
            return Rec7Create(ctx, d);
        case kFstDir74:
        case kFstDir76:
        case kFstDir74Files:
            return DirCreate(ctx, ctx->file_system_type, d);
        case kFstFat:
            return uk_FAT_CreateDataObj(ctx, d);
        case kFstVelkan:
            rc = Transfer(ctx);
            if (rc != UKLR_OK) return rc;
            [[fallthrough]];
        case kFstRecord7Velkan:
            rc = uk_VKCOE_CreateDataObj(ctx, d);
            if (rc != UKLR_OK) uktrace::Write("uk_VKCOE_CreateDataObj error\n");
            return rc;
        default:
            return Unknown();
    }
}

uint32_t uk_DeleteDataObj(UkTokenContext* ctx, UkDataObjDescriptor* d) {
    uint32_t rc = Prepare(ctx, "delete");
    if (rc != UKLR_OK) return rc;
    switch (ctx->file_system_type) {
        case kFstRecord7:
            rc = Rec7Delete(ctx, d);
            break;
        case kFstDir74:
        case kFstDir76:
        case kFstDir74Files:
            rc = DirDelete(ctx, ctx->file_system_type, d);
            break;
        case kFstFat:
            rc = uk_FAT_DeleteDataObj(ctx, d);
            break;
        case kFstVelkan:
            uktrace::Write("---->unsupport Velkan format deleteFile......\n");
            return kMinusOne;
        case kFstRecord7Velkan:
            rc = uk_VKCOE_DeleteDataObj(ctx, d);
            break;
        default:
            return Unknown();
    }
    if (rc == UKLR_FILE_NO_EXISTS) uktrace::Write("---->FILE NO EXIST......\n");
    return rc;
}

uint32_t uk_ReadDataObj(UkTokenContext* ctx, UkDataObjDescriptor* d, uint32_t mask, uint8_t* value,
                        uint32_t* pLen) {
    uint32_t rc = Prepare(ctx, "read");
    if (rc != UKLR_OK) return rc;
    switch (ctx->file_system_type) {
        case kFstRecord7:
            return Rec7Read(ctx, d, mask, value, pLen);
        case kFstDir74:
        case kFstDir76:
        case kFstDir74Files:
            return DirRead(ctx, ctx->file_system_type, d, mask, value, pLen);
        case kFstFat:
            return uk_FAT_ReadDataObj(ctx, d, mask, value, pLen);
        case kFstVelkan:
            return uk_Velkan_ReadDataObj(ctx, d, mask, value, pLen);
        case kFstRecord7Velkan:
            return uk_VKCOE_ReadDataObj(ctx, d, mask, value, pLen);
        default:
            return Unknown();
    }
}

uint32_t uk_WriteDataObj(UkTokenContext* ctx, UkDataObjDescriptor* d, uint32_t mask,
                         const uint8_t* value, uint32_t len) {
    uint32_t rc = Prepare(ctx, "write");
    if (rc != UKLR_OK) return rc;
    switch (ctx->file_system_type) {
        case kFstRecord7:
            rc = Rec7Write(ctx, d, mask, value, len);
            break;
        case kFstDir74:
        case kFstDir76:
        case kFstDir74Files:
            rc = DirWrite(ctx, ctx->file_system_type, d, mask, value, len);
            break;
        case kFstFat:
            rc = uk_FAT_WriteDataObj(ctx, d, mask, value, len);
            break;
        case kFstVelkan:
            rc = Transfer(ctx);
            if (rc != UKLR_OK) return rc;
            [[fallthrough]];
        case kFstRecord7Velkan:
            rc = uk_VKCOE_WriteDataObj(ctx, d, mask, value, len);
            if (rc != UKLR_OK) uktrace::Write("uk_VKCOE_WriteDataObj error\n");
            return rc;
        default:
            return Unknown();
    }
    if (rc == UKLR_OBJECT_FULL || rc == 0x80006A84u)
        uktrace::Write("---->SKF FILE DATA IS TOO BIG......\n");
    return rc;
}
