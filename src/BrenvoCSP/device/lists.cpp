// Token, application and container lists, token information and the
// certificate walk.
#include <pthread.h>

#include <cstring>
#include <mutex>
#include <new>

#include "BrenvoCSP/entry/codes.h"
#include "BrenvoCSP/device/dev_layer.h"
#include "BrenvoCSP/device/util.h"
#include "BrenvoCSP/device/skf_binding.h"
#include "common/pk/x509.h"
#include "platform/library_life.h"

namespace {

// Upper bound of a name list the layer accepts from the SKF library.
constexpr ULONG kMaxListLen = 1u << 20;

// Follows the SKF two-call pattern: call is first made with a null buffer to learn the size, then
// made again to fill a buffer of that size. It returns 0 with list->names split from the bytes, or
// the SKF code, or SAR_MEMORYERR when the size is above kMaxListLen or allocation fails. The list
// is cleared first, so any failure leaves it empty. Example: a 6-byte reply "A\0BC\0\0" gives the
// names "A" and "BC".
template <typename Fn>
std::uint32_t ReadList(Fn call, const char* traceText, NameList* list) {
    list->bytes.clear();
    list->names.clear();
    ULONG size = 0;
    std::uint32_t rv = call(nullptr, &size);
    if (rv != SAR_OK) {
        CspTraceFail(traceText, rv);
        return rv;
    }
    if (size > kMaxListLen) {
        CspTraceFail("---->malloc length : ", size);
        return SAR_MEMORYERR;
    }
    try {
        // The buffer is zero-filled with two spare bytes, so it is larger than the length passed
        // to the library.
        list->bytes.assign(size + 2, 0);
    } catch (const std::bad_alloc&) {
        CspTraceFail("---->malloc length : ", size);
        return SAR_MEMORYERR;
    }
    ULONG got = size;
    // A size of 0 skips the second call, and the list ends empty with result 0.
    rv = size ? call(list->bytes.data(), &got) : SAR_OK;
    if (rv != SAR_OK) {
        CspTraceFail(traceText, rv);
        list->bytes.clear();
        return rv;
    }
    // A larger reported length is clamped, so the split never reads past the size that was
    // allocated for.
    if (got > size) got = size;
    // This drops the spare bytes; SplitMultiString stays within got bytes.
    list->bytes.resize(got);
    list->names = SplitMultiString(list->bytes.data(), got);
    return 0;
}

}  // namespace

// Each call enumerates again through ReadList; nothing is cached.
std::uint32_t EnumToken(NameList* list) {
    return ReadList([](char* buf, ULONG* size) { return CSP_SKF(SKF_EnumDev, TRUE, buf, size); },
                    "---->SKF_EnumDev. Error Code : ", list);
}

std::uint32_t EnumApp(DEVHANDLE hDev, NameList* list) {
    return ReadList(
        [hDev](char* buf, ULONG* size) { return CSP_SKF(SKF_EnumApplication, hDev, buf, size); },
        "---->SKF_EnumApplication. Error Code : ", list);
}

std::uint32_t EnumCont(HAPPLICATION hApp, NameList* list) {
    return ReadList(
        [hApp](char* buf, ULONG* size) { return CSP_SKF(SKF_EnumContainer, hApp, buf, size); },
        "---->SKF_EnumContainer. Error Code : ", list);
}

