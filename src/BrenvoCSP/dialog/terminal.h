// The dialog helper without a display: the same requests as prompts on the
// controlling terminal (echo off for PINs and keys, choices by number).
#pragma once

#include <string>

#include "BrenvoCSP/dialog/confirm_state.h"
#include "BrenvoCSP/dialog/request.h"

namespace kv::cspdlg {

// fd: the terminal, open for reading and writing. Returns the answer line;
// end of input, an empty answer or three unusable ones cancel.
std::string RunOnTerminal(int fd, const DialogRequest& request);

// A signing confirmation on the terminal tty: the texts, then a countdown
// line that follows the events read from eventFd (early: event bytes read
// already), until "close" or the end of the events. Esc or Ctrl-C cancels
// (line editing, echo and the signal keys are off meanwhile). False, with
// nothing shown, when the helper is not in the terminal's foreground.
bool ConfirmOnTerminal(int tty, int eventFd, const std::string& early, ConfirmState& state);

// The text with every control character but the line feed (C0, DEL and
// the C1 range in UTF-8) replaced by '?', so that texts from a token cannot
// steer the terminal.
std::string TerminalSafe(const std::string& text);

}  // namespace kv::cspdlg
