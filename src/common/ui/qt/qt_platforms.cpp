/*
 * Appends the minimal platform to whichever platform list applies, keeping an explicitly chosen
 * QT_QPA_PLATFORM first.
 */
#include "common/ui/qt/qt_platforms.h"

#include <cstdlib>
#include <string>

namespace kv::ui {

namespace {

// An empty variable counts as unset, so an empty QT_QPA_PLATFORM falls back to the guessed list.
bool Set(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

}  // namespace

void AllowNoDisplay() {
    std::string platforms;
    if (Set("QT_QPA_PLATFORM"))
        platforms = std::getenv("QT_QPA_PLATFORM");
    else
        platforms = Set("WAYLAND_DISPLAY") ? "wayland;xcb" : "xcb";
    ::setenv("QT_QPA_PLATFORM", (platforms + ";minimal").c_str(), 1);
}

}  // namespace kv::ui