// Walks every application and container of an open device, counting certificates. When text has
// room it also appends one "CN=" line per certificate; with text null or textSize 0 it only
// counts. A failure to open or list an application or container returns the SKF code at once,
// after closing what it opened, with *count holding the certificates found so far. Certificates
// that fail to export, are empty or exceed 2048 bytes are skipped without error.
std::uint32_t dev_GetCertInfo(DEVHANDLE hDev, char* text, std::uint32_t textSize,
                              std::uint32_t* count) {
    std::uint32_t found = 0;
    // textFull also means "count only" from the start.
    bool textFull = !text || textSize == 0;
    if (!textFull) text[0] = 0;
    NameList apps;
    std::uint32_t rv = EnumApp(hDev, &apps);
    if (rv != 0) return rv;
    for (const std::string& app : apps.names) {
        HAPPLICATION hApp = nullptr;
        rv = CSP_SKF(SKF_OpenApplication, hDev, const_cast<char*>(app.c_str()), &hApp);
        if (rv != SAR_OK) {
            CspTraceFail("---->SKF_OpenApplication. Error Code : ", rv);
            if (count) *count = found;
            return rv;
        }
        NameList conts;
        rv = EnumCont(hApp, &conts);
        if (rv != 0) {
            CSP_SKF_CLOSE(SKF_CloseApplication, hApp);
            if (count) *count = found;
            return rv;
        }
        for (const std::string& cont : conts.names) {
            HCONTAINER hCon = nullptr;
            rv = CSP_SKF(SKF_OpenContainer, hApp, const_cast<char*>(cont.c_str()), &hCon);
            if (rv != SAR_OK) {
                CspTraceFail("---->SKF_OpenContainer. Error Code : ", rv);
                CSP_SKF_CLOSE(SKF_CloseApplication, hApp);
                if (count) *count = found;
                return rv;
            }
            // The SKF library answers a signature request of a container
            // without a signature certificate with its encryption
            // certificate: that one is counted once.
            std::uint8_t exchange[2048];
            ULONG exchangeLen = 0;
            // The exchange certificate (FALSE) is exported before the signature one (TRUE) so that
            // the signature copy can be compared with it. If the exchange export failed,
            // exchangeLen stays 0 and no signature certificate is skipped.
            for (BOOL sign : {FALSE, TRUE}) {
                std::uint8_t cert[2048];
                ULONG certLen = sizeof cert;
                if (CSP_SKF(SKF_ExportCertificate, hCon, sign, cert, &certLen) != SAR_OK ||
                    certLen == 0 || certLen > sizeof cert)
                    continue;
                if (!sign) {
                    std::memcpy(exchange, cert, certLen);
                    exchangeLen = certLen;
                } else if (certLen == exchangeLen && std::memcmp(cert, exchange, certLen) == 0) {
                    continue;
                }
                ++found;
                if (textFull) continue;
                X509Info x;
                std::string name;
                // A certificate that does not parse still counts and gives the line "CN=" with an
                // empty name. Names are cut to 119 bytes, so a line is at most 124 bytes.
                if (X509_Parse(cert, certLen, &x))
                    name = TruncateUtf8(x.subjectName, 119);
                else
                    CspTraceFail("---->GetDevLabel. Error Code : ", NTE_BAD_DATA);
                std::string line = "CN=";
                line += name;
                line += "\r\n";
                // Once a line does not fit the text is full: later lines are
                // counted, not added.
                const std::size_t used = std::strlen(text);
                // Example: with textSize 100 and 90 bytes used, a 12-byte line needs 103 bytes, so
                // the text stays at 90 bytes and textFull is set.
                if (used + line.size() + 1 <= textSize)
                    std::memcpy(text + used, line.c_str(), line.size() + 1);
                else
                    textFull = true;
            }
            CSP_SKF_CLOSE(SKF_CloseContainer, hCon);
        }
        CSP_SKF_CLOSE(SKF_CloseApplication, hApp);
    }
    if (count) *count = found;
    return 0;
}

