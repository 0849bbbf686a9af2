// What tests look at inside the device back end: the four token rows and the
// attribute image an open context holds. Not for the library's own use.
#pragma once

#include <cstdint>

#include "attrstore/p11_attr_image.h"
#include "include/cryptoki.h"

class CUlvarDev;
struct DevTokenCtx;

struct UlvarTestView {
    static const char* RowName(const CUlvarDev& dev, CK_ULONG row);
    static std::uint8_t RowState(const CUlvarDev& dev, CK_ULONG row);
    // The image the open context holds (null before it is read).
    static const p11attr::P11AttrImage* AttrImage(DevTokenCtx* ctx);
};
