// The cap of a test's wait for something a program or the desktop does: a
// test waits for the event itself (a window placed, a count reached, a
// window gone), and gives up only when the program must have hung, however
// loaded the machine. The tests' wait scale (KV_TEST_WAIT_SCALE, a factor
// from 1 to 100, e.g. for a sanitizer build) stretches every such cap.
#pragma once

#include <cstdlib>

namespace kv_test {

inline int HungMs(int ms = 120000) {
    static const double scale = [] {
        const char* s = std::getenv("KV_TEST_WAIT_SCALE");
        const double f = s != nullptr ? std::strtod(s, nullptr) : 1.0;
        return f >= 1.0 && f <= 100.0 ? f : 1.0;
    }();
    return static_cast<int>(ms * scale);
}

}  // namespace kv_test
