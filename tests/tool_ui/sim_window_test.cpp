// The main window over simulated tokens through the build's SKF library and
// the platform's device watch.
#include <gtest/gtest.h>

#include <QTreeWidget>

#include "common/log_pin_mapping.h"
#include "personalised_image.h"
#include "platform/files.h"
#include "sim_process.h"
#include "tool/core/skf_binding.h"
#include "tool/ui/dialogs.h"
#include "ui_support.h"

using namespace kv::tool;
using namespace kv::tool::ui;

namespace {

class SimWindowTest : public UiEnv {
protected:
    // The binding result is kept rather than asserted here, so that each test's SetUp can fail
    // with the reason instead of the whole suite stopping silently.
    static void SetUpTestSuite() { error_ = BindSkfLibrary(&list_); }
    static void TearDownTestSuite() {
        ReleaseSKFFunctionList(list_);
        list_ = nullptr;
    }
    void SetUp() override {
        UiEnv::SetUp();
        // An empty error_ means the SKF list was bound; otherwise every test stops here.
        ASSERT_EQ(error_, "") << "the suite's set-up failed";
    }
    void TearDown() override {
        // The window is destroyed before the environment it was built in is taken down.
        dlg_.reset();
        UiEnv::TearDown();
    }
    // The token image is installed before the simulator serves its serial, and the token folder is
    // exported after both.
    void Serve() {
        ASSERT_EQ(sim_.installPersonalised(), "");
        ASSERT_EQ(sim_.serve({kv::testdata::kPersonalisedSerial}), "");
        sim_.exportTokenDir();
    }
    void Start() {
        dlg_ = std::make_unique<CMainDlg>(list_, Tray(), true);
        // The token keeps its default PIN: its prompt is answered Cancel.
        auto* t = new QTimer(dlg_.get());
        QObject::connect(t, &QTimer::timeout, [this] {
            for (ToolDialog* d : dlg_->OpenDialogs()) d->reject();
        });
        t->start(20);
        dlg_->Start(false);
        // The first refresh proves the start-up read ran; the worker wait and the event pass then
        // apply the tree updates it queued.
        ASSERT_TRUE(WaitFor([&] { return dlg_->RefreshCount() >= 1; }));
        dlg_->WaitWorkers();
        QCoreApplication::processEvents();
    }
    std::vector<std::string> Balloons() const {
        std::vector<std::string> out;
        for (const QString& b : balloons_->texts) out.push_back(b.toStdString());
        return out;
    }

    // Shared by all tests of the suite and set once in SetUpTestSuite.
    static inline SKFFunctionList* list_ = nullptr;
    static inline std::string error_;
    kv::sim::SimProcess sim_;
    std::unique_ptr<CMainDlg> dlg_;
};

TEST_F(SimWindowTest, PersonalisedTokenAtStart) {
    ASSERT_NO_FATAL_FAILURE(Serve());
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::vector<std::string> tree = TreeTexts(dlg_->Tree());
    ASSERT_FALSE(tree.empty());
    EXPECT_EQ(tree.front(), "Key Device");
    EXPECT_EQ(Balloons(), std::vector<std::string>{"UKey inserted"});
}

TEST_F(SimWindowTest, InsertAndRemoveFollowTheToken) {
    ASSERT_NO_FATAL_FAILURE(Serve());
    // rfind("ok", 0) == 0 checks that the simulator's reply begins with "ok".
    ASSERT_EQ(sim_.control(kv::testdata::kPersonalisedSerial, "remove").rfind("ok", 0), 0u);
    // Waits until the token's descriptor is gone, so the window starts with no device.
    ASSERT_TRUE(sim_.waitDescriptor(kv::testdata::kPersonalisedSerial, false));
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(TreeTexts(dlg_->Tree()), std::vector<std::string>{"No Device"});
    EXPECT_TRUE(Balloons().empty());

    // The device watch starts on its own thread and may miss an arrival
    // right at its start: the token is inserted again until it is seen.
    bool seen = false;
    // At most five insertions, each given 6000 ms to show up as exactly one device.
    for (int attempt = 0; attempt < 5 && !seen; ++attempt) {
        ASSERT_EQ(sim_.control(kv::testdata::kPersonalisedSerial, "insert").rfind("ok", 0), 0u);
        seen = WaitFor([&] { return dlg_->DeviceCount() == 1; }, 6000);
        if (!seen) {
            // Its reply is not checked; the descriptor wait below confirms the removal before the
            // next insertion.
            sim_.control(kv::testdata::kPersonalisedSerial, "remove");
            ASSERT_TRUE(sim_.waitDescriptor(kv::testdata::kPersonalisedSerial, false));
        }
    }
    ASSERT_TRUE(seen);
    dlg_->WaitWorkers();
    QCoreApplication::processEvents();
    ASSERT_FALSE(TreeTexts(dlg_->Tree()).empty());
    EXPECT_EQ(TreeTexts(dlg_->Tree()).front(), "Key Device");
    ASSERT_FALSE(Balloons().empty());
    EXPECT_EQ(Balloons().front(), "UKey inserted");

    ASSERT_EQ(sim_.control(kv::testdata::kPersonalisedSerial, "remove").rfind("ok", 0), 0u);
    // Only the count is awaited; the worker wait and event pass then let the tree and balloons
    // catch up.
    ASSERT_TRUE(WaitFor([&] { return dlg_->DeviceCount() == 0; }));
    dlg_->WaitWorkers();
    QCoreApplication::processEvents();
    EXPECT_EQ(TreeTexts(dlg_->Tree()), std::vector<std::string>{"No Device"});
    ASSERT_FALSE(Balloons().empty());
    EXPECT_EQ(LastOf(Balloons()), "UKey removed");
}

// A token listed at start, with no PIN-cache mapping (as after every stop of
// the service): its removal still takes it out of the tree with the balloon.
TEST_F(SimWindowTest, TokenListedAtStartLeavesWithoutAPinCacheMapping) {
    ASSERT_NO_FATAL_FAILURE(Serve());
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(dlg_->DeviceCount(), 1u);
    kv::plat::SharedMemory mapping;
    // Any result other than Ok counts as absent; an existing mapping would not test the case.
    ASSERT_NE(LogPinMapping_Open(mapping), kv::plat::ShmResult::Ok)
        << "the test needs the mapping absent";
    // The count taken before removal lets the test demand exactly one new balloon.
    const std::size_t balloons = Balloons().size();
    ASSERT_EQ(sim_.control(kv::testdata::kPersonalisedSerial, "remove").rfind("ok", 0), 0u);
    ASSERT_TRUE(WaitFor([&] { return dlg_->DeviceCount() == 0; }));
    dlg_->WaitWorkers();
    QCoreApplication::processEvents();
    EXPECT_EQ(TreeTexts(dlg_->Tree()), std::vector<std::string>{"No Device"});
    ASSERT_EQ(Balloons().size(), balloons + 1);
    EXPECT_EQ(LastOf(Balloons()), "UKey removed");
}

}  // namespace
