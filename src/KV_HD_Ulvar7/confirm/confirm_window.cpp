// The confirmation window: a request of its own kind to the dialog helper
// kvcsp-dialog (beside this library, or the trusted program named by
// KVSOFT_CONFIRM_DIALOG), which shows the window (or the prompt on the
// controlling terminal) in a process of its own, so that no process that
// loads this library needs a toolkit. The helper gets the texts and the
// display text, then the countdown and the token's result as they come, and
// answers "cancel" for the Esc key (docs/csp.md).
//
// Where nothing can be shown, the confirmation still runs on the token's
// own buttons; the trace says that no window could be shown.
#include <cstdlib>
#include <string>

#include "KV_HD_Ulvar7/keyobj/keyobj_internal.h"
#include "KV_HD_Ulvar7/trace.h"
#include "common/dialog_protocol.h"
#include "platform/child_process.h"
#include "platform/folders.h"
#include "platform/made_once.h"
#include "platform/ui_language.h"
#include "platform/text.h"

namespace ukkeys {
namespace {

namespace proto = kv::dlgproto;

constexpr const char* kHelperVar = "KVSOFT_CONFIRM_DIALOG";
// Bounds on a helper that stops reading or does not end: never a wait of
// the confirmation itself, so not scaled.
constexpr uint32_t kRequestWriteMs = 5000;
constexpr uint32_t kEventWriteMs = 1000;
constexpr uint32_t kHelperEndMs = 3000;

// The helper to start, or empty when there is none that may be trusted.
std::string HelperPath() {
    if (const char* named = ::secure_getenv(kHelperVar); named != nullptr && *named != '\0')
        return kv::plat::IsTrustedProgram(named) ? std::string(named) : std::string();
    static const int anchor = 0;
    const std::string own = kv::plat::ModuleFolder(&anchor) + "/" + proto::kHelperFile;
    return kv::plat::IsTrustedProgram(own) ? own : std::string();
}

void NoWindow(const char* why) {
    const std::string line =
        std::string("---->RunConfirmDialog: no window could be shown (") + why + ") ......\n";
    uktrace::Write(line.c_str());
}

class WindowPrompt final : public ConfirmPrompt {
public:
    uint32_t Show(const ConfirmTexts& texts, const char16_t* displayText) override {
        shown_ = traced_ = cancelled_ = false;
        answers_ = proto::LineReader();
        const std::string helper = HelperPath();
        if (helper.empty()) {
            NoWindow("no dialog helper");
            traced_ = true;
            return 0;
        }
        if (const int rc = helper_.Start(helper, {helper})) {
            uktrace::Write("---->RunConfirmDialog: the dialog helper cannot start ......\n");
            uktrace::WriteCode(static_cast<uint32_t>(rc));
            return static_cast<uint32_t>(rc);
        }
        const proto::ConfirmTexts t{texts.caption, texts.groupTitle, texts.instruction,
                                    texts.cancelled, texts.timedOut};
        if (!helper_.Write(proto::ConfirmRequest(kv::plat::UserUiLanguage(), t,
                                                 kv::plat::Utf16ToUtf8(displayText)),
                           kRequestWriteMs))
            Ended();
        return 0;
    }
    void Tick(uint32_t secondsLeft) override {
        Send(proto::ConfirmEventLine(proto::ConfirmEvent::Tick, secondsLeft));
    }
    void Cancelled() override { Send(proto::ConfirmEventLine(proto::ConfirmEvent::Cancelled)); }
    void TimedOut() override { Send(proto::ConfirmEventLine(proto::ConfirmEvent::TimedOut)); }
    void Close() override {
        if (!helper_.Started()) return;
        Send(proto::ConfirmEventLine(proto::ConfirmEvent::Close));
        std::string last;  // e.g. "none" of a helper that had nothing to show on
        helper_.Finish(kHelperEndMs, &last);
        Answers(last, false);
    }
    bool WantsCancel() override {
        if (!helper_.Started()) return false;
        std::string bytes;
        const bool ended = !helper_.ReadAvailable(&bytes);
        return Answers(bytes, ended);
    }

private:
    // Takes what the helper answered; true for the holder's first cancel
    // (only after the window was shown).
    bool Answers(const std::string& bytes, bool ended) {
        answers_.Feed(bytes.data(), bytes.size());
        std::string line;
        bool cancel = false;
        while (answers_.Next(&line)) {
            proto::ConfirmAnswer a;
            if (!proto::ParseConfirmAnswer(line, &a)) continue;
            if (a == proto::ConfirmAnswer::Shown) {
                shown_ = true;
            } else if (a == proto::ConfirmAnswer::Nothing && !traced_) {
                NoWindow("no display and no terminal");
                traced_ = true;
            } else if (a == proto::ConfirmAnswer::Cancel && shown_ && !cancelled_) {
                cancelled_ = cancel = true;  // only the holder's Esc, and once
            }
        }
        if (ended) Ended();
        return cancel;
    }
    void Send(const std::string& line) {
        if (helper_.Started()) helper_.Write(line, kEventWriteMs);
    }
    // The helper went away: nothing more is shown.
    void Ended() {
        if (!shown_ && !traced_) NoWindow("the dialog helper ended");
        traced_ = true;
    }

    kv::plat::HelperProcess helper_;
    proto::LineReader answers_;
    bool shown_ = false;
    bool traced_ = false;
    bool cancelled_ = false;
};

}  // namespace

// Lasting: when the process ends during a confirmation, the signing thread
// still talks to the helper. The helper then ends by itself, when its input
// ends with this process.
ConfirmPrompt& WindowConfirmPrompt() {
    static constinit kv::plat::LastingOnce<WindowPrompt> prompt;
    return prompt.Get([] { return WindowPrompt(); });
}

}  // namespace ukkeys
