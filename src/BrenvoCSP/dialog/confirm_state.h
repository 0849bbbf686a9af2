// The signing-confirmation window's state, free of any toolkit: the texts as
// shown, the events of the device library applied in order, and the one
// cancel the holder may send. The Qt window and the terminal prompt both
// show what this holds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "BrenvoCSP/dialog/request.h"

namespace kv::cspdlg {

class ConfirmState {
public:
    // answer: writes one answer line to the device library.
    ConfirmState(const DialogRequest& request, std::function<void(const std::string&)> answer);

    // The texts, as shown (ShownText): caption, group title, the text being
    // signed, and the status line: the instruction with the seconds left,
    // or the cancelled or time-out text once the token's answer came.
    const std::string& Caption() const { return caption_; }
    const std::string& GroupTitle() const { return group_; }
    const std::string& Display() const { return display_; }
    const std::string& Status() const { return status_; }
    std::uint32_t Seconds() const { return seconds_; }
    // The status line shows the countdown (not yet a result of the token).
    bool Counting() const { return counting_; }
    // Every text the status line may hold (for sizing a window once).
    std::string InstructionAt(std::uint32_t seconds) const;
    const std::string& CancelledText() const { return cancelledText_; }
    const std::string& TimedOutText() const { return timedOutText_; }

    // Bytes from the event stream; every whole event line is applied.
    // False once "close" came (the rest is not read).
    bool Feed(const char* data, std::size_t n);
    // The event stream ended without "close": as "close".
    void EndOfEvents() { closed_ = true; }
    bool Closed() const { return closed_; }
    // True when the last applied event changed the status line.
    bool TakeStatusChanged();

    // The window or prompt is up: answered once.
    void Shown();
    // Esc: the first press answers "cancel" (the token is then asked to end
    // the confirmation, and its answer decides); later ones do nothing.
    // True when this press sent it.
    bool Cancel();

private:
    void Apply(const std::string& line);

    std::function<void(const std::string&)> answer_;
    std::string caption_, group_, instruction_, display_, cancelledText_, timedOutText_, status_;
    std::uint32_t seconds_ = 60;
    kv::dlgproto::LineReader lines_;
    bool counting_ = true;
    bool closed_ = false;
    bool statusChanged_ = false;
    bool shown_ = false;
    bool cancelSent_ = false;
};

}  // namespace kv::cspdlg
