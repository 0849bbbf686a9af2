// Key-container search, selection, creation and deletion on the tokens.
#include <cstdio>
#include <cstring>
#include <new>

#include "BrenvoCSP/entry/codes.h"
#include "BrenvoCSP/prompt/csp_dialogs.h"
#include "BrenvoCSP/device/dev_layer.h"
#include "BrenvoCSP/device/trace.h"
#include "BrenvoCSP/prov_context.h"
#include "common/notify_socket.h"
#include "common/suite_settings.h"
#include "platform/debug_out.h"
#include "platform/memory.h"
#include "platform/use_mark.h"

namespace {

// Returned by selection and creation when no token is listed at all.
constexpr std::uint32_t ERROR_DEV_NOT_EXIST = 55;
// DeleteOtherContWithoutCert answers this for any enumeration, open or deletion failure, and
// uk_CreateContainer passes it on whatever the underlying code was.
constexpr std::uint32_t ERROR_NOT_CONTAINER = 1207;
// ListTokens refuses a longer listing, treating it like a failed enumeration.
constexpr std::size_t kMaxTokens = 8;
// The application list shown in the creation dialog is cut to this many names; further ones cannot
// be chosen.
constexpr std::size_t kMaxDialogApps = 30;

// With CRYPT_SILENT no dialog may be shown: creation then fails with NTE_SILENT_CONTEXT where it
// would have asked the user.
bool Silent(std::uint32_t flags) { return (flags & CRYPT_SILENT) != 0; }

// snprintf cuts the copy to size - 1 characters and always ends it with NUL, so a long token or
// application name is truncated rather than written past the fixed array.
void CopyName(char* out, std::size_t size, const std::string& s) {
    std::snprintf(out, size, "%s", s.c_str());
}

// Use marks of containers: one per token, application and container name,
// in the user's folder of the suite (root's is never the service folder).
// Without that folder no mark is taken: nothing changes a folder to make room.
std::string UseMarkFolder() {
    std::string folder, problem;
    if (!kv::notify::EnsureUserFolder(&folder, &problem)) {
        CspTrace("---->no folder for container use marks : ");
        CspTrace(problem.c_str());
        // An empty string tells the callers to take and claim no mark.
        return {};
    }
    return folder + "csp-containers/";
}
// The key is token, application and container joined by NUL bytes, e.g. token "T1", application
// "A", container "C" give "T1\0A\0C"; the separators keep ("AB", "C") apart from ("A", "BC").
// strnlen bounds each field by its array, so a field that fills its array without a NUL is not
// read past its end.
std::string UseMarkName(const CspContainerInfo* info, const std::string& container) {
    std::string name(info->deviceName, strnlen(info->deviceName, sizeof info->deviceName));
    name += '\0';
    name.append(info->appName, strnlen(info->appName, sizeof info->appName));
    name += '\0';
    return name + container;
}

// Lists the tokens for select and create: 648 on failure or more than 8.
std::uint32_t ListTokens(NameList* toks) {
    std::uint32_t rv = EnumToken(toks);
    if (rv != 0) {
        CspTraceFail("---->EnumToken. Error Code : ", rv);
        return ERROR_ENUM_FAILED;
    }
    if (toks->names.size() > kMaxTokens) {
        CspTraceFail("---->need device count : ", std::uint32_t(toks->names.size()));
        CspTraceFail("---->EnumToken. Error Code : ", ERROR_ENUM_FAILED);
        return ERROR_ENUM_FAILED;
    }
    // Reached only after a successful listing of at most eight tokens; the PIN cache is then
    // synced to the names now present.
    CspPinCache_SyncSerials(toks->names);
    return 0;
}

// The start of a selection or creation: the name's length checked, the
// record's name (the default one for none) and the tokens listed.
std::uint32_t StartOn(const char* name, const char** recName, NameList* toks) {
    // strnlen reads at most kMaxContainerName + 1 bytes, enough to tell an over-long name
    // (NTE_BAD_LEN) without scanning all of it; a null name passes.
    if (name && strnlen(name, kMaxContainerName + 1) > kMaxContainerName) return NTE_BAD_LEN;
    *recName = (name && *name) ? name : kDefaultContainerName;
    return ListTokens(toks);
}

// The context's token kind and an empty record for the container found or made.
void StartRecord(CspContainerInfo* info, CspContainerRecord* rec) {
    info->tokenKind = dev_TokenKind(info->hDev);
    info->reserved0 = 0;
    info->opWord = 0;
    // The record starts all zero, so type and size codes stay 0 unless the selection sets them
    // afterwards.
    std::memset(rec, 0, sizeof *rec);
}

// Size code of a key from its exported public-key blob.
std::uint8_t SizeCode(std::uint32_t type, const std::uint8_t* blob, ULONG len) {
    // Type 2 always gives 1 without reading the blob. Otherwise the bit length is read
    // little-endian from bytes 4 to 7 and divided by 1024, keeping the low byte: 2048 bits give 2,
    // 1024 give 1, 1000 give 0. A blob shorter than 8 bytes gives 0.
    if (type == 2) return 1;
    if (len < 8) return 0;
    const std::uint32_t bits = std::uint32_t(blob[4]) | std::uint32_t(blob[5]) << 8 |
                               std::uint32_t(blob[6]) << 16 | std::uint32_t(blob[7]) << 24;
    return static_cast<std::uint8_t>((bits >> 10) & 0xFF);
}

// Runs the PIN check on a provider context that holds this record and takes
// back what it learnt (the PIN, its stamp and the token's names).
std::uint32_t VerifyOnRecord(CspContainerInfo* info, std::uint32_t flags, bool allowCached) {
    // A throw-away context is built on the heap so uk_VerifyUserPin gets a full provider context
    // when the caller holds only the container record.
    auto* tmp = new (std::nothrow) CspProvCtx;
    if (!tmp) return NTE_NO_MEMORY;
    // Zeroed first, so every field not set below is 0; only the magic, the flags and a copy of the
    // record are filled in.
    std::memset(tmp, 0, sizeof *tmp);
    tmp->magic = CSP_PROV_MAGIC;
    tmp->flags = flags;
    std::memcpy(&tmp->info, info, sizeof *info);
    const std::uint32_t rv = uk_VerifyUserPin(tmp, allowCached);
    // Only the token name, PIN, PIN length and PIN stamp come back, and they come back whether the
    // check succeeded or not; handles and other fields of info stay as they were.
    std::memcpy(info->deviceName, tmp->info.deviceName, sizeof info->deviceName);
    std::memcpy(info->pin, tmp->info.pin, sizeof info->pin);
    info->pinLen = tmp->info.pinLen;
    info->pinTime = tmp->info.pinTime;
    // The temporary copy holds the PIN, so its record is wiped and then the whole object before it
    // is freed.
    CspContainerInfo_Wipe(&tmp->info);
    kv::plat::SecureWipe(tmp, sizeof *tmp);
    delete tmp;
    return rv;
}

}  // namespace

