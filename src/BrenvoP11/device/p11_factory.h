// CP11Factory: the process's one factory instance and its list of device
// back ends (one CUlvarDev). Made on first use, exactly once, and kept until
// the process ends; the library object walks the list at C_Initialize.
#pragma once

#include <vector>

#include "device/dev_lib.h"

class CP11Factory {
public:
    static CP11Factory* GetInstance();

    // first set: the first back end of the list; else the next one. None
    // past the end or on an empty entry.
    CDevLib* GetSupportDev(bool first);

private:
    CP11Factory();
    std::vector<CDevLib*> _devList;
    std::size_t _cursor = 0;
    bool _walking = false;
};
