// Certificates in the window over the simulated token: the keys and
// certificates in the tree, the store after the start-up clean-up, the
// expiry balloon, the certificate view, and the import through the file
// dialog, also when the token goes while that dialog is open.
#include <gtest/gtest.h>

#include <QFileDialog>
#include <QPushButton>
#include <QTreeWidget>

#include "common/csp_provider.h"
#include "common/suite_settings.h"
#include "personalised_image.h"
#include "platform/cert_store.h"
#include "platform/clock.h"
#include "platform/dynlib.h"
#include "platform/files.h"
#include "test_certs.h"
#include "sim_process.h"
#include "tool/core/cert_obj.h"
#include "tool/core/skf_binding.h"
#include "tool/ui/dialogs.h"
#include "tool/ui/pin_dialogs.h"
#include "common/ui/qt/secure_edit_widget.h"
#include "ui_support.h"

using namespace kv::tool;
using namespace kv::tool::ui;
using tool_test::Bytes;

namespace {

// Inserts the token until the window's device watch reports it (the watch
// starts on its own thread and may miss an arrival right at its start).
inline bool InsertUntilSeen(kv::sim::SimProcess& sim, const std::function<bool()>& seen) {
    // Up to five tries: insert, give up with false if the reply does not start with "ok", wait up
    // to 6000 for the condition, otherwise remove the token and wait for its descriptor to vanish
    // before inserting again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (sim.control(kv::testdata::kPersonalisedSerial, "insert").rfind("ok", 0) != 0)
            return false;
        if (WaitFor(seen, 6000)) return true;
        sim.control(kv::testdata::kPersonalisedSerial, "remove");
        sim.waitDescriptor(kv::testdata::kPersonalisedSerial, false);
    }
    return false;
}

class CertUiTest : public UiEnv {
protected:
    static void SetUpTestSuite() {
        // A failed bind is kept and reported by each test's SetUp; full_ is bound from the library
        // file with the Pkcs11 binder for the key generation in Generate.
        error_ = BindSkfLibrary(&list_);
        // The set-up generates keys through names the tool does not bind.
        if (error_.empty())
            kv::skf::BindSlots(full_, kv::plat::LoadLibraryFile(kv_test::SkfLibraryPath()),
                               kv::skf::Binder::Pkcs11);
    }
    static void TearDownTestSuite() {
        ReleaseSKFFunctionList(list_);
        list_ = nullptr;
        kv::skf::Unbind(full_);
    }
    void SetUp() override {
        UiEnv::SetUp();
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        ASSERT_EQ(error_, "") << "the suite's set-up failed";
        ASSERT_EQ(sim_.installPersonalised(), "");
        ASSERT_EQ(sim_.serve({kv::testdata::kPersonalisedSerial}), "");
        sim_.exportTokenDir();
    }
    void TearDown() override {
        // The timer goes first because Tick reads dlg_.
        timer_.reset();
        dlg_.reset();
        UiEnv::TearDown();
    }

