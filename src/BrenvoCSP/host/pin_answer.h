// acquire --pin-stdin: the PIN that selecting or creating a container asks
// for comes before any context exists, so it cannot be handed over as
// PP_SIGNATURE_PIN; the provider asks through its dialog helper. For that
// one call the host names itself as the helper (KVSOFT_CSP_DIALOG) and, so
// started, answers the PIN request from a private pipe: a FIFO in a new
// 0700 folder of the temporary folder, holding the PIN read from standard
// input. The PIN is never in an argument, the environment or a file; every
// other request (a message, a device or application choice) is answered as
// a helper without a screen answers it: a message "ok", a choice "cancel".
#pragma once

#include <functional>
#include <string>

namespace kv::csphost {

class PinAnswer {
public:
    PinAnswer() = default;
    ~PinAnswer();  // the environment as before, the pipe and its folder gone
    PinAnswer(const PinAnswer&) = delete;
    PinAnswer& operator=(const PinAnswer&) = delete;

    // Makes the pipe with the PIN in it and names this program as the
    // helper. False, with *why, when that cannot be done (the program is
    // not one the provider starts: not owned by the caller or root, or
    // writable by others).
    bool Begin(const std::string& pin, std::string* why);

private:
    std::string folder_, pipe_;
    int fd_ = -1;
    bool hadHelper_ = false;
    std::string oldHelper_;
};

// The user PIN: the first line of standard input without its line end
// (empty when there is none).
std::string ReadPinLine();
// Wipes and empties s.
void WipeString(std::string* s);

// Whether this start is the provider's helper start of the call above (no
// arguments, the pipe named in the environment).
bool IsPinAnswerStart(int argc);
// The answer line to a dialog request: a PIN request "ok <hex PIN>" with
// what takePin gives (when it fits the request's bound), else "cancel"; a
// message "ok"; a confirmation "none"; a choice "cancel".
std::string PinAnswerLine(const std::string& request, const std::function<std::string()>& takePin);
// Reads the request on standard input and writes the one answer line;
// the exit status.
int ServePinAnswer();

}  // namespace kv::csphost
