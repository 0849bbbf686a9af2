// Ownership of containers and files on multi-application tokens belongs to
// the access family (access/multapp_block.cpp). These weak stand-ins let the
// store family link while that family is not part of the library; its own
// definitions replace them. Without them no multi-application ownership can
// be taken or checked, so every such step is refused.
#include "access/multapp.h"
#include "skf_api.h"

namespace skf {

__attribute__((weak)) uint32_t MultApp_OptContainer(AppCtx*, const UkContainerRecord*, int) { return SAR_FAIL; }

__attribute__((weak)) uint32_t MultApp_OptFile(AppCtx*, const UkDataObjDescriptor*, int) { return SAR_FAIL; }

}  // namespace skf