// Looks for a container in the applications of one token (the one info names) or of every listed
// token. With no name and neither NEWKEYSET nor DELETEKEYSET no container is searched, only a
// token and application chosen. Returns 0 with hDev, hApp and hCon set when found; 0 with a
// fallback token, and maybe application, when not found; -1 when the container lies in an
// application other than info's appName; EnumToken's code; or NTE_BAD_DATA for an over-long name.
std::uint32_t ProcessAppNameByContainer(const char* name, std::uint32_t flags,
                                        CspContainerInfo* info) {
    std::string want;
    if (name && *name) {
        const std::size_t len = strnlen(name, kMaxContainerName + 1);
        if (len > kMaxContainerName) {
            CspTraceFail("---->Container Length too big : ", std::uint32_t(len));
            return NTE_BAD_DATA;
        }
        want = name;
    } else if (flags & (CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET)) {
        want = kDefaultContainerName;
    }

    std::vector<std::string> tokens;
    // A token already named in info limits the search to it; uk_SelectContainer clears the name to
    // search all, uk_CreateContainer sets the chosen one.
    if (info->deviceName[0]) {
        tokens.emplace_back(info->deviceName, strnlen(info->deviceName, sizeof info->deviceName));
    } else {
        NameList l;
        const std::uint32_t rv = EnumToken(&l);
        if (rv != 0) return rv;
        tokens = l.names;
    }
    // An empty application name lets any application hold the container, and the default
    // application name is then preferred as fallback.
    const std::string wantApp(info->appName, strnlen(info->appName, sizeof info->appName));

    // The first opened application whose name is the wanted one (or the default name when none is
    // wanted), kept open as the fallback when no container matches.
    struct {
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = nullptr;
        std::string token, appName;
    } rem;
    // The first token that connected; the fallback when no application was remembered.
    DEVHANDLE firstDev = nullptr;
    std::string firstToken, onlyApp;
    std::uint32_t devCount = 0, appCount = 0, appsSeen = 0;

    // Closes the fallback handles except those handed back in info; firstDev is skipped when it is
    // rem.dev so one handle is never closed twice.
    auto closeRemembered = [&](DEVHANDLE keepDev, HAPPLICATION keepApp) {
        if (rem.app && rem.app != keepApp) dev_CloseApp(rem.app);
        if (rem.dev && rem.dev != keepDev) dev_CloseDev(rem.dev);
        if (firstDev && firstDev != keepDev && firstDev != rem.dev) dev_CloseDev(firstDev);
    };

    for (const std::string& token : tokens) {
        DEVHANDLE hDev = nullptr;
        std::uint32_t rv = dev_Connect(token.c_str(), &hDev);
        if (rv != SAR_OK) {
            CspTraceFail("---->SKF_ConnectDev. Error Code : ", rv);
            CspTrace(token.c_str());
            continue;
        }
        // devCount counts tokens that connected, appCount applications that opened, and appsSeen
        // application names listed, including ones that failed to open.
        ++devCount;
        if (!firstDev) {
            firstDev = hDev;
            firstToken = token;
        }
        NameList apps;
        if (EnumApp(hDev, &apps) == 0) {
            appsSeen += std::uint32_t(apps.names.size());
            // Taken from any token listing exactly one application; it is used only when one token
            // connected and one application name was seen in all.
            if (apps.names.size() == 1) onlyApp = apps.names[0];
            for (const std::string& app : apps.names) {
                HAPPLICATION hApp = nullptr;
                rv = dev_OpenApp(hDev, app.c_str(), &hApp);
                if (rv != SAR_OK) {
                    CspTraceFail("---->SKF_OpenApplication. Error Code : ", rv);
                    CspTrace(app.c_str());
                    continue;
                }
                ++appCount;
                bool remembered = false;
                // Only the first match is remembered, since rem.app is set by it.
                if (!rem.app && app == (wantApp.empty() ? std::string(kDefaultAppName) : wantApp)) {
                    rem.dev = hDev;
                    rem.app = hApp;
                    rem.token = token;
                    rem.appName = app;
                    remembered = true;
                }
                NameList conts;
                // An empty want skips the container listing, so the loop only opens applications
                // for the fallback.
                if (!want.empty() && EnumCont(hApp, &conts) == 0) {
                    for (const std::string& c : conts.names) {
                        if (c != want) continue;
                        // A container of the wanted name in another application stops the whole
                        // search: every handle opened so far is closed and -1 comes back, which
                        // uk_SelectContainer and uk_CreateContainer turn into ERROR_ENUM_FAILED.
                        if (!wantApp.empty() && app != wantApp) {
                            char line[512];
                            std::snprintf(line, sizeof line,
                                          "container %s not in app %s but in app %s dev is %s\n",
                                          c.c_str(), wantApp.c_str(), app.c_str(), token.c_str());
                            CspTrace(line);
                            if (!remembered) dev_CloseApp(hApp);
                            if (hDev != firstDev && hDev != rem.dev) dev_CloseDev(hDev);
                            closeRemembered(nullptr, nullptr);
                            return static_cast<std::uint32_t>(-1);
                        }
                        HCONTAINER hCon = nullptr;
                        rv = dev_OpenCont(hApp, c.c_str(), &hCon);
                        if (rv != SAR_OK) {
                            CspTraceFail("---->SKF_OpenContainer. Error Code : ", rv);
                            // A failed open ends the look in this application only; the search
                            // goes on with the next application and token.
                            break;
                        }
                        CopyName(info->deviceName, sizeof info->deviceName, token);
                        // A wanted application name is kept as given; otherwise the one the
                        // container was found in is recorded.
                        if (wantApp.empty()) CopyName(info->appName, sizeof info->appName, app);
                        info->hDev = hDev;
                        info->hApp = hApp;
                        info->hCon = hCon;
                        info->tokenCount = devCount;
                        info->appCount = appCount;
                        // The found token and application are kept; fallback handles that differ
                        // from them are closed.
                        closeRemembered(hDev, hApp);
                        return 0;
                    }
                }
                if (!remembered) dev_CloseApp(hApp);
            }
        }
        // A token still referenced as firstDev or by the remembered application stays open for the
        // fallback.
        if (hDev != firstDev && hDev != rem.dev) dev_CloseDev(hDev);
    }

    // No container of that name.
    if (rem.app) {
        CopyName(info->deviceName, sizeof info->deviceName, rem.token);
        info->hDev = rem.dev;
        info->hApp = rem.app;
    }
    // With no application wanted, the default name is recorded even when no application of that
    // name opened; the single-application case below may replace it.
    if (wantApp.empty()) CopyName(info->appName, sizeof info->appName, kDefaultAppName);
    // No remembered application: the first connected token is handed back without an application
    // handle. Example: one token listing only application X, none of the default name, gives that
    // token, appName X and hApp null; if X opened, appCount is 1 and uk_CreateContainer opens X
    // itself.
    if (!info->hApp && firstDev) {
        CopyName(info->deviceName, sizeof info->deviceName, firstToken);
        info->hDev = firstDev;
        if (devCount == 1 && appsSeen == 1) CopyName(info->appName, sizeof info->appName, onlyApp);
    }
    info->tokenCount = devCount;
    info->appCount = appCount;
    // Every fallback handle not now in info is closed.
    closeRemembered(info->hDev, info->hApp);
    return 0;
}