    // A pair generated in the container (created when new); its certificate
    // written when cert is set. Answers the pair's certificate.
    Bytes Generate(const char* container, bool withCert, const tool_test::CertFields& fields = {}) {
        // Uses full_, because key generation is not among the names in the tool's list.
        const SKFFunctionList* l = &full_;
        DEVHANDLE dev = nullptr;
        char serial[] = "KVPERSO01";
        EXPECT_EQ(KV_SKF_CALL(l, SKF_ConnectDev, serial, &dev), SAR_OK);
        HAPPLICATION app = nullptr;
        char name[64] = "REVA-Zuzivezudiz";
        EXPECT_EQ(KV_SKF_CALL(l, SKF_OpenApplication, dev, name, &app), SAR_OK);
        std::string pin = SuiteSettings_Get().factoryUserPin;
        ULONG retries = 0;
        EXPECT_EQ(KV_SKF_CALL(l, SKF_VerifyPIN, app, 1u, pin.data(), &retries), SAR_OK);
        HCONTAINER con = nullptr;
        char cname[64] = {};
        // Copied into a zeroed 64-byte buffer; longer names are cut to 63 characters.
        std::snprintf(cname, sizeof cname, "%s", container);
        EXPECT_EQ(KV_SKF_CALL(l, SKF_CreateContainer, app, cname, &con), SAR_OK);
        RSAPUBLICKEYBLOB blob{};
        EXPECT_EQ(KV_SKF_CALL(l, SKF_GenRSAKeyPair, con, 1024u, &blob), SAR_OK);
        // The 1024-bit modulus fills the last 128 bytes of the 256-byte Modulus field.
        const Bytes n(blob.Modulus + 128, blob.Modulus + 256);
        // The certificate is built even when it is not written, so a test can import it later.
        const Bytes cert = tool_test::RsaCert(n, {0x01, 0x00, 0x01}, fields);
        if (withCert) {
            Bytes copy = cert;
            // TRUE stores it as the signing certificate; a copy is passed because the call takes a
            // non-const pointer.
            EXPECT_EQ(KV_SKF_CALL(l, SKF_ImportCertificate, con, TRUE, copy.data(),
                                  static_cast<ULONG>(copy.size())),
                      SAR_OK);
        }
        KV_SKF_CLOSE(l, SKF_CloseContainer, con);
        KV_SKF_CLOSE(l, SKF_CloseApplication, app);
        KV_SKF_CLOSE(l, SKF_DisConnectDev, dev);
        return cert;
    }
    // insertAfterStart removes the token first and brings it back only once the window runs, so it
    // arrives through the window's device watch.
    void Start(bool insertAfterStart = false) {
        if (insertAfterStart) {
            ASSERT_EQ(sim_.control(kv::testdata::kPersonalisedSerial, "remove").rfind("ok", 0), 0u);
            ASSERT_TRUE(sim_.waitDescriptor(kv::testdata::kPersonalisedSerial, false));
        }
        dlg_ = std::make_unique<CMainDlg>(list_, Tray(), true);
        // The default-PIN prompt is answered Cancel; the script acts on the rest.
        timer_ = std::make_unique<QTimer>();
        QObject::connect(timer_.get(), &QTimer::timeout, [this] { Tick(); });
        // Tick runs every 5 ms on the event loop and answers dialogs while the waits below spin.
        timer_->start(5);
        dlg_->Start(false);
        ASSERT_TRUE(WaitFor([&] { return dlg_->RefreshCount() >= 1; }));
        if (insertAfterStart) {
            ASSERT_TRUE(InsertUntilSeen(sim_, [&] { return Item(kInitAppName) != nullptr; }));
        }
        ASSERT_TRUE(WaitFor([&] { return Item(kInitAppName) != nullptr; }));
        // Waits for background work, then lets the event loop run about 100 ms more, since the
        // condition is never true.
        dlg_->WaitWorkers();
        WaitFor([] { return false; }, 100);
    }
    void Tick() {
        const auto& open = dlg_->OpenDialogs();
        // The dialog opened last is the one on top.
        ToolDialog* top = open.empty() ? nullptr : open.back();
        // A script returns true once it is done and is then dropped.
        if (script_ && script_(top)) script_ = nullptr;
        if (auto* m = dynamic_cast<MessageDlg*>(top);
            m != nullptr && !m->property("answered").toBool()) {
            // Marked so that a message still open on the next tick is not answered twice, since
            // done() is deferred to a zero timer.
            m->setProperty("answered", true);
            const bool defaultPin = m->Text() == QString::fromStdString(LoadText(228));
            if (!defaultPin) messages_.push_back(m->Text().toStdString());
            // A message with the text of string 228 gets result 2; any other gets 1, after its
            // text is recorded.
            QTimer::singleShot(0, m, [m, defaultPin] { m->done(defaultPin ? 2 : 1); });
        }
    }
    QTreeWidgetItem* Item(const std::string& text) {
        auto items = dlg_->Tree()->findItems(QString::fromStdString(text),
                                             Qt::MatchExactly | Qt::MatchRecursive);
        return items.isEmpty() ? nullptr : items.front();
    }
    std::vector<std::string> Balloons() const {
        std::vector<std::string> out;
        for (const QString& b : balloons_->texts) out.push_back(b.toStdString());
        return out;
    }
    // Script: PIN prompt -> the PIN; file dialog -> the file (empty: wait).
    std::function<bool(ToolDialog*)> PinThenFile(std::function<void(QFileDialog*)> onFile) {
        auto pinDone = std::make_shared<bool>(false);
        // The flag sits in a shared_ptr, so copies of the returned function share one phase.
        return [this, pinDone, onFile](ToolDialog* top) {
            if (!*pinDone) {
                auto* p = dynamic_cast<CInputPINDlg*>(top);
                if (p == nullptr) return false;
                p->Edit()->ClearText();
                // Types the PIN one soft key at a time after clearing the field; OK is clicked
                // from a zero timer, after this tick has returned.
                for (char c : SuiteSettings_Get().factoryUserPin) p->Edit()->SoftKey(c);
                QPushButton* ok = p->OkButton();
                QTimer::singleShot(0, ok, [ok] { ok->click(); });
                *pinDone = true;
                return false;
            }
            QFileDialog* f = dlg_->CertFileDialog();
            // Waits until the file dialog exists and is visible, checks its options and filters,
            // hands it to onFile and ends the script.
            if (f == nullptr || !f->isVisible()) return false;
            EXPECT_TRUE(f->testOption(QFileDialog::DontUseNativeDialog));
            EXPECT_EQ(f->nameFilters(),
                      (QStringList{"Cert Files(*.cer *.crt *.der)", "All Files (*)"}));
            onFile(f);
            return true;
        };
    }

