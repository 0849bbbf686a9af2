// Exported entries of the object store: containers, certificates, data objects.
#include "KV_HD_Ulvar7/uk_face_shape.h"

using namespace ukface;

extern "C" {

// The record array is unnamed and not checked, so a null array still passes; only the count
// pointer must be non-null.
UK_EXPORT DWORD RZ771_EnumContainer(UkTokenContext* h, UkContainerRecord*, DWORD* pCount) {
  return PendingEntry("EnumContainer", h, pCount != nullptr, "---->uk_EnumContainer ......\n");
}
// Create, Delete and Read Container check only the record pointer. The trace line uses a
// uk_-prefixed name that differs from the entry name.
UK_EXPORT DWORD RZ771_CreateContainer(UkTokenContext* h, UkContainerRecord* r) {
  return PendingEntry("CreateContainer", h, r != nullptr, "---->uk_TokenCreateContainer ......\n");
}
UK_EXPORT DWORD RZ771_DeleteContainer(UkTokenContext* h, UkContainerRecord* r) {
  return PendingEntry("DeleteContainer", h, r != nullptr, "---->uk_TokenDeleteContainer ......\n");
}
UK_EXPORT DWORD RZ771_ReadContainer(UkTokenContext* h, UkContainerRecord* r) {
  return PendingEntry("ReadContainer", h, r != nullptr, "---->uk_ReadContainer ......\n");
}
// The trailing DWORD is unnamed and not forwarded.
UK_EXPORT DWORD RZ771_WriteContainer(UkTokenContext* h, const UkContainerRecord* r, DWORD) {
  return PendingEntry("WriteContainer", h, r != nullptr, "---->uk_WriteContainer ......\n");
}
// The file id must be present for every certificate entry. WriteCert also needs the DER bytes, and
// ReadCert needs the length pointer but not the output buffer.
UK_EXPORT DWORD RZ771_WriteCert(UkTokenContext* h, const UkFid* fid, const BYTE* der, DWORD) {
  return PendingEntry("WriteCert", h, fid != nullptr && der != nullptr, "---->uk_WriteCert ......\n");
}
UK_EXPORT DWORD RZ771_ReadCert(UkTokenContext* h, const UkFid* fid, BYTE*, DWORD* pLen) {
  return PendingEntry("ReadCert", h, fid != nullptr && pLen != nullptr, "---->uk_ReadCert ......\n");
}
UK_EXPORT DWORD RZ771_DeleteCert(UkTokenContext* h, const UkFid* fid) {
  return PendingEntry("DeleteCert", h, fid != nullptr, "---->uk_DeleteCert ......\n");
}
// As with EnumContainer, only the count pointer is checked.
UK_EXPORT DWORD RZ771_EnumDataObj(UkTokenContext* h, UkDataObjDescriptor*, DWORD* pCount) {
  return PendingEntry("EnumDataObj", h, pCount != nullptr, "---->uk_EnumDataObj ......\n");
}
UK_EXPORT DWORD RZ771_CreateDataObj(UkTokenContext* h, UkDataObjDescriptor* d) {
  return PendingEntry("CreateDataObj", h, d != nullptr, "---->uk_CreateDataObj ......\n");
}
UK_EXPORT DWORD RZ771_DeleteDataObj(UkTokenContext* h, UkDataObjDescriptor* d) {
  return PendingEntry("DeleteDataObj", h, d != nullptr, "---->uk_DeleteDataObj ......\n");
}
// The descriptor and length pointer are checked, while the DWORD argument and output buffer go
// unchecked.
UK_EXPORT DWORD RZ771_ReadDataObj(UkTokenContext* h, UkDataObjDescriptor* d, DWORD, BYTE*, DWORD* pLen) {
  return PendingEntry("ReadDataObj", h, d != nullptr && pLen != nullptr, "---->uk_ReadDataObj ......\n");
}
// Needs both the descriptor and the value bytes; the two DWORD arguments are not forwarded.
UK_EXPORT DWORD RZ771_WriteDataObj(UkTokenContext* h, UkDataObjDescriptor* d, DWORD, const BYTE* value,
                                   DWORD) {
  return PendingEntry("WriteDataObj", h, d != nullptr && value != nullptr, "---->uk_WriteDataObj ......\n");
}

}  // extern "C"
