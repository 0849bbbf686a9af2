// kvtoken-sim's command line: the words after the command (create, serve,
// ctl) read into what the command then does. Reading does nothing else: no
// file, folder or socket is looked at. Each parse returns the usage problem
// by name ("--mode takes one or multi, not \"three\""), empty when the words
// are fine; on a problem the command does nothing and shows the usage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "token_sim/server.h"
#include "token_sim/state.h"

namespace kv::sim {

// `create IMAGE [options]`. The caller fills `state` with the defaults
// (version word, a random serial number and device identifier) first; the
// options given replace them.
struct CreateOptions {
    std::string image;
    TokenState state;
    bool force = false;         // --force: replace an existing image
    bool personalised = false;  // --personalised
};

// `serve IMAGE... [options]`.
struct ServeArgs {
    ServeOptions options;
    std::vector<std::string> images;  // at least one, none empty
    bool dirGiven = false;            // --dir given (else the default folder is looked up)
};

// `ctl SERIAL COMMAND... [--dir TOKENDIR]`.
struct CtlArgs {
    std::string dir;      // empty: the default token folder
    std::string serial;   // a valid serial number
    std::string command;  // the words after the serial number, joined by spaces
};

std::string parseCreate(const std::vector<std::string>& args, CreateOptions* out);
std::string parseServe(const std::vector<std::string>& args, ServeArgs* out);
std::string parseCtl(const std::vector<std::string>& args, CtlArgs* out);

// An octal file mode of one to four digits, at most 0777. *mode is set only
// when the text is one.
bool parseMode(const std::string& text, unsigned* mode);

// Exactly 2n hex digits (either case) into n bytes. out is set only when the
// text is that.
bool parseHex(const std::string& text, uint8_t* out, size_t n);

}  // namespace kv::sim
