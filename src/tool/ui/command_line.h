// The tool's command line: the argument, the four log-level switches and the
// texts they show.
#pragma once

#include <string>

namespace kv::tool::ui {

enum class Switch { None, On, Off, Get, Create, Min };

// argv[1..] joined by single blanks with leading blanks skipped.
std::string JoinArguments(int argc, const char* const* argv);

// The argument compared as a whole without regard to case: "/on" or "on",
// "/off" or "off", "/get" or "get", "/create" or "create", "/min"; anything
// else is None (a normal start with the short delay).
Switch ParseArgument(const std::string& argument);

struct SwitchResult {
    std::string caption;
    std::string text;
    bool ok = true;  // false: the switch failed ("... fail")
};

// Carries out a log-level switch on the user's shared mapping and gives the
// message box's caption and text.
SwitchResult RunSwitch(Switch s);

}  // namespace kv::tool::ui
