// The helper's side of the provider's dialog protocol (docs/csp.md,
// "Dialogs"): reading one request from the provider's bytes and writing the
// one-line answer. No toolkit here: the request reader is fuzzed and the
// terminal front end uses it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/dialog_protocol.h"
#include "common/ui/choice_models.h"

namespace kv::cspdlg {

enum class RequestKind { Pin, Message, Device, App, Confirm };

// The dialogs' own words in the request's language (the provider's message
// tables).
struct DialogWords {
    std::string ok, cancel;
    std::string softKeyboard;                                          // Pin
    std::string deviceTitle, deviceChoose, deviceSerial, deviceCerts;  // Device
    std::string appTitle, appChoose, appPin, appKey, appTip;           // App
};

// A request decoded once: every text the front ends show is a plain field.
struct DialogRequest {
    std::uint32_t lang = 1033;
    std::uint64_t owner = 0;  // the client window (a hint), 0 for none
    RequestKind kind = RequestKind::Message;
    std::size_t pinMax = 0;  // Pin: most bytes the answer may hold
    // Pin: the caption and the prompt, the language's own where the request
    // gave none; Message: the caption and the text.
    std::string caption;
    std::string text;
    DialogWords words;
    std::vector<kv::ui::DeviceEntry> devices;  // Device
    std::vector<std::string> apps;             // App
    // Confirm: the window's texts and the text being signed, as shown
    // (ShownText).
    kv::dlgproto::ConfirmTexts confirm;
    std::string display;
};

// Bounds of what the reader accepts.
inline constexpr std::size_t kMaxRequestBytes = 1 << 20;
inline constexpr std::size_t kMaxEntries = 256;
inline constexpr std::size_t kMaxFieldBytes = 4096;  // one decoded text

// Reads a whole request and fills in the words of its language. False for
// anything not well formed: a wrong
// first line, an unknown or repeated line, a count that does not match the
// entries, a field that is not lower- or upper-case hex or decodes to more
// than kMaxFieldBytes (the display text of a confirmation: more than
// kv::dlgproto::kMaxDisplayBytes) or holds a NUL, a missing "end". What
// follows the "end" line is not read (a confirmation's events).
bool ParseRequest(const char* data, std::size_t len, DialogRequest* out);

// The length of the request at the start of data: up to and including its
// "end" line; 0 while that line has not come yet.
std::size_t RequestLength(const char* data, std::size_t len);

// A text from outside as it may be shown, in a window or on a terminal:
// plain text whose line breaks (CR LF, CR, LF) are line feeds and tabs
// blanks, with every other control character (C0, DEL, C1) and every byte
// that is not well-formed UTF-8 replaced by '?'.
std::string ShownText(const std::string& text);

// The answers, each one line ending in "\n".
std::string AnswerCancel();
std::string AnswerOk();  // message
std::string AnswerPin(const char* pin, std::size_t len);
std::string AnswerDevice(std::size_t index);
std::string AnswerExistingApp(std::size_t index, const char* pin, std::size_t pinLen);
std::string AnswerNewApp(const std::string& name, const char* pin, std::size_t pinLen,
                         const char* key, std::size_t keyLen);

// Overwrites and empties a string that held a secret.
void WipeString(std::string& s);

}  // namespace kv::cspdlg
