// CP11AttrStore: containers and files under hidden names (attrstore/hidden_names.h)
// — listing them with their token numbers, renaming them into place, and
// removing at login what killed writers and ended processes left behind.
#include <cstring>
#include <string>
#include <vector>

#include "BrenvoSKF/include/skf_api.h"
#include "attrstore/attr_store.h"
#include "attrstore/hidden_names.h"
#include "attrstore/p11_attr_image.h"
#include "device/skf_name.h"
#include "device/token_ctx.h"
#include "device/token_lock.h"
#include "device/skf_access.h"
#include "device/dev_lib.h"
#include "log/p11_log.h"
#include "platform/clock.h"

namespace {

// The SKF name that addresses a listed container (both numbers empty) or
// file (both digits zero).
std::string Address(const p11attr::ListedName& n, std::size_t trailing) {
    std::string name = n.label;
    if (!n.id.empty()) name += SkfNamePart(n.id);
    name.append(trailing, '\0');
    return name;
}

}  // namespace

std::uint32_t CP11AttrStore::ListNames(bool containers, std::vector<p11attr::ListedName>* out) {
    out->clear();
    const kv::skf::SKFFunctionList* t = _skf.FuncList();
    // The object-id switch holds for one listing.
    KV_SKF_CALL(t, SKF_P11UseObjIDOn, _ctx->hApp);
    char* list = nullptr;
    CK_ULONG size = 0, count = 0;
    const std::uint32_t e = containers ? _skf.dev_EnumContainer(_ctx->hApp, &list, &size, &count)
                                       : _skf.dev_EnumFile(_ctx->hApp, &list, &size, &count);
    for (std::size_t pos = 0; e == SAR_OK && list != nullptr && pos < size && list[pos] != '\0';) {
        const std::size_t n = ::strnlen(list + pos, size - pos);
        out->push_back(p11attr::ParseListedName(list + pos, n));
        pos += n + 1;
    }
    delete[] list;
    return e;
}

std::uint32_t CP11AttrStore::ContainerAddresses(std::vector<std::string>* out) {
    out->clear();
    if (_ctx->objIdMode != 0) {
        std::vector<p11attr::ListedName> listed;
        const std::uint32_t e = ListNames(true, &listed);
        // An identifier the SKF library cannot read back from a name (not 1
        // to 30 printable characters) is reached by the label alone.
        for (const p11attr::ListedName& n : listed) {
            bool usable = !n.id.empty() && n.id.size() <= kNameIdMax;
            for (const char c : n.id) usable = usable && c >= 0x20 && c <= 0x7E;
            p11attr::ListedName named = n;
            if (!usable) named.id.clear();
            out->push_back(Address(named, 10));
        }
        return e;
    }
    char* list = nullptr;
    CK_ULONG size = 0, count = 0;
    const std::uint32_t e = _skf.dev_EnumContainer(_ctx->hApp, &list, &size, &count);
    for (std::size_t pos = 0; e == SAR_OK && list != nullptr && pos < size && list[pos] != '\0';) {
        const std::size_t n = ::strnlen(list + pos, size - pos);
        out->emplace_back(list + pos, n);
        pos += n + 1;
    }
    delete[] list;
    return e;
}

CK_RV CP11AttrStore::RenameHiddenContainer(const std::string& hidden, const std::string& label,
                                           const std::vector<std::uint8_t>& id,
                                           std::uint8_t* tokenIndex) {
    static constexpr const char* kLogFn = "CUlvarDev::RenameHiddenContainer";
    std::vector<p11attr::ListedName> listed;
    std::uint32_t e = ListNames(true, &listed);
    if (e != SAR_OK) return DevResult(e);
    const std::string idText = IdToName(id.data(), id.size());
    const p11attr::ListedName* found = nullptr;
    for (const p11attr::ListedName& n : listed)
        if (n.label == hidden && n.id == idText) found = &n;
    if (found == nullptr || found->first > 9 || id.empty()) {
        P11LOG(LOG_ERROR, "container being made not found");
        return DEV_RV_BINDING_FAILURE;
    }
    // The SKF library renames the container of this token number when the
    // second number is 9.
    std::string name = label + SkfIdPart(id.data(), id.size());
    name += static_cast<char>('0' + found->first);
    name += '\0';
    name += '9';
    name.append(2, '\0');
    HCONTAINER h = nullptr;
    e = KV_SKF_CALL(_skf.FuncList(), SKF_OpenContainer, _ctx->hApp, SkfName(name).data(), &h);
    if (e == SAR_OK && h != nullptr) KV_SKF_CLOSE(_skf.FuncList(), SKF_CloseContainer, h);
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "---->write container attribute Error . Code is : 0x%08x", e);
        return DevResult(e);
    }
    *tokenIndex = found->first;
    return CKR_OK;
}

