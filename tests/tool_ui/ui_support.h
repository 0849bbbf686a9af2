// Shared pieces of the window tests: a recording tray, waiting while the
// event loop runs, and a private environment per test.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QTimer>
#include <QTreeWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "build_dir.h"
#include "common/test_env.h"
#include "hung_wait.h"
#include "set_up.h"
#include "tool/core/skf_binding.h"
#include "tool/core/client_log.h"
#include "tool/ui/main_dlg.h"
#include "tool/ui/strings.h"

// Binds the build's SKF library into *list: "" or the reason.
inline std::string BindSkfLibrary(kv::skf::SKFFunctionList** list) {
    return kv_test::SetUpSteps([list] {
        const std::string dir = kv_test::BuildPath("lib");
        ::setenv("KVSOFT_WAIT_SCALE", "1:8000", 0);
        const int rc = kv::tool::GetSKFFunctionList(list, dir);
        if (rc == 0) return std::string();
        *list = nullptr;
        return "cannot bind the SKF library in " + dir + ": " + std::to_string(rc);
    });
}

// The last of the texts ("" when there is none).
template <class T>
T LastOf(const std::vector<T>& v) {
    return v.empty() ? T() : v.back();
}

struct Balloons {
    std::vector<QString> texts;
};

class FakeTray : public kv::tool::ui::Tray {
public:
    // up: whether a tray is there (the test may take it away meanwhile).
    FakeTray(std::shared_ptr<Balloons> b, std::shared_ptr<bool> up)
        : b_(std::move(b)), up_(std::move(up)) {}
    bool Available() override { return *up_; }
    bool Install(QMenu*, const QString& tip, std::function<void()>) override {
        tip_ = tip;
        ++installs;
        return *up_;
    }
    void SetToolTip(const QString& tip) override { tip_ = tip; }
    void ShowBalloon(const QString& text) override { b_->texts.push_back(text); }
    QRect Geometry() override { return {}; }
    void Remove() override {}

    int installs = 0;

private:
    std::shared_ptr<Balloons> b_;
    std::shared_ptr<bool> up_;
    QString tip_;
};

// Runs the event loop until pred holds or ms pass (by default a hung
// program's cap).
inline bool WaitFor(const std::function<bool()>& pred, int ms = kv_test::HungMs()) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

// Runs fn once the next modal dialog is open (from inside its loop).
inline void WhenDialogOpen(kv::tool::ui::CMainDlg& dlg, std::function<void()> fn) {
    auto* t = new QTimer;
    t->setInterval(5);
    QObject::connect(t, &QTimer::timeout, [t, &dlg, fn] {
        if (dlg.OpenDialogs().empty()) return;
        t->stop();
        t->deleteLater();
        fn();
    });
    t->start();
}

class UiEnv : public CommonEnv {
protected:
    void SetUp() override {
        CommonEnv::SetUp();
        ::setenv("KVSOFT_PIN_MAPPING_SUFFIX", suffix_.c_str(), 1);
        ::setenv("KVSOFT_TOKEN_DIR", (root_ / "no-tokens").c_str(), 1);
        // The certificate store of the run (the window cleans it at start).
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        kv::tool::LogInit(4, "CLIENT", (logDir_ / "Tovren_Kalvio_DIzoRido").c_str());
        kv::tool::ui::SetUserLanguageId(1033);
        kv::tool::ui::SetCurrentLanguage(0);
        balloons_ = std::make_shared<Balloons>();
    }
    void TearDown() override {
        kv::tool::LogInit(1, "", "");
        kv::tool::ui::SetCurrentLanguage(0);
        CommonEnv::TearDown();
    }
    std::unique_ptr<kv::tool::ui::Tray> Tray(bool available = true) {
        trayUp_ = std::make_shared<bool>(available);
        return std::make_unique<FakeTray>(balloons_, trayUp_);
    }
    std::shared_ptr<Balloons> balloons_;
    std::shared_ptr<bool> trayUp_;  // the tray of the last Tray()
};

// The texts of the tree's items, depth first, children indented by two blanks.
inline std::vector<std::string> TreeTexts(QTreeWidget* tree) {
    std::vector<std::string> out;
    std::function<void(QTreeWidgetItem*, int)> walk = [&](QTreeWidgetItem* i, int depth) {
        out.push_back(std::string(2 * depth, ' ') + i->text(0).toStdString());
        for (int k = 0; k < i->childCount(); ++k) walk(i->child(k), depth + 1);
    };
    for (int k = 0; k < tree->topLevelItemCount(); ++k) walk(tree->topLevelItem(k), 0);
    return out;
}
