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

// "--help" or "-h" among the arguments (the Linux convention, beside the
// switches): the usage goes to standard output and nothing else happens.
bool AsksForHelp(int argc, const char* const* argv);
// The usage text (ends with a line break).
const char* UsageText();

}  // namespace kv::tool::ui
