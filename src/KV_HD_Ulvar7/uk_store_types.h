// Records of the object store: container records and data-object descriptors.
#pragma once

#include "KV_HD_Ulvar7/uk_api.h"
