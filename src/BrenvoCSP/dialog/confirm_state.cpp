/*
 * Keeps the confirmation's status line and answers independent of any window. Event bytes go
 * through Feed into the line reader; each whole line goes through Apply, which updates the status
 * and the counting and closed flags. The window polls TakeStatusChanged and Closed after each
 * feed. Shown and Cancel each send their answer through the callback at most once. Once closed, no
 * more events are applied and no cancel is sent.
 */
#include "BrenvoCSP/dialog/confirm_state.h"

#include <utility>

namespace kv::cspdlg {

using kv::dlgproto::ConfirmAnswer;
using kv::dlgproto::ConfirmAnswerLine;
using kv::dlgproto::ConfirmEvent;

ConfirmState::ConfirmState(const DialogRequest& r, std::function<void(const std::string&)> answer)
    : answer_(std::move(answer)),
      caption_(r.confirm.caption),
      group_(r.confirm.groupTitle),
      instruction_(r.confirm.instruction),
      display_(r.display),
      cancelledText_(r.confirm.cancelled),
      timedOutText_(r.confirm.timedOut) {
    // seconds_ starts at 60, so the first status is the instruction with 60 seconds.
    status_ = InstructionAt(seconds_);
}

std::string ConfirmState::InstructionAt(std::uint32_t seconds) const {
    // The instruction is shown text already; the seconds are digits.
    return kv::dlgproto::InstructionWithSeconds(instruction_, seconds);
}

bool ConfirmState::Feed(const char* data, std::size_t n) {
    if (closed_) return false;
    lines_.Feed(data, n);
    std::string line;
    while (!closed_ && lines_.Next(&line)) Apply(line);
    return !closed_;
}

void ConfirmState::Apply(const std::string& line) {
    ConfirmEvent e;
    std::uint32_t seconds = 0;
    if (!kv::dlgproto::ParseConfirmEvent(line, &e, &seconds)) return;  // not ours: ignored
    std::string status = status_;
    switch (e) {
        case ConfirmEvent::Tick:
            // After a cancelled or time-out event, later ticks leave that result on the status
            // line.
            if (!counting_) return;  // the result stays until the window closes
            seconds_ = seconds;
            status = InstructionAt(seconds);
            break;
        case ConfirmEvent::Cancelled:
            status = cancelledText_;
            counting_ = false;
            break;
        case ConfirmEvent::TimedOut:
            status = timedOutText_;
            counting_ = false;
            break;
        case ConfirmEvent::Close:
            closed_ = true;
            break;
    }
    // The flag is raised only when the text really differs, so a repeated tick with the same
    // seconds does not redraw the window.
    if (status != status_) {
        status_ = std::move(status);
        statusChanged_ = true;
    }
}

bool ConfirmState::TakeStatusChanged() {
    const bool changed = statusChanged_;
    statusChanged_ = false;
    return changed;
}

void ConfirmState::Shown() {
    if (shown_) return;
    shown_ = true;
    answer_(ConfirmAnswerLine(ConfirmAnswer::Shown));
}

bool ConfirmState::Cancel() {
    // A cancel after "close" is not sent, because the device library has already ended the
    // confirmation.
    if (cancelSent_ || closed_) return false;
    cancelSent_ = true;
    answer_(ConfirmAnswerLine(ConfirmAnswer::Cancel));
    return true;
}

}  // namespace kv::cspdlg
