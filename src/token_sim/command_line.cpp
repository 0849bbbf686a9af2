/*
 * Turns the words that follow the create, serve and ctl subcommands into their option structures,
 * returning a message that names the problem, or "". Each parser walks the words once. Options
 * that take a value fetch it through optionValue, which moves the index past it, and any other
 * word not starting with '-' is an operand. missing and bad build the messages, and parseMode and
 * parseHex validate text before anything is written.
 */
#include "token_sim/command_line.h"

#include <algorithm>
#include <optional>

namespace kv::sim {

namespace {

// Takes the value of option args[i] (moving i past it); null when there is none.
const std::string* optionValue(const std::vector<std::string>& args, size_t& i) {
    // When the option is the last word, i is left unchanged and null comes back, which the callers
    // report through missing.
    return i + 1 < args.size() ? &args[++i] : nullptr;
}

std::string missing(const std::string& option) { return option + " needs a value"; }

std::string bad(const std::string& option, const std::string& value, const char* wanted) {
    return option + " takes " + wanted + ", not \"" + value + "\"";
}

}  // namespace

bool parseMode(const std::string& text, unsigned* mode) {
    // Example: "755" gives 7*64 + 5*8 + 5 = 493, which is 0755. "0755" also passes, while "1755"
    // gives 1005, which is above 0777 and is rejected.
    if (text.empty() || text.size() > 4) return false;
    unsigned m = 0;
    for (char c : text) {
        if (c < '0' || c > '7') return false;
        m = m * 8 + unsigned(c - '0');
    }
    if (m > 0777) return false;
    *mode = m;
    return true;
}

bool parseHex(const std::string& text, uint8_t* out, size_t n) {
    // Bytes are gathered in a temporary so that out stays untouched on failure. For example,
    // "0a1B" with n = 2 gives 0x0A 0x1B.
    if (text.size() != 2 * n) return false;
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        unsigned v = 0;
        for (int k = 0; k < 2; ++k) {
            char c = text[2 * i + size_t(k)];
            // The value 16 marks a character that is not a hex digit, and the check below rejects
            // it.
            unsigned d = (c >= '0' && c <= '9')   ? unsigned(c - '0')
                         : (c >= 'a' && c <= 'f') ? unsigned(c - 'a' + 10)
                         : (c >= 'A' && c <= 'F') ? unsigned(c - 'A' + 10)
                                                  : 16u;
            if (d > 15) return false;
            v = v << 4 | d;
        }
        bytes[i] = uint8_t(v);
    }
    std::copy(bytes.begin(), bytes.end(), out);
    return true;
}

std::string parseCreate(const std::vector<std::string>& args, CreateOptions* out) {
    TokenState& s = out->state;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const std::string* v = nullptr;
        // Options may come before or after IMAGE, and a repeated option replaces its earlier
        // value.
        if (a == "--serial") {
            if (!(v = optionValue(args, i))) return missing(a);
            if (!validSerial(*v)) return bad(a, *v, "1 to 32 of A-Z a-z 0-9 _ -");
            s.serial = *v;
        } else if (a == "--mode") {
            if (!(v = optionValue(args, i))) return missing(a);
            if (*v != "one" && *v != "multi") return bad(a, *v, "one or multi");
            s.mode = *v == "multi" ? AppMode::Multi : AppMode::One;
        } else if (a == "--interfaces") {
            std::optional<uint8_t> m;
            if (!(v = optionValue(args, i))) return missing(a);
            if (!(m = parseInterfaces(*v)))
                return bad(a, *v, "a list of cdrom, hid, disk (in this order)");
            s.interfaces = *m;
        } else if (a == "--version") {
            if (!(v = optionValue(args, i))) return missing(a);
            // The byte counts 4 and 8 here match the 8 and 16 digits named in the messages.
            if (!parseHex(*v, s.version.data(), 4)) return bad(a, *v, "8 hex digits");
        } else if (a == "--device-id") {
            if (!(v = optionValue(args, i))) return missing(a);
            if (!parseHex(*v, s.deviceId.data(), 8)) return bad(a, *v, "16 hex digits");
        } else if (a == "--force") {
            out->force = true;
        } else if (a == "--personalised") {
            out->personalised = true;
        } else if (!a.empty() && a[0] == '-') {
            return "create has no option " + a;
        } else if (out->image.empty() && !a.empty()) {
            out->image = a;
        } else {
            return a.empty() ? "an empty IMAGE" : "create takes one IMAGE, not also " + a;
        }
    }
    if (out->image.empty()) return "create needs an IMAGE";
    return "";
}

std::string parseServe(const std::vector<std::string>& args, ServeArgs* out) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const std::string* v = nullptr;
        if (a == "--dir") {
            if (!(v = optionValue(args, i))) return missing(a);
            out->options.dir = *v;
            out->dirGiven = true;
        } else if (a == "--removed") {
            // --removed takes no value.
            out->options.insert = false;
        } else if (a == "--socket-mode") {
            if (!(v = optionValue(args, i))) return missing(a);
            if (!parseMode(*v, &out->options.socketMode))
                return bad(a, *v, "an octal mode of 1 to 4 digits up to 0777");
        } else if (!a.empty() && a[0] == '-') {
            return "serve has no option " + a;
        } else if (a.empty()) {
            return "an empty IMAGE";
        } else {
            // Any number of images is accepted, kept in the order given.
            out->images.push_back(a);
        }
    }
    if (out->images.empty()) return "serve needs an IMAGE";
    return "";
}

std::string parseCtl(const std::vector<std::string>& args, CtlArgs* out) {
    std::vector<std::string> words;
    for (size_t i = 0; i < args.size(); ++i) {
        // --dir may appear anywhere, even among the command words, and the last one given wins.
        // Every other word, including one starting with '-', is kept as a word.
        if (args[i] == "--dir") {
            const std::string* v = optionValue(args, i);
            if (!v) return missing(args[i]);
            if (v->empty()) return "--dir needs a folder, not an empty name";
            out->dir = *v;
        } else {
            words.push_back(args[i]);
        }
    }
    if (words.empty()) return "ctl needs a SERIAL and a COMMAND";
    // The first remaining word must be the serial number. This check runs before the check that a
    // command exists, so a bad serial is reported first.
    if (!validSerial(words[0])) return "not a serial number: \"" + words[0] + "\"";
    if (words.size() < 2) return "ctl needs a COMMAND after the serial number";
    out->serial = words[0];
    out->command.clear();
    // Example: the words "ABC", "reset" and "now" give the serial ABC and the command "reset now".
    for (size_t i = 1; i < words.size(); ++i) out->command += (i > 1 ? " " : "") + words[i];
    return "";
}

}  // namespace kv::sim
