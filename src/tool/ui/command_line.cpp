/*
 * Turns the process arguments into one switch and carries it out. JoinArguments flattens argv into
 * a single string, ParseArgument maps that whole string to a Switch, and RunSwitch performs the
 * log-level switches through the shared mapping. RunSwitch returns a caption, a text and a success
 * flag for the caller to show. AsksForHelp scans argv on its own, and UsageText supplies the help
 * to print.
 */
#include "tool/ui/command_line.h"

#include <cstdio>

#include "tool/core/tool_settings.h"
#include "platform/text.h"

namespace kv::tool::ui {
namespace {

// Every template must take an int and then a string, and output longer than 95 characters is cut
// by snprintf. For example, ("get log level %d %s" plus a line break, -1, false) gives "get log
// level -1 fail" with the line break.
std::string Text(const char* templ, int value, bool ok) {
    char buf[96];
    std::snprintf(buf, sizeof buf, templ, value, ok ? "ok" : "fail");
    return buf;
}

}  // namespace

// A null entry adds nothing but still gets its separating blank, and only leading blanks are
// trimmed. {"tool", "", "/on"} joins to " /on" and returns "/on", and no arguments give an empty
// string.
std::string JoinArguments(int argc, const char* const* argv) {
    std::string joined;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) joined += ' ';
        if (argv[i] != nullptr) joined += argv[i];
    }
    std::size_t start = joined.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : joined.substr(start);
}

// The whole string is compared, so "/on extra" is None. "/min" is recognised only with its slash,
// so "min" is None.
Switch ParseArgument(const std::string& a) {
    if (kv::plat::AsciiEqualNoCase(a, "/on") || kv::plat::AsciiEqualNoCase(a, "on"))
        return Switch::On;
    if (kv::plat::AsciiEqualNoCase(a, "/off") || kv::plat::AsciiEqualNoCase(a, "off"))
        return Switch::Off;
    if (kv::plat::AsciiEqualNoCase(a, "/get") || kv::plat::AsciiEqualNoCase(a, "get"))
        return Switch::Get;
    if (kv::plat::AsciiEqualNoCase(a, "/create") || kv::plat::AsciiEqualNoCase(a, "create"))
        return Switch::Create;
    if (kv::plat::AsciiEqualNoCase(a, "/min")) return Switch::Min;
    return Switch::None;
}

// Unlike the switches, the help flags match case-sensitively and in any position, so "/on --help"
// still asks for help.
bool AsksForHelp(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr) continue;
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") return true;
    }
    return false;
}

const char* UsageText() {
    return "usage: Kalvio_DIzoRido [/min | /on | /off | /get | /create | --help]\n"
           "The token management tool: the tokens as a tree, their PINs, labels and\n"
           "certificates. One runs per user; started again while it runs, it shows\n"
           "its window when no tray holds its icon, and the second copy ends with 1.\n"
           "\n"
           "  (nothing)    start; without a tray the window opens\n"
           "  /min         start without a window (the token service's start when a\n"
           "               token arrives)\n"
           "  /on, /off    set the suite's shared log level to 5 (TRACE) or 1 (ERROR)\n"
           "  /get         show the shared log level\n"
           "  /create      create the shared log-level and PIN-cache mapping\n"
           "  --help, -h   this text\n"
           "The switches also work without the slash and beside a running tool; they\n"
           "show a message box, or print their text without a display.\n"
           "\n"
           "Exit status: 0 done or a switch handled; 1 another copy runs; 3 no\n"
           "display, or the SKF library not loaded; 2, 208 (command 2000) or 18\n"
           "(Exit): the quit command's code.\n";
}

// On and Off succeed when the setter returns 0, Get counts any non-negative level as success, and
// Create reports its return code. None and Min yield a default result: an empty caption and text
// with ok true.
SwitchResult RunSwitch(Switch s) {
    switch (s) {
        case Switch::On: {
            const bool ok = SetSharedLogLevel(5) == 0;
            return {"Set Log Level", Text("set log level to %d %s\n", 5, ok), ok};
        }
        case Switch::Off: {
            const bool ok = SetSharedLogLevel(1) == 0;
            return {"Set Log Level", Text("set log level to %d %s\n", 1, ok), ok};
        }
        case Switch::Get: {
            const int level = GetSharedLogLevel();
            return {"Get Log Level", Text("get log level %d %s\n", level, level >= 0), level >= 0};
        }
        case Switch::Create: {
            const int rc = CreateSharedLogPinMap();
            return {"Create Log Shm", Text("create log shm %d %s\n", rc, rc == 0), rc == 0};
        }
        default:
            return {};
    }
}

}  // namespace kv::tool::ui