// Connects to token sn (the empty name when sn is null), fills whichever of label, serial and text
// are non-null, and disconnects on every path after a successful connect. label and serial need
// room for their DEVINFO field plus a NUL. A failed connect gives ERROR_DEVICE_NOT_AVAILABLE. A
// failed info read or certificate walk gives ERROR_DEVINFO_UNREADABLE; in the walk's case label
// and serial are already written.
std::uint32_t dev_GetDevInfo(const char* sn, char* label, char* serial, char* text,
                             std::uint32_t textSize) {
    DEVHANDLE hDev = nullptr;
    std::uint32_t rv = CSP_SKF(SKF_ConnectDev, const_cast<char*>(sn ? sn : ""), &hDev);
    if (rv != SAR_OK) {
        CspTraceFail("---->SKF_ConnectDev. Error Code : ", rv);
        return ERROR_DEVICE_NOT_AVAILABLE;
    }
    DEVINFO di;
    std::memset(&di, 0, sizeof di);
    rv = CSP_SKF(SKF_GetDevInfo, hDev, &di);
    std::uint32_t result = 0;
    if (rv != SAR_OK) {
        CspTraceFail("---->SKF_GetDevInfo. Error Code : ", rv);
        result = ERROR_DEVINFO_UNREADABLE;
    } else {
        if (label) CopyFixedText(label, di.Label, sizeof di.Label);
        if (serial) CopyFixedText(serial, di.SerialNumber, sizeof di.SerialNumber);
        if (text) {
            rv = dev_GetCertInfo(hDev, text, textSize, nullptr);
            if (rv != 0) {
                CspTraceFail("---->dev_GetCertInfo. Error Code : ", rv);
                result = ERROR_DEVINFO_UNREADABLE;
            }
        }
    }
    CSP_SKF_CLOSE(SKF_DisConnectDev, hDev);
    return result;
}

namespace {

// Serializes dev_GetContainer, which is the only code that reads or writes g_containers.
std::mutex g_contMutex;
// Names of every token and application, rebuilt at index 0. Lasting: a call
// may still be filling it while the process ends.
kv::plat::Lasting<NameList> g_containers;

// In a child made by fork (only the forking thread runs there): a listing
// that the parent had finished stays, so that an enumeration the forking
// thread was making goes on in the child. One that another thread of the
// parent was rebuilding at the fork (it held the lock) may be half changed:
// the child starts with an empty one, and the other is left as it was,
// never read or freed, only kept reachable here.
alignas(NameList) unsigned char g_forgottenListing[sizeof(NameList)];
// try_lock succeeds in the child only if no thread held the lock at the fork; the listing is then
// whole and is kept. Otherwise the mutex is rebuilt in place, since its owner does not exist in
// the child. The NameList's bytes are copied aside, and a fresh NameList is built over it without
// running the old destructor.
void ListingInChild() {
    if (g_contMutex.try_lock()) {
        g_contMutex.unlock();
        return;
    }
    new (&g_contMutex) std::mutex;
    std::memcpy(g_forgottenListing, static_cast<const void*>(&*g_containers), sizeof(NameList));
    new (&*g_containers) NameList;
}
// Registers the child-only fork handler during static initialization; the comma expression gives
// the bool its value.
const bool g_forkHandlerSet = (pthread_atfork(nullptr, nullptr, ListingInChild), true);

// Clears the listing, then appends the container names of each application on every token, in
// enumeration order, with no record of which token or application they came from. Any SKF failure
// returns ERROR_ENUM_FAILED, with the handles opened so far closed and the listing partly filled.
std::uint32_t RebuildContainerList() {
    *g_containers = NameList();
    NameList tokens;
    if (EnumToken(&tokens) != 0) return ERROR_ENUM_FAILED;
    for (const std::string& token : tokens.names) {
        DEVHANDLE hDev = nullptr;
        std::uint32_t rv = CSP_SKF(SKF_ConnectDev, const_cast<char*>(token.c_str()), &hDev);
        if (rv != SAR_OK) {
            CspTraceFail("---->SKF_ConnectDev. Error Code : ", rv);
            return ERROR_ENUM_FAILED;
        }
        NameList apps;
        if (EnumApp(hDev, &apps) != 0) {
            CSP_SKF_CLOSE(SKF_DisConnectDev, hDev);
            return ERROR_ENUM_FAILED;
        }
        for (const std::string& app : apps.names) {
            HAPPLICATION hApp = nullptr;
            rv = CSP_SKF(SKF_OpenApplication, hDev, const_cast<char*>(app.c_str()), &hApp);
            if (rv != SAR_OK) {
                CspTraceFail("---->SKF_OpenApplication. Error Code : ", rv);
                CSP_SKF_CLOSE(SKF_DisConnectDev, hDev);
                return ERROR_ENUM_FAILED;
            }
            NameList conts;
            rv = EnumCont(hApp, &conts);
            // The application is closed before rv is checked, so both paths release it.
            CSP_SKF_CLOSE(SKF_CloseApplication, hApp);
            if (rv != 0) {
                CSP_SKF_CLOSE(SKF_DisConnectDev, hDev);
                return ERROR_ENUM_FAILED;
            }
            for (auto& n : conts.names) g_containers->names.push_back(std::move(n));
        }
        CSP_SKF_CLOSE(SKF_DisConnectDev, hDev);
    }
    return 0;
}

}  // namespace

