// Object functions whose work is not built yet: each logs its entry and
// answers CKR_FUNCTION_NOT_SUPPORTED, touching no state.
#include "core/impl_api.h"
#include "log/p11_log.h"

namespace {
// The parameter is named kLogFn because P11LOG reads a kLogFn in scope, so the entry and return
// lines name the caller.
CK_RV NotYet(const char* kLogFn) {
    P11LOG(LOG_TRACE, "in");
    P11LOG(LOG_TRACE, "return");
    return CKR_FUNCTION_NOT_SUPPORTED;
}
}  // namespace

// Nothing is created and the output handle is not written, whatever the template holds.
CK_RV iC_CreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) { return NotYet("iC_CreateObject"); }
CK_RV iC_CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) { return NotYet("iC_CopyObject"); }
CK_RV iC_DestroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return NotYet("iC_DestroyObject"); }
CK_RV iC_GetObjectSize(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR) { return NotYet("iC_GetObjectSize"); }
CK_RV iC_GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) { return NotYet("iC_GetAttributeValue"); }
CK_RV iC_SetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) { return NotYet("iC_SetAttributeValue"); }
// A search never starts, so iC_FindObjects and iC_FindObjectsFinal answer the same code on their
// own rather than a state error.
CK_RV iC_FindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) { return NotYet("iC_FindObjectsInit"); }
CK_RV iC_FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR, CK_ULONG, CK_ULONG_PTR) { return NotYet("iC_FindObjects"); }
CK_RV iC_FindObjectsFinal(CK_SESSION_HANDLE) { return NotYet("iC_FindObjectsFinal"); }
