#include "object/p11_object.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "common/crypto/soft_error.h"
#include "log/p11_log.h"

namespace {

// Live object handles: a counter moved on past 0 and past handles in use.
struct HandleTable {
    std::mutex lock;
    std::unordered_set<CK_OBJECT_HANDLE> live;
    std::uint32_t next = 0;
};

HandleTable& Handles() {
    static HandleTable* table = new HandleTable();  // outlives every object
    return *table;
}

// A child made by fork starts with a table of its own and its lock free:
// only the forking thread lives on there, and another thread of the parent
// may have been inside AllocHandle or FreeHandle at the fork, the lock held
// and the set half changed. The parent's set is left as it was, never read
// or freed; the child knows none of the parent's handles (they go with the
// parent's slots and sessions, see CP11libObj) and its counter goes on from
// the parent's, so that no handle the parent gave out names an object of the
// child's until the counter has come round (2^32 objects later). Nothing is
// allocated here.
void ForgetParentsHandles() {
    HandleTable& t = Handles();
    const std::uint32_t next = t.next;
    new (&t) HandleTable();
    t.next = next;
}

// The table is made at the load, before any call can come: a child never
// finds it half made by a thread of its parent.
const bool g_handlesForkSafe =
    (Handles(), pthread_atfork(nullptr, nullptr, ForgetParentsHandles) == 0);

std::atomic<P11HandleProbe> g_probe{nullptr};

void Probe(bool alloc) {
    if (const P11HandleProbe probe = g_probe.load(std::memory_order_acquire)) probe(alloc);
}

CK_OBJECT_HANDLE AllocHandle() {
    HandleTable& t = Handles();
    std::lock_guard<std::mutex> g(t.lock);
    Probe(true);
    for (;;) {
        const CK_OBJECT_HANDLE h = ++t.next;
        if (h != CK_INVALID_HANDLE && t.live.insert(h).second) return h;
    }
}

void FreeHandle(CK_OBJECT_HANDLE h) {
    HandleTable& t = Handles();
    std::lock_guard<std::mutex> g(t.lock);
    Probe(false);
    t.live.erase(h);
}

void Wipe(CP11Object::Bytes& v) {
    if (!v.empty()) soft_wipe(v.data(), v.size());
    v.clear();
}

}  // namespace

std::size_t P11LiveObjectCount() {
    HandleTable& t = Handles();
    std::lock_guard<std::mutex> g(t.lock);
    return t.live.size();
}

void P11SetHandleProbe(P11HandleProbe probe) { g_probe.store(probe, std::memory_order_release); }

bool P11IsULongAttr(CK_ATTRIBUTE_TYPE type) {
    switch (type) {
        case CKA_CLASS:
        case CKA_KEY_TYPE:
        case CKA_CERTIFICATE_TYPE:
        case CKA_CERTIFICATE_CATEGORY:
        case CKA_MODULUS_BITS:
        case CKA_VALUE_LEN:
        case CKA_SM2_BITS_LENGTH:
        case CKA_DEV_OBJ_REF:
        case CKA_KEY_GEN_MECHANISM:
            return true;
        default:
            return false;
    }
}

bool P11SameValue(const std::vector<CK_BYTE>& stored, const CK_ATTRIBUTE& a) {
    const CK_ULONG len = a.pValue != nullptr ? a.ulValueLen : 0;
    const auto* p = static_cast<const CK_BYTE*>(a.pValue);
    if (stored.size() == 1 && len == 1) return (stored[0] != 0) == (p[0] != 0);
    return stored.size() == len && (len == 0 || std::memcmp(stored.data(), p, len) == 0);
}

CP11Object::CP11Object(CK_OBJECT_CLASS objectClass) : _handle(AllocHandle()) {
    AddULong(CKA_CLASS, objectClass);
}

CP11Object::~CP11Object() {
    for (auto& entry : _attrs) Wipe(entry.second);
    FreeHandle(_handle);
}

void CP11Object::AddType(CK_ATTRIBUTE_TYPE type) { _attrs[type]; }

void CP11Object::AddBytes(CK_ATTRIBUTE_TYPE type, const void* value, std::size_t length) {
    Bytes& v = _attrs[type];
    Wipe(v);
    const auto* p = static_cast<const CK_BYTE*>(value);
    v.assign(p, p + length);
}

void CP11Object::AddBool(CK_ATTRIBUTE_TYPE type, bool value) {
    const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
    AddBytes(type, &b, 1);
}

void CP11Object::AddULong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    AddBytes(type, &value, sizeof value);
}

