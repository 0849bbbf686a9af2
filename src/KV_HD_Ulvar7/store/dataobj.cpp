// Data objects: the layout decision (FileSystemType) and the dispatch of the
// five data-object operations to the code of the token's layout.
#include <cstring>

#include "KV_HD_Ulvar7/store/store.h"

using namespace uklr;
using namespace ukstore;

namespace {

// Whether the directory of 07 00 holds, in a slot other than 0, a FAT entry:
// state 1, 2 or 3 and a 76-byte entry of kind 3 that names its own slot.
uint32_t LooksLikeFat(UkTokenContext* ctx, bool* fat) {
    uint32_t rc = Select(ctx, kDataType, 0x00, "----->uk_SelectFile 0700 err......");
    if (rc != UKLR_OK) return rc;
    uint8_t dir[kDirRead];
    uint32_t n = kDirRead;
    rc = uk_ReadLargeFile(ctx, kDirOffset, dir, &n);
    if (rc != UKLR_OK) {
        uktrace::Write("----->uk_Readbinary 0700 err......");
        return rc;
    }
    *fat = false;
    for (uint32_t k = 1; k < 8; ++k) {
        const uint8_t* e = dir + 10 + 76 * k;
        if (dir[k] >= 1 && dir[k] <= 3 && e[0] == 3 && e[10] == k) *fat = true;
    }
    return UKLR_OK;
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
    rc = uk_SelectFid(ctx, kDataType, 0x03);
    const bool has0703 = rc == UKLR_OK;
    // Only the token's "no such file" means absent; a transport failure is an error.
    if (!has0703 && rc != UKLR_FILE_NO_EXISTS) return rc;
    int32_t type;
    if (has0703) {
        type = (h0 != 0 && h0 != kUnformatted && h10 == 3) ? kFstFat : kFstDir74Files;
        if (type == kFstDir74Files && h0 == 0) {
            // Slot 0 of a FAT area is free once its object was deleted; the
            // area is still a FAT area when another slot holds a FAT entry.
            bool fat = false;
            rc = LooksLikeFat(ctx, &fat);
            if (rc != UKLR_OK) return rc;
            if (fat) type = kFstFat;
        }
    } else if (h0 != 0 && h10 == 1) {
        type = kFstDir74;
    } else if (h0 == 0 || h10 == 3 || h0 == kUnformatted || h0 == 0xFF) {
        type = kFstDir76;
    } else {
        type = kFstUnknown;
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
