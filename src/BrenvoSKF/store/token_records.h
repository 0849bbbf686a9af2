// The token's container records in one enumeration, for the store's
// container functions and the application functions alike.
#pragma once

#include <vector>

#include "core/devlib.h"
#include "core/frame.h"
#include "store/store_df.h"

namespace skf {

// Fills out with the token's records (at most kContainerRoom); on failure the
// device code, logged.
inline uint32_t EnumRecords(UkTokenContext* token, std::vector<UkContainerRecord>* out) {
    out->assign(kContainerRoom, UkContainerRecord{});
    DWORD count = kContainerRoom;
    uint32_t rv = g_FuncList->EnumContainer(token, out->data(), &count);
    if (rv != 0) {
        SKF_MODLOG_F(::skf::kFileDevFunc, LOG_ERROR, "EnumContainer ERR[%#x]", rv);
        return rv;
    }
    out->resize(count <= kContainerRoom ? count : kContainerRoom);
    return 0;
}

}  // namespace skf