CK_RV CP11Object::SetAttribute(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) {
    static constexpr const char* kLogFn = "CP11Object::SetAttribute";
    auto it = _attrs.find(type);
    if (it == _attrs.end()) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (value == nullptr) length = 0;
    if (length != 0 && P11IsULongAttr(type) && length != sizeof(CK_ULONG))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    Bytes& v = it->second;
    if (v.size() == length && (length == 0 || std::memcmp(v.data(), value, length) == 0))
        return CKR_OK;
    Bytes fresh;
    if (length != 0) {
        try {
            const auto* p = static_cast<const CK_BYTE*>(value);
            fresh.assign(p, p + length);
        } catch (const std::bad_alloc&) {
            P11LOG(LOG_ERROR, "------>tds_malloc error");
            return CKR_HOST_MEMORY;
        }
    }
    Wipe(v);
    v.swap(fresh);
    return CKR_OK;
}

CK_RV CP11Object::SetAttribute(const CK_ATTRIBUTE& a) {
    return SetAttribute(a.type, a.pValue, a.ulValueLen);
}

CK_RV CP11Object::SetAttribute(const CK_ATTRIBUTE* templ, CK_ULONG count) {
    if (templ == nullptr) return count == 0 ? CKR_OK : CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_RV rv = SetAttribute(templ[i]);
        if (rv != CKR_OK) return rv;
    }
    return CKR_OK;
}

CK_RV CP11Object::SetULongAttr(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    return SetAttribute(type, &value, sizeof value);
}

CK_RV CP11Object::SetBoolAttr(CK_ATTRIBUTE_TYPE type, bool value) {
    const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
    return SetAttribute(type, &b, 1);
}

const CP11Object::Bytes* CP11Object::GetAttribute(CK_ATTRIBUTE_TYPE type) const {
    auto it = _attrs.find(type);
    return it != _attrs.end() ? &it->second : nullptr;
}

CK_ULONG CP11Object::AttrLen(CK_ATTRIBUTE_TYPE type) const {
    const Bytes* v = GetAttribute(type);
    return v != nullptr ? v->size() : 0;
}

bool CP11Object::GetBoolAttr(CK_ATTRIBUTE_TYPE type) const {
    const Bytes* v = GetAttribute(type);
    return v != nullptr && !v->empty() && (*v)[0] != 0;
}

bool CP11Object::GetULongAttr(CK_ATTRIBUTE_TYPE type, CK_ULONG* value) const {
    const Bytes* v = GetAttribute(type);
    if (v == nullptr || v->size() != sizeof(CK_ULONG)) return false;
    std::memcpy(value, v->data(), sizeof(CK_ULONG));
    return true;
}

CK_OBJECT_CLASS CP11Object::GetClass() const {
    CK_ULONG c = 0;
    return GetULongAttr(CKA_CLASS, &c) ? c : 0x80000000UL;
}

std::vector<CK_ATTRIBUTE_TYPE> CP11Object::AttributeTypes() const {
    std::vector<CK_ATTRIBUTE_TYPE> out;
    out.reserve(_attrs.size());
    for (const auto& entry : _attrs) out.push_back(entry.first);
    return out;
}

bool CP11Object::Matches(const CP11Object& other) const {
    for (const auto& entry : _attrs) {
        const Bytes* v = other.GetAttribute(entry.first);
        if (v == nullptr || *v != entry.second) return false;
    }
    return true;
}

bool CP11Object::MatchTemplate(const CK_ATTRIBUTE* templ, CK_ULONG count) const {
    if (templ == nullptr || count == 0) return true;
    for (CK_ULONG i = 0; i < count; ++i) {
        const Bytes* v = GetAttribute(templ[i].type);
        if (v == nullptr || v->empty() || templ[i].pValue == nullptr ||
            templ[i].ulValueLen != v->size() ||
            std::memcmp(v->data(), templ[i].pValue, v->size()) != 0)
            return false;
    }
    return true;
}

std::unique_ptr<CP11Object> CP11Object::CopyObjectSelf() const {
    std::unique_ptr<CP11Object> copy = Clone();
    if (!copy) return nullptr;
    for (const auto& entry : _attrs) {
        if (copy->SetAttribute(entry.first, entry.second.data(), entry.second.size()) != CKR_OK)
            return nullptr;
    }
    return copy;
}

// ---- CStorageObject ----

CStorageObject::CStorageObject(CK_OBJECT_CLASS objectClass) : CP11Object(objectClass) {
    AddBool(CKA_TOKEN, false);
    AddBool(CKA_PRIVATE, false);
    AddBool(CKA_MODIFIABLE, true);
    AddType(CKA_LABEL);
    AddType(CKA_DEV_OBJ_REF);
}

CK_ULONG CStorageObject::DevObjRef() const {
    CK_ULONG ref = 0;
    return GetULongAttr(CKA_DEV_OBJ_REF, &ref) ? ref : 0;
}

CK_RV CStorageObject::FindPlace(CK_ULONG* ref) const {
    if (!_findPlace) return CKR_FUNCTION_FAILED;
    return _findPlace(ref);
}