std::uint32_t uk_SelectContainer(const char* name, std::uint32_t flags, CspContainerInfo* info,
                                 CspContainerRecord* rec) {
    const char* recName = nullptr;
    NameList toks;
    std::uint32_t rv = StartOn(name, &recName, &toks);
    if (rv != 0) return rv;
    if (toks.names.empty()) {
        // A verify context may run without any token: it succeeds with an all-zero record and no
        // handles.
        if ((flags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT) {
            CspTrace("CRYPT_VERIFYCONTEXT");
            std::memset(rec, 0, sizeof *rec);
            return 0;
        }
        if (!Silent(flags)) CspTrace("---->ERROR_NO_DEVICE......\n");
        CspTrace("---->ERROR_DEV_NOT_EXIST......\n");
        return ERROR_DEV_NOT_EXIST;
    }
    // Cleared so that ProcessAppNameByContainer searches every listed token.
    info->deviceName[0] = 0;
    rv = ProcessAppNameByContainer(name, flags, info);
    if (rv != 0) {
        CspTraceFail("---->Process App Name By Container. Error Code : ", rv);
        // Any failure, including the -1 for a container in another application, reaches the caller
        // as ERROR_ENUM_FAILED.
        return ERROR_ENUM_FAILED;
    }
    {
        char line[640];
        std::snprintf(line, sizeof line,
                      "ContName=%s hCont=%p hApp=%p hDev=%p nDevice=%u AppName=%s\n", recName,
                      info->hCon, info->hApp, info->hDev, info->tokenCount, info->appName);
        kv::plat::DebugOutput(line);
    }
    // A name was given (an empty one too), or a deletion needs its container.
    if (!info->hCon && (name != nullptr || (flags & CRYPT_DELETEKEYSET))) {
        CloseContHandles(info);
        CspTrace("---->NTE_BAD_KEYSET......\n");
        CspTrace(recName);
        return NTE_BAD_KEYSET;
    }
    StartRecord(info, rec);
    // Without a container (no name given, no deletion) the context keeps the chosen token and
    // application handles and an empty record.
    if (!info->hCon) return 0;
    // The mark is taken once the container is open, so DeleteOtherContWithoutCert in another
    // process skips it while this context holds it.
    CspMarkContainerInUse(info, recName);
    std::snprintf(reinterpret_cast<char*>(rec->bytes + kContRecName), kMaxContainerName, "%s",
                  recName);
    ULONG type = 0;
    rv = dev_GetContType(info->hCon, &type);
    if (rv != SAR_OK) {
        CspTraceFail("---->SKF_GetContainerType. Error Code : ", rv);
        CloseContHandles(info);
        return NTE_FAIL;
    }
    // Type 0 means no key size is read.
    rec->bytes[kContRecType] = static_cast<std::uint8_t>(type);
    if (type == 0) return 0;
    std::uint8_t exch[2048], sign[2048];
    ULONG exchLen = sizeof exch, signLen = sizeof sign;
    // The export with false fills the exchange size code, the one with true the signature size
    // code; a failed or oversize export leaves its code 0 and is no error. The length check keeps
    // SizeCode inside the buffer.
    const bool haveExch =
        dev_ExportPubKeyBlob(info->hCon, false, exch, &exchLen) == SAR_OK && exchLen <= sizeof exch;
    if (haveExch) rec->bytes[kContRecExch] = SizeCode(type, exch, exchLen);
    if (dev_ExportPubKeyBlob(info->hCon, true, sign, &signLen) == SAR_OK &&
        signLen <= sizeof sign) {
        // A signature blob identical byte for byte to the exchange blob is taken as the same key,
        // and its size code is left 0.
        const bool same = haveExch && signLen == exchLen && std::memcmp(sign, exch, signLen) == 0;
        if (!same) rec->bytes[kContRecSign] = SizeCode(type, sign, signLen);
    }
    return 0;
}

std::uint32_t uk_CreateContainer(const char* name, std::uint32_t flags, CspContainerInfo* info,
                                 CspContainerRecord* rec) {
    const char* recName = nullptr;
    NameList toks;
    std::uint32_t rv = StartOn(name, &recName, &toks);
    if (rv != 0) return rv;
    if (toks.names.empty()) {
        if (!Silent(flags)) CspTrace("---->ERROR_NO_DEVICE......\n");
        return ERROR_DEV_NOT_EXIST;
    }
    // A single token is taken as is; with several the user must choose, which silent mode forbids.
    std::string token = toks.names[0];
    if (toks.names.size() > 1) {
        if (Silent(flags)) return NTE_SILENT_CONTEXT;
        std::vector<CspDeviceEntry> entries;
        for (const std::string& t : toks.names) {
            char label[33] = {}, serial[33] = {};
            std::vector<char> text(1024, 0);
            // Tokens whose information cannot be read are left out of the choice, so idx indexes
            // entries, not the token list.
            if (dev_GetDevInfo(t.c_str(), label, serial, text.data(), std::uint32_t(text.size())) !=
                0)
                continue;
            entries.push_back(
                {t, label, serial, std::string(text.data(), strnlen(text.data(), text.size()))});
        }
        std::size_t idx = 0;
        if (CspDialog_ChooseDevice(0, entries, &idx) != 0) return ERROR_CANCELLED;
        token = entries[idx].tokenName;
    }
    // Naming the chosen token restricts the search below to it.
    CopyName(info->deviceName, sizeof info->deviceName, token);
    rv = ProcessAppNameByContainer(name, flags, info);
    if (rv != 0) {
        CspTraceFail("---->Process App Name By Container. Error Code : ", rv);
        CloseContHandles(info);
        return ERROR_ENUM_FAILED;
    }
    // A container of that name anywhere on the token fails the creation with NTE_EXISTS.
    if (info->hCon) {
        CloseContHandles(info);
        CspTrace("---->Container already exist.\n");
        return NTE_EXISTS;
    }
    // Each failure below traces, closes every handle in info and returns the code it is given.
    auto fail = [&](const char* text, std::uint32_t code) {
        CspTraceFail(text, code);
        CloseContHandles(info);
        return code;
    };
    // Exactly one application opened on the token: it is used, and the PIN check may take a cached
    // PIN when the client setting pincache is 1 or an enrollment with a named container is
    // pending.
    if (info->appCount == 1) {
        if (!info->hApp) {
            rv = dev_OpenApp(info->hDev, info->appName, &info->hApp);
            if (rv != SAR_OK) return fail("---->SKF_OpenApplication. Error Code : ", rv);
        }
        const bool allow =
            info->pincache == 1 || (g_PendingEnrollment && g_PendingEnrollmentContainer[0] != 0);
        rv = VerifyOnRecord(info, flags, allow);
        if (rv != 0) return fail("---->uk_VerifyUserPin. Error Code : ", rv);
    } else {
        dev_CloseApp(info->hApp);
        info->hApp = nullptr;
        if (Silent(flags))
            return fail("---->Display_SelectApplication. Error Code : ", NTE_SILENT_CONTEXT);
        NameList apps;
        EnumApp(info->hDev, &apps);
        if (apps.names.size() > kMaxDialogApps) apps.names.resize(kMaxDialogApps);
        CspAppChoice choice;
        if (CspDialog_ChooseApp(0, apps.names, &choice) != 0)
            return fail("---->Display_SelectApplication. Error Code : ", ERROR_CANCELLED);
        // A key text in the choice means a new application: the token is authenticated with it,
        // then the application is created with the factory SO PIN from the suite settings and the
        // chosen user PIN. The SO PIN copy is wiped right after the call.
        if (!choice.key.text.empty()) {
            rv = dev_AuthDev(info->hDev, choice.key.text.c_str());
            if (rv != 0) {
                CspTrace(choice.appName.c_str());
                return fail("---->dev_AuthDev. Error Code : ", rv);
            }
            std::string soPin = SuiteSettings_Get().factorySoPin;
            rv = dev_CreateApp(info->hDev, choice.appName.c_str(), soPin.c_str(),
                               choice.pin.text.c_str(), &info->hApp);
            kv::plat::SecureWipe(soPin.data(), soPin.size());
            if (rv != SAR_OK) return fail("---->SKF_CreateApplication. Error Code : ", rv);
        } else {
            rv = dev_OpenApp(info->hDev, choice.appName.c_str(), &info->hApp);
            if (rv != SAR_OK) return fail("---->SKF_OpenApplication. Error Code : ", rv);
        }
        CopyName(info->appName, sizeof info->appName, choice.appName);
        // The chosen PIN is checked on the application directly; then at most 31 bytes of it are
        // kept in info, the last byte staying NUL (a 40-character PIN keeps its first 31), and
        // stored in the PIN cache.
        ULONG retry = 0;
        rv = dev_VerifyUserPin(info->hApp, choice.pin.text.c_str(), &retry);
        if (rv != SAR_OK) return fail("---->SKF_VerifyPIN. Error Code : ", rv);
        const std::size_t n = std::min(choice.pin.text.size(), sizeof info->pin - 1);
        std::memset(info->pin, 0, sizeof info->pin);
        std::memcpy(info->pin, choice.pin.text.data(), n);
        info->pinLen = std::uint32_t(n);
        CspPinCache_Store(info);
    }
    // Containers holding no key or certificate are cleared before the new one is made; any failure
    // there is reported as ERROR_NOT_CONTAINER.
    rv = DeleteOtherContWithoutCert(info, g_PendingEnrollment);
    if (rv != 0) return fail("---->DeleteOtherContWithoutCert. Error Code : ", ERROR_NOT_CONTAINER);
    // Marked before it exists: another process's clean-up never meets it unmarked.
    CspMarkContainerInUse(info, recName);
    rv = dev_CreateCont(info->hApp, recName, &info->hCon);
    if (rv != SAR_OK) {
        CspTraceFail("---->SKF_CreateContainer. Error Code : ", rv);
        CspTraceFail("flags", flags);
        CloseContHandles(info);
        // The caller gets the provider's code, never the SKF library's.
        return rv == SAR_REACH_MAX_CONTAINER_COUNT || rv == SAR_NO_ROOM
                   ? NTE_TOKEN_KEYSET_STORAGE_FULL
                   : NTE_FAIL;
    }
    // The record is started only after the container exists, and holds its name NUL-terminated.
    StartRecord(info, rec);
    std::snprintf(reinterpret_cast<char*>(rec->bytes + kContRecName), kMaxContainerName, "%s",
                  recName);
    return 0;
}

std::uint32_t uk_DeleteContainer(CspContainerInfo* info, CspContainerRecord* rec,
                                 std::uint32_t flags) {
    // The container name is read from the record that selection filled.
    const char* contName = reinterpret_cast<const char*>(rec->bytes + kContRecName);
    // The PIN check comes first; if it fails nothing is closed or deleted before the final
    // clean-up. A cached PIN is allowed only when pincache is 1.
    std::uint32_t rv = VerifyOnRecord(info, flags, info->pincache == 1);
    if (rv != 0) {
        CspTraceFail("---->uk_VerifyUserPin. Error Code : ", rv);
    } else {
        // The container is closed before it goes.
        dev_CloseCont(info->hCon);
        info->hCon = nullptr;
        rv = dev_DeleteCont(info->hApp, contName);
        if (rv != SAR_OK) CspTraceFail("---->SKF_DeleteContainer. Error Code : ", rv);
    }
    // On either failure the container and application names are traced.
    if (rv != 0) {
        CspTrace(contName);
        CspTrace(info->appName);
    }
    // Every handle in info is closed whatever the outcome, so the context holds no container
    // afterwards.
    CloseContHandles(info);
    return rv;
}

std::uint32_t DeleteOtherContWithoutCert(CspContainerInfo* info, bool pendingEnrollment) {
    NameList conts;
    // The listing runs first, so its failure is reported even when a pending enrollment would skip
    // the clean-up.
    if (EnumCont(info->hApp, &conts) != 0) return ERROR_NOT_CONTAINER;
    // A pending enrollment with a named container keeps every container.
    if (pendingEnrollment && g_PendingEnrollmentContainer[0] != 0) return 0;
    const std::string folder = UseMarkFolder();
    for (const std::string& c : conts.names) {
        // Claimed while it is looked at and removed: a context that holds
        // the container open (in any process of the user) keeps it.
        const kv::plat::UseMarkHandle claim =
            folder.empty() ? -1 : kv::plat::ClaimUseMark(folder, UseMarkName(info, c));
        // With no mark folder claim is -1, so then no container is removed at all.
        if (claim < 0) {
            CspTrace("---->container in use, kept : ");
            CspTrace(c.c_str());
            continue;
        }
        HCONTAINER hCon = nullptr;
        // A container that cannot be opened ends the clean-up; its claim is dropped and the
        // containers after it are not looked at.
        std::uint32_t rv = dev_OpenCont(info->hApp, c.c_str(), &hCon);
        if (rv != SAR_OK) {
            kv::plat::DropUseMark(claim);
            CspTraceFail("---->SKF_OpenContainer. Error Code : ", rv);
            return ERROR_NOT_CONTAINER;
        }
        // A container is only removed when it is known empty.
        const bool keep = dev_ContHoldsKeyOrCert(hCon);
        dev_CloseCont(hCon);
        // A kept container leaves rv at SAR_OK from the open, so the loop goes on.
        if (!keep) rv = dev_DeleteCont(info->hApp, c.c_str());
        // The claim is held across the deletion and dropped after it.
        kv::plat::DropUseMark(claim);
        if (rv != SAR_OK) {
            CspTraceFail("---->SKF_DeleteContainer. Error Code : ", rv);
            return ERROR_NOT_CONTAINER;
        }
    }
    return 0;
}

void CspMarkContainerInUse(CspContainerInfo* info, const char* container) {
    // One mark per context: a context already holding one takes no second.
    if (info->useMark > 0) return;
    const std::string folder = UseMarkFolder();
    if (folder.empty()) return;
    const kv::plat::UseMarkHandle mark =
        kv::plat::TakeUseMark(folder, UseMarkName(info, container));
    // The handle is stored plus one so that handle 0 reads as 1 and 0 stays "none"; a failed take
    // leaves useMark 0 without error.
    if (mark >= 0) info->useMark = mark + 1;
}