// Index 0 rebuilds the listing; higher indexes read what the last index-0 call built, so a caller
// walks 0, 1, 2 and so on. Example: three containers in total give names at indexes 0 to 2 and
// ERROR_NO_MORE_ITEMS at 3. A failed rebuild, bad_alloc included, clears the listing, so later
// indexes also get ERROR_NO_MORE_ITEMS.
std::uint32_t dev_GetContainer(char* name, std::uint32_t index) {
    std::lock_guard<std::mutex> lock(g_contMutex);
    if (index == 0) {
        std::uint32_t rv;
        try {
            rv = RebuildContainerList();
        } catch (const std::bad_alloc&) {
            rv = ERROR_ENUM_FAILED;
        }
        if (rv != 0) {
            *g_containers = NameList();
            return rv;
        }
    }
    if (index >= g_containers->names.size()) return ERROR_NO_MORE_ITEMS;
    // name gets at most 127 bytes plus a NUL, cut on a UTF-8 character boundary. A null name only
    // tests that the index exists.
    if (name) CopyText(name, 128, g_containers->names[index]);
    return 0;
}

// number is 1-based over a fresh enumeration of tokens; 0 or a number past the end gives
// NTE_BAD_FLAGS. sn receives the DEVINFO serial and needs that field's size plus one byte.
std::uint32_t dev_GetDevSn(std::uint32_t number, char* sn) {
    NameList tokens;
    if (EnumToken(&tokens) != 0) return ERROR_ENUM_FAILED;
    if (number == 0 || number > tokens.names.size()) {
        CspTrace("---->dwFlags Error\n");
        return NTE_BAD_FLAGS;
    }
    std::uint32_t rv = dev_GetDevInfo(tokens.names[number - 1].c_str(), nullptr, sn, nullptr, 0);
    if (rv != 0) {
        CspTraceFail("---->dev_GetDevInfo. Error Code:", rv);
        return ERROR_DEVINFO_UNREADABLE;
    }
    return 0;
}

// Uses the same 1-based numbering as dev_GetDevSn. It counts through dev_GetCertInfo with no text,
// and writes *count only on success.
std::uint32_t dev_GetDevCertCt(std::uint32_t number, std::uint32_t* count) {
    NameList tokens;
    if (EnumToken(&tokens) != 0) return ERROR_ENUM_FAILED;
    if (number == 0 || number > tokens.names.size()) {
        CspTrace("---->dwFlags Error\n");
        return NTE_BAD_FLAGS;
    }
    DEVHANDLE hDev = nullptr;
    std::uint32_t rv =
        CSP_SKF(SKF_ConnectDev, const_cast<char*>(tokens.names[number - 1].c_str()), &hDev);
    if (rv != SAR_OK) {
        CspTraceFail("---->SKF_ConnectDev. Error Code : ", rv);
        return ERROR_DEVICE_NOT_AVAILABLE;
    }
    std::uint32_t found = 0;
    rv = dev_GetCertInfo(hDev, nullptr, 0, &found);
    CSP_SKF_CLOSE(SKF_DisConnectDev, hDev);
    if (rv != 0) return rv;
    if (count) *count = found;
    return 0;
}
