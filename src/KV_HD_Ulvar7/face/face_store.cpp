// Exported entries of the object store: containers, certificates, data objects.
#include "KV_HD_Ulvar7/face/face_shape.h"

using namespace ukface;

namespace {

// Delete, read and write take the lookup form, whose byte 1 is 0.
bool LookupForm(const UkDataObjDescriptor* d) { return d != nullptr && d->reserved == 0; }
// The second value area and the value cannot be asked for together.
bool OneValueArea(DWORD mask) {
    // Refuses only when both bits are set. A mask with just the value bit, or just the
    // second-value bit, passes.
    return (mask & kUkMaskSecondValue) == 0 || (mask & kUkMaskValue) == 0;
}

}  // namespace

extern "C" {

// Only pCount is required; records goes unchecked to uk_EnumContainer.
UK_EXPORT DWORD RZ771_EnumContainer(UkTokenContext* h, UkContainerRecord* records, DWORD* pCount) {
    return TokenEntry("EnumContainer", h, pCount != nullptr, "---->uk_EnumContainer ......\n",
                      [&] { return uk_EnumContainer(h, records, pCount); });
}
UK_EXPORT DWORD RZ771_CreateContainer(UkTokenContext* h, UkContainerRecord* r) {
    return TokenEntry("CreateContainer", h, r != nullptr, "---->uk_TokenCreateContainer ......\n",
                      [&] { return uk_TokenCreateContainer(h, r); });
}
UK_EXPORT DWORD RZ771_DeleteContainer(UkTokenContext* h, UkContainerRecord* r) {
    return TokenEntry("DeleteContainer", h, r != nullptr, "---->uk_TokenDeleteContainer ......\n",
                      [&] { return uk_TokenDeleteContainer(h, r); });
}
UK_EXPORT DWORD RZ771_ReadContainer(UkTokenContext* h, UkContainerRecord* r) {
    return TokenEntry("ReadContainer", h, r != nullptr, "---->uk_ReadContainer ......\n",
                      [&] { return uk_ReadContainer(h, r); });
}
UK_EXPORT DWORD RZ771_WriteContainer(UkTokenContext* h, const UkContainerRecord* r, DWORD mask) {
    return TokenEntry("WriteContainer", h, r != nullptr, "---->uk_WriteContainer ......\n",
                      [&] { return uk_WriteContainer(h, r, mask); });
}
// der must be non-null; len is passed on without a check.
UK_EXPORT DWORD RZ771_WriteCert(UkTokenContext* h, const UkFid* fid, const BYTE* der, DWORD len) {
    return TokenEntry("WriteCert", h, fid != nullptr && der != nullptr,
                      "---->uk_WriteCert ......\n", [&] { return uk_WriteCert(h, fid, der, len); });
}
// buf is not checked here; only fid and pLen must be non-null.
UK_EXPORT DWORD RZ771_ReadCert(UkTokenContext* h, const UkFid* fid, BYTE* buf, DWORD* pLen) {
    return TokenEntry("ReadCert", h, fid != nullptr && pLen != nullptr, "---->uk_ReadCert ......\n",
                      [&] { return uk_ReadCert(h, fid, buf, pLen); });
}
UK_EXPORT DWORD RZ771_DeleteCert(UkTokenContext* h, const UkFid* fid) {
    return TokenEntry("DeleteCert", h, fid != nullptr, "---->uk_DeleteCert ......\n",
                      [&] { return uk_DeleteCert(h, fid); });
}
// d is passed on unchecked, even when null.
UK_EXPORT DWORD RZ771_EnumDataObj(UkTokenContext* h, UkDataObjDescriptor* d, DWORD* pCount) {
    return TokenEntry("EnumDataObj", h, pCount != nullptr, "---->uk_EnumDataObj ......\n",
                      [&] { return uk_EnumDataObj(h, d, pCount); });
}
// Creation needs only a non-null descriptor; the lookup form is not required.
UK_EXPORT DWORD RZ771_CreateDataObj(UkTokenContext* h, UkDataObjDescriptor* d) {
    return TokenEntry("CreateDataObj", h, d != nullptr, "---->uk_CreateDataObj ......\n",
                      [&] { return uk_CreateDataObj(h, d); });
}
UK_EXPORT DWORD RZ771_DeleteDataObj(UkTokenContext* h, UkDataObjDescriptor* d) {
    // LookupForm also refuses a null descriptor, so the reserved byte is read only from a real
    // one.
    return TokenEntry("DeleteDataObj", h, LookupForm(d), "---->uk_DeleteDataObj ......\n",
                      [&] { return uk_DeleteDataObj(h, d); });
}
UK_EXPORT DWORD RZ771_ReadDataObj(UkTokenContext* h, UkDataObjDescriptor* d, DWORD mask,
                                  BYTE* value, DWORD* pLen) {
    // All three conditions are folded into args_ok, so any one failing answers PARAM_VALUE before
    // the token mutex is taken.
    return TokenEntry("ReadDataObj", h, LookupForm(d) && pLen != nullptr && OneValueArea(mask),
                      "---->uk_ReadDataObj ......\n",
                      [&] { return uk_ReadDataObj(h, d, mask, value, pLen); });
}
UK_EXPORT DWORD RZ771_WriteDataObj(UkTokenContext* h, UkDataObjDescriptor* d, DWORD mask,
                                   const BYTE* value, DWORD len) {
    // value and len are not checked here; only the descriptor form and the mask are.
    return TokenEntry("WriteDataObj", h, LookupForm(d) && OneValueArea(mask),
                      "---->uk_WriteDataObj ......\n",
                      [&] { return uk_WriteDataObj(h, d, mask, value, len); });
}

}  // extern "C"