std::uint32_t CP11AttrStore::RenameFile(const std::string& from, const std::string& to,
                                        const std::uint8_t* id, std::size_t idLen) {
    std::string name = from + SkfIdPart(id, idLen) + to + SkfIdPart(id, idLen);
    name.append(8, '\0');
    BYTE unused = 0;
    return KV_SKF_CALL(_skf.FuncList(), SKF_WriteFile, _ctx->hApp, SkfName(name).data(), 0, &unused,
                       1);
}

CK_RV CP11AttrStore::RemoveLeftovers() {
    static constexpr const char* kLogFn = "CUlvarDev::RemoveLeftovers";
    if (_skf.FuncList() == nullptr) return CKR_OK;
    const kv::skf::SKFFunctionList* t = _skf.FuncList();
    // Writers hold the token's lock while their names are hidden: under it,
    // what is found hidden was left by a writer that is gone.
    TokenLock lock(_skf, _ctx, true, 1000);
    if (lock.Result() != SAR_OK) {
        P11LOG(LOG_INFO, "token busy: leftovers stay for a later login");
        return CKR_OK;
    }
    CK_RV rv = _skf.OpenApp(_ctx);
    bool changed = false;
    if (rv == CKR_OK) {
        std::vector<p11attr::ListedName> listed;
        // Containers get hidden names in object-id mode only; a new value of
        // a data object is written under one in every mode.
        if (_ctx->objIdMode != 0 && ListNames(true, &listed) == SAR_OK) {
            for (const p11attr::ListedName& n : listed) {
                const std::uint32_t owner = p11hidden::SessionOwner(n.label);
                const bool ended =
                    owner != 0 && owner != kv::plat::ProcessId() && !kv::plat::ProcessAlive(owner);
                if (!p11hidden::IsPendingContainer(n.label) && !ended) continue;
                const std::uint32_t e =
                    KV_SKF_CALL(t, SKF_DeleteContainer, _ctx->hApp, SkfName(Address(n, 10)).data());
                P11LOG(e == SAR_OK ? LOG_INFO : LOG_ERROR, "%s container removed[%#x]",
                       ended ? "ended process's session" : "half made", e);
                changed = changed || e == SAR_OK;
            }
        }
        if (ListNames(false, &listed) == SAR_OK) {
            for (const p11attr::ListedName& n : listed) {
                if (n.label.empty() || !p11hidden::IsHidden(n.label)) continue;
                const auto* id = reinterpret_cast<const std::uint8_t*>(n.id.data());
                std::uint32_t e;
                if (n.label[0] == p11hidden::kWriting) {
                    // Its value may be partly written: the object never was.
                    e = KV_SKF_CALL(t, SKF_DeleteFile, _ctx->hApp, SkfName(Address(n, 8)).data());
                } else {
                    // Whole: it takes the place of the object it replaces.
                    const std::string target = n.label.substr(1);
                    for (const p11attr::ListedName& old : listed)
                        if (old.label == target && old.id == n.id) {
                            p11attr::ListedName oldName = old;
                            KV_SKF_CALL(t, SKF_DeleteFile, _ctx->hApp,
                                        SkfName(Address(oldName, 8)).data());
                        }
                    e = RenameFile(n.label, target, id, n.id.size());
                }
                P11LOG(e == SAR_OK ? LOG_INFO : LOG_ERROR, "file left by a writer %s[%#x]",
                       n.label[0] == p11hidden::kWriting ? "removed" : "put in place", e);
                changed = changed || e == SAR_OK;
            }
        }
        _skf.CloseApp(_ctx);
    }
    // The records follow the token.
    if (changed) rv = ReconcileNow();
    return rv;
}
