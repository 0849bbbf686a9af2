/*
 * Keeps one search's own copy of the caller's template and walks the slot's object list with it.
 * CopyTemplate copies each entry's bytes into _template and then builds _view, a CK_ATTRIBUTE
 * array whose pointers refer into those copies. GetNextObject hands _view to the slot together
 * with the cursor. _view is only valid while _template is unchanged, so each CopyTemplate rebuilds
 * both, and the destructor wipes the copied values.
 */
#include "object/find_object.h"

#include <new>

#include "common/crypto/soft_error.h"
#include "log/p11_log.h"
#include "slot/slot_token_obj.h"

CFindObject::~CFindObject() {
    for (Entry& e : _template)
        if (!e.value.empty()) soft_wipe(e.value.data(), e.value.size());
}

CK_RV CFindObject::CopyTemplate(const CK_ATTRIBUTE* templ, CK_ULONG count) {
    _template.clear();
    _view.clear();
    if (templ == nullptr || count == 0) return CKR_OK;
    try {
        _template.reserve(count);
        _view.reserve(count);
        for (CK_ULONG i = 0; i < count; ++i) {
            Entry e{templ[i].type, {}, false};
            // A null value or a zero length is kept as a type with no value; its view entry then
            // has a null pointer and length 0.
            if (templ[i].pValue != nullptr && templ[i].ulValueLen != 0) {
                const auto* p = static_cast<const CK_BYTE*>(templ[i].pValue);
                e.value.assign(p, p + templ[i].ulValueLen);
                e.present = true;
            }
            _template.push_back(std::move(e));
        }
        // A second pass, run once _template holds every entry, so each pointer refers to the
        // stored copy's bytes.
        for (Entry& e : _template)
            _view.push_back(CK_ATTRIBUTE{e.type, e.present ? e.value.data() : nullptr,
                                         e.present ? static_cast<CK_ULONG>(e.value.size()) : 0});
    } catch (const std::bad_alloc&) {
        // Both are emptied so that no half-copied template is left behind.
        _template.clear();
        _view.clear();
        return CKR_HOST_MEMORY;
    }
    return CKR_OK;
}

P11ObjectPtr CFindObject::GetNextObject() {
    static constexpr const char* kLogFn = "CFindObject::GetNextObject";
    P11LOG(LOG_DEBUG, "_pSlotObj(%p)", static_cast<void*>(_slot));
    if (_slot == nullptr) return nullptr;
    // An empty template is a template of no entries, not a null one.
    static const CK_ATTRIBUTE kNone{};
    const CK_ATTRIBUTE* templ = _view.empty() ? &kNone : _view.data();
    P11ObjectPtr found = _slot->FindNextObject(_first, &_cursor, templ, _view.size());
    // Cleared after the first call whatever it found; only that call tells the slot to start a
    // fresh walk.
    _first = false;
    return found;
}
