// The helper's side of the provider's dialog protocol (docs/csp.md,
// "Dialogs"): reading one request from the provider's bytes and writing the
// one-line answer. No toolkit here: the request reader is fuzzed and the
// terminal front end uses it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/ui/choice_models.h"

namespace kv::cspdlg {

enum class RequestKind { Pin, Message, Device, App };

struct DialogRequest {
    std::uint32_t lang = 1033;
    std::uint64_t owner = 0;   // the client window (a hint), 0 for none
    RequestKind kind = RequestKind::Message;
    std::size_t pinMax = 0;    // Pin: most bytes the answer may hold
    std::string caption;       // Pin, Message
    std::string text;          // Pin: the prompt; Message: the text
    std::vector<kv::ui::DeviceEntry> devices;   // Device
    std::vector<std::string> apps;              // App
};

// Bounds of what the reader accepts.
inline constexpr std::size_t kMaxRequestBytes = 1 << 20;
inline constexpr std::size_t kMaxEntries = 256;
inline constexpr std::size_t kMaxFieldBytes = 4096;   // one decoded text

// Reads a whole request. False for anything not well formed: a wrong
// first line, an unknown or repeated line, a count that does not match the
// entries, a field that is not lower- or upper-case hex or decodes to more
// than kMaxFieldBytes or holds a NUL, a missing "end".
bool ParseRequest(const char* data, std::size_t len, DialogRequest* out);

// The answers, each one line ending in "\n".
std::string AnswerCancel();
std::string AnswerOk();   // message
std::string AnswerPin(const char* pin, std::size_t len);
std::string AnswerDevice(std::size_t index);
std::string AnswerExistingApp(std::size_t index, const char* pin, std::size_t pinLen);
std::string AnswerNewApp(const std::string& name, const char* pin, std::size_t pinLen, const char* key,
                         std::size_t keyLen);

// The text of index i (0..20) in the request's language, UTF-8.
const char* Text(const DialogRequest& r, int index);

// Overwrites and empties a string that held a secret.
void WipeString(std::string& s);

}  // namespace kv::cspdlg
