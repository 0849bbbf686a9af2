// CSkfAccess: the SKF library as the token binding reaches it: the bound
// SKFFunctionList, the token application opened with the PINs of the
// logged-in roles presented again, and the SKF name listings. The device back
// end (CUlvarDev) and the attribute store (attrstore/) both work through it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/skf_function_list.h"
#include "include/cryptoki.h"

struct DevTokenCtx;

// A token name row as the slots keep it.
inline constexpr std::size_t kSkfRowSize = 260;

class CSkfAccess {
public:
    CSkfAccess();
    ~CSkfAccess();
    CSkfAccess(const CSkfAccess&) = delete;
    CSkfAccess& operator=(const CSkfAccess&) = delete;

    // The bound table (null until bound). Tests may change its entries.
    kv::skf::SKFFunctionList* FuncList() { return _FuncList.get(); }
    const kv::skf::SKFFunctionList* FuncList() const { return _FuncList.get(); }

    // Opens the token application into the context and presents the PINs of
    // the logged-in roles again (SO first). A PIN refused as wrong or locked
    // logs its role out. 0 with the application open (CloseApp ends it).
    CK_RV OpenApp(DevTokenCtx* ctx);
    void CloseApp(DevTokenCtx* ctx);
    // Opens the application (OpenApp) for a run of reads that share it,
    // holding the token's lock meanwhile; false ends the run and closes it.
    CK_RV HoldApp(DevTokenCtx* ctx, bool hold);

    // Listing family: one SKF enumeration into an allocated multi-string
    // (freed with delete[]; none when the list is empty). Raw SKF results.
    std::uint32_t dev_EnumDev(char** list, CK_ULONG* size, CK_ULONG* count);
    std::uint32_t dev_EnumApp(void* device, char** list, CK_ULONG* size, CK_ULONG* count);
    std::uint32_t dev_EnumFile(void* application, char** list, CK_ULONG* size, CK_ULONG* count);
    std::uint32_t dev_EnumContainer(void* application, char** list, CK_ULONG* size,
                                    CK_ULONG* count);

protected:
    // Binds the SKF library of P11_SkfLibraryPath once per process (a later
    // call keeps the table in use). kLogFn names the caller's log lines.
    CK_RV Bind(const char* kLogFn);
    void Unbind();

private:
    std::uint32_t ListInto(std::size_t slot, void* handle, const char* member, char** list,
                           CK_ULONG* size, CK_ULONG* count);

    std::unique_ptr<kv::skf::SKFFunctionList> _FuncList;
    void* _module = nullptr;
};

// Logs a role out of the context (SO or user): its flag cleared, its PIN
// wiped.
void ForgetRole(DevTokenCtx* ctx, bool so);

// Walks a name list as SKF enumerations give it (names ended by NUL, the
// list by an empty name), reading only its size bytes; a last name without
// its NUL ends at the list's end. The first rowCount names go into rows
// (each cut to 259 characters, NUL-filled), their number into *taken.
// Returns the number of names in the list.
CK_ULONG SplitNameList(const char* list, std::size_t size, char (*rows)[kSkfRowSize],
                       CK_ULONG rowCount, CK_ULONG* taken);

// The path the SKF library is loaded from (set when the library is attached;
// tests point it at another file).
std::string P11_SkfLibraryPath();
void P11_SetSkfLibraryPath(const char* path);