    static inline SKFFunctionList* list_ = nullptr;
    static inline std::string error_;
    static inline SKFFunctionList full_{};
    kv::sim::SimProcess sim_;
    std::unique_ptr<CMainDlg> dlg_;
    std::unique_ptr<QTimer> timer_;
    std::function<bool(ToolDialog*)> script_;
    std::vector<std::string> messages_;
};

TEST_F(CertUiTest, TreeStoreExpiryViewAndImport) {
    const std::int64_t now = kv::plat::WallNow().seconds;
    // Valid from a day ago until 10 days and an hour ahead, which the expiry balloon shows as 11
    // days.
    const Bytes signCert = Generate(
        "CWIN", true, {"Window Signer", "CA", {0x0A, 0x0B}, now - 86400, now + 10 * 86400 + 3600});
    const Bytes importCert = Generate("CIMP", false);
    // A certificate the provider left in the store, and one of another provider.
    kv::plat::CertStore store;
    const Bytes stale = tool_test::OtherRsaCert(1024, {"Stale", "CA", {0x51}});
    const Bytes foreign = tool_test::OtherRsaCert(1024, {"Foreign", "CA", {0x52}});
    // The stale certificate names this provider and goes at start-up; the foreign one names
    // another provider and stays.
    kv::plat::CertKeyProvInfo ours{"OLD", kv::kCspProviderName, 1, 0, 2},
        other{"X", "Other CSP", 1, 0, 2};
    ASSERT_TRUE(store.AddReplace(stale.data(), stale.size(), &ours));
    ASSERT_TRUE(store.AddReplace(foreign.data(), foreign.size(), &other));

    Start();
    const std::vector<std::string> tree = TreeTexts(dlg_->Tree());
    auto has = [&](const std::string& t) {
        return std::find(tree.begin(), tree.end(), t) != tree.end();
    };
    EXPECT_TRUE(has("      RSA Signature Key (128 Byte)")) << ::testing::PrintToString(tree);
    EXPECT_TRUE(has("      Window Signer (Signature Cert)"));
    // The store: the stale one gone, the foreign one kept, the token's there
    // (alone in its container: as the exchange key).
    EXPECT_FALSE(store.Find(stale.data(), stale.size()).has_value());
    EXPECT_TRUE(store.Find(foreign.data(), foreign.size()).has_value());
    auto mine = store.Find(signCert.data(), signCert.size());
    ASSERT_TRUE(mine.has_value() && mine->keyProv.has_value());
    EXPECT_EQ(mine->keyProv->containerName, "CWIN");
    EXPECT_EQ(mine->keyProv->keySpec, 1u);
    // The expiry balloon: 11 days for serial 0A0B, then the reminder.
    const std::string expected = FormatSerialDays(LoadText(251), "0A0B", 11) + LoadText(253);
    ASSERT_TRUE(WaitFor([&] {
        const auto b = Balloons();
        // Balloon texts are compared with the first 255 characters of the expected text.
        return std::find(b.begin(), b.end(), expected.substr(0, 255)) != b.end();
    })) << ::testing::PrintToString(Balloons());

    // The view: a double click on the certificate.
    QString viewText;
    // Takes the view's text for the checks below and accepts the view from a zero timer.
    script_ = [&](ToolDialog* top) {
        auto* v = dynamic_cast<CertViewDlg*>(top);
        if (v == nullptr) return false;
        viewText = v->Text();
        QTimer::singleShot(0, v, [v] { v->accept(); });
        return true;
    };
    QTreeWidgetItem* certItem = Item("Window Signer (Signature Cert)");
    ASSERT_NE(certItem, nullptr);
    emit dlg_->Tree()->itemDoubleClicked(certItem, 0);
    EXPECT_TRUE(viewText.contains("Window Signer"));
    EXPECT_TRUE(viewText.contains("0A 0B"));
    EXPECT_TRUE(viewText.contains("RSA (1024 Bits)"));
    EXPECT_TRUE(viewText.contains("SHA-1"));

    // The import into CIMP's key through the file dialog.
    const std::string path = (root_ / "import.cer").string();
    WriteFile(path, std::string(importCert.begin(), importCert.end()));
    QTreeWidgetItem* cimp = Item("CIMP");
    ASSERT_NE(cimp, nullptr);
    ASSERT_EQ(cimp->childCount(), 1);
    // Selecting the key under CIMP makes it the import's target.
    dlg_->Tree()->setCurrentItem(cimp->child(0));
    script_ = PinThenFile([&](QFileDialog* f) {
        f->selectFile(QString::fromStdString(path));
        QTimer::singleShot(0, f, [f] { QMetaObject::invokeMethod(f, "accept"); });
    });
    // Command 1004 starts the import; the script answers the PIN prompt and the file dialog, and
    // Tick records the result message 285.
    dlg_->OnCommand(1004);
    EXPECT_EQ(messages_, std::vector<std::string>{LoadText(285)});
    EXPECT_TRUE(dlg_->AfterImport());
    // The tree is rebuilt in the background; it gets up to 30000 for the certificate to show as
    // CIMP's second child.
    ASSERT_TRUE(WaitFor(
        [&] {
            QTreeWidgetItem* c = Item("CIMP");
            return c != nullptr && c->childCount() == 2;
        },
        30000));
    EXPECT_EQ(Item("CIMP")->child(1)->text(0), "Tool Test (Signature Cert)");

    // The end of the tool removes the token's certificates from the store.
    dlg_.reset();
    // Destroying the window takes the token's certificate out of the store and leaves the foreign
    // one.
    EXPECT_FALSE(store.Find(signCert.data(), signCert.size()).has_value());
    EXPECT_TRUE(store.Find(foreign.data(), foreign.size()).has_value());
}

TEST_F(CertUiTest, RemovalWhileTheFileDialogIsOpen) {
    Generate("CREM", false);
    // The token is inserted only after the window has started.
    Start(true);
    QTreeWidgetItem* crem = Item("CREM");
    ASSERT_TRUE(crem != nullptr && crem->childCount() == 1);
    dlg_->Tree()->setCurrentItem(crem->child(0));
    // The token is pulled while the file dialog is open.
    script_ = PinThenFile([&](QFileDialog*) {
        EXPECT_EQ(sim_.control(kv::testdata::kPersonalisedSerial, "remove").rfind("ok", 0), 0u);
    });
    dlg_->OnCommand(1004);
    // Once the command returns, the file dialog is gone and no message was shown.
    EXPECT_EQ(dlg_->CertFileDialog(), nullptr);
    EXPECT_TRUE(messages_.empty());
    // The device watch drops the token, and once the workers finish the tree shows only the
    // no-device root.
    ASSERT_TRUE(WaitFor([&] { return dlg_->DeviceCount() == 0; }));
    dlg_->WaitWorkers();
    QCoreApplication::processEvents();
    EXPECT_EQ(TreeTexts(dlg_->Tree()), std::vector<std::string>{"No Device"});
}

}  // namespace
