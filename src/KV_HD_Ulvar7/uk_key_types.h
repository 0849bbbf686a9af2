// Parameter records of the key and hash objects.
#pragma once

#include "KV_HD_Ulvar7/uk_api.h"
