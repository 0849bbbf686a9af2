#include "device/p11_factory.h"

#include <mutex>
#include <new>

#include "device/ulvar_dev.h"
#include "log/p11_log.h"

CP11Factory::CP11Factory() {
    static constexpr const char* kLogFn = "CP11Factory::CP11Factory";
    P11LOG(LOG_TRACE, "in");
    _devList.push_back(new (std::nothrow) CUlvarDev());  // null: no back end
    P11LOG(LOG_TRACE, "return");
}

// A once rather than a function-local static: a child made by fork while a
// thread of its parent was making the factory makes it again (the C
// library's once starts over in a child), where a static's guard would keep
// it waiting for ever.
CP11Factory* CP11Factory::GetInstance() {
    static std::once_flag once;
    static CP11Factory* instance = nullptr;
    std::call_once(once, [] { instance = new (std::nothrow) CP11Factory(); });
    return instance;
}

CDevLib* CP11Factory::GetSupportDev(bool first) {
    if (first) {
        _cursor = 0;
        _walking = true;
    } else if (_walking) {
        ++_cursor;
    }
    if (!_walking || _cursor >= _devList.size()) return nullptr;
    return _devList[_cursor];
}
