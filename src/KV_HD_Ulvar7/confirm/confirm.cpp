// Signing with confirmation: while the token shows the message and waits for
// its button, the holder is told what to do and sees a countdown. The token
// dialogue runs on a worker thread, the countdown on a second thread; the
// prompt is driven from the signing caller's thread by the events of both.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "KV_HD_Ulvar7/keyobj/keyobj_internal.h"
#include "platform/clock.h"
#include "platform/fork_renew.h"
#include "platform/made_once.h"
#include "platform/ui_language.h"
#include "platform/waits.h"

namespace ukkeys {
namespace {

// The locks are made anew in a child made by fork, registered at the load:
// nothing of them is made at a first use that such a child could find half
// done.
constinit std::mutex g_countdownLock;
const bool g_countdownLockRenewed = (kv::plat::RenewInChild(g_countdownLock), true);
std::mutex& CountdownLock() { return g_countdownLock; }
uint32_t g_countdown = 0;

std::atomic<ConfirmPrompt*> g_prompt{nullptr};

// The countdown's seconds by the clock. The wait ends early when the token
// dialogue ends, so that the confirmation returns at once then.
class ClockTicks final : public ConfirmTicks {
public:
    void Start() override {
        std::lock_guard<std::mutex> g(m_);
        stopped_ = false;
    }
    bool NextSecond() override {
        std::unique_lock<std::mutex> g(m_);
        return !cv_.wait_for(g, std::chrono::milliseconds(kv::plat::WaitMs(kConfirmTickMs)),
                             [this] { return stopped_; });
    }
    void Stop() override {
        {
            std::lock_guard<std::mutex> g(m_);
            stopped_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool stopped_ = false;
};

std::atomic<ConfirmTicks*> g_ticks{nullptr};

// One confirmation per process at a time.
constinit std::mutex g_confirmationLock;
const bool g_confirmationLockRenewed = (kv::plat::RenewInChild(g_confirmationLock), true);
std::mutex& ConfirmationLock() { return g_confirmationLock; }

const ConfirmTexts kTexts[3] = {
    {"UKEY Push Button", "Prompt message",
     "Please make sure that the content you submitted is consistent with the content the UKey "
     "display. Press "
     "the green button to confirm the transaction in less than %d seconds, or press the red button "
     "to cancel",
     "This transaction is cancelled!",
     "This transaction has been cancelled because you didn't press\r\nthe UKey button in a "
     "timely manner."},
    {"UKey 按键确认", "安全提示",
     "尊敬的用户，请您仔细核对UKey液晶屏中显示的信息与您提交的信息是否一致！请在 %d "
     "秒内按下UKey上的“确认”键进行交易，或按下“取消”键取消交易！",
     "尊敬的用户，您已经取消了本次交易！",
     "尊敬的用户，由于您没有在规定时间内对UKey进行操作，本次交易超时！"},
    {"UKey 按鍵確認", "安全提示",
     "尊敬的用戶，請您仔細核對UKey液晶屏中顯示的信息與您提交的信息是否一致！請在 %d "
     "秒內按下UKey上的“确认”鍵進行交易，或按下“取消”鍵取消交易！",
     "尊敬的用戶，您已經取消了本次交易！",
     "尊敬的用戶，由於您沒有在規定時間內對UKey進行操作，本次交易超時！！"},
};

// Events for the caller's thread, in order.
struct Event {
    enum Kind { Tick, Cancelled, TimedOut, Close } kind;
    uint32_t value = 0;
};

class EventQueue {
public:
    void Post(Event e) {
        {
            std::lock_guard<std::mutex> g(m_);
            q_.push_back(e);
        }
        cv_.notify_one();
    }
    // The next event, or none after a short wait (so the prompt can be polled).
    bool Next(Event& e) {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait_for(g, std::chrono::milliseconds(20), [this] { return !q_.empty(); });
        if (q_.empty()) return false;
        e = q_.front();
        q_.pop_front();
        return true;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Event> q_;
};

}  // namespace

uint32_t ConfirmCountdownGet() {
    std::lock_guard<std::mutex> g(CountdownLock());
    return g_countdown;
}

void ConfirmCountdownSet(uint32_t seconds) {
    std::lock_guard<std::mutex> g(CountdownLock());
    g_countdown = seconds;
}

int ConfirmLanguage(uint32_t langId) {
    if (langId == 1028 || langId == 3076) return 2;
    if (langId == 2052 || langId == 4100) return 1;
    return 0;
}

uint32_t UserDefaultLangId() { return kv::plat::UserUiLanguage(); }

const ConfirmTexts& ConfirmTextsFor(int language) {
    return kTexts[language >= 0 && language <= 2 ? language : 0];
}

void SetConfirmPrompt(ConfirmPrompt* prompt) { g_prompt.store(prompt); }

void SetConfirmTicks(ConfirmTicks* ticks) { g_ticks.store(ticks); }

uint32_t RunConfirmDialog(CASymKeyObject* key) {
    std::lock_guard<std::mutex> one(ConfirmationLock());
    ConfirmPrompt* prompt = g_prompt.load();
    if (prompt == nullptr) prompt = &WindowConfirmPrompt();
    // Lasting: when the process ends during a confirmation, the countdown
    // thread may still wait on it.
    static constinit kv::plat::LastingOnce<ClockTicks> clock;
    ConfirmTicks* ticks = g_ticks.load();
    if (ticks == nullptr) ticks = &clock.Get([] { return ClockTicks(); });
    const ConfirmTexts& texts = ConfirmTextsFor(ConfirmLanguage(UserDefaultLangId()));
    if (const uint32_t rc = prompt->Show(texts, key->GetDisplayText())) return rc;
    prompt->Tick(kConfirmSeconds);

    EventQueue events;
    ConfirmCountdownSet(kConfirmSeconds);
    ticks->Start();
    std::thread worker([key, ticks, &events] {
        const uint32_t rc = key->ConfirmSign();
        ConfirmCountdownSet(0);
        ticks->Stop();
        if (rc == SW_CONFIRM_CANCELLED || rc == SW_CONFIRM_TIMEOUT) {
            events.Post({rc == SW_CONFIRM_CANCELLED ? Event::Cancelled : Event::TimedOut, 0});
            kv::plat::SleepMs(kv::plat::WaitMs(kConfirmResultShowMs));
        }
        events.Post({Event::Close, 0});
    });
    // Shows the value and counts it down, then waits a second; ends when
    // the value is 0 (run out, or the worker's end) or the worker ended.
    std::thread countdown([ticks, &events] {
        while (true) {
            {
                std::lock_guard<std::mutex> g(CountdownLock());
                if (g_countdown == 0) break;
                events.Post({Event::Tick, g_countdown});
                --g_countdown;
            }
            if (!ticks->NextSecond()) break;
        }
    });

    bool cancelSent = false;
    while (true) {
        Event e{Event::Tick, 0};
        const bool got = events.Next(e);
        if (!cancelSent && prompt->WantsCancel()) {
            // Like the Esc key: the token is asked to end; its answer decides.
            key->AbortConfirm();
            cancelSent = true;
        }
        if (!got) continue;
        if (e.kind == Event::Tick)
            prompt->Tick(e.value);
        else if (e.kind == Event::Cancelled)
            prompt->Cancelled();
        else if (e.kind == Event::TimedOut)
            prompt->TimedOut();
        else
            break;
    }
    worker.join();
    countdown.join();
    prompt->Close();
    return 0;
}

}  // namespace ukkeys
