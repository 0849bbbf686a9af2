// Drives the tool's window over a simulated token on a real X display (the
// screenshot script runs it under Xvfb with a tray host) and writes the
// screen as PNG files: tree in English and simplified Chinese, the tray
// balloon, a message dialog, the settings dialog, the label dialog in
// Chinese, the PIN prompt with its soft keyboard, the PIN change on the
// cover, a certificate view and a tree with keys and certificates (a key pair generated on the token, its
// certificate made by OpenSSL). Ends with 1 when an image is blank or a
// step fails.
//
//   kv-tool-screenshots OUTDIR      (KV_BUILD_DIR names the build folder)
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include "common/suite_settings.h"
#include "build_dir.h"
#include "personalised_image.h"
#include "platform/clock.h"
#include "platform/dynlib.h"
#include "platform/files.h"
#include "test_certs.h"
#include "tool/core/application_obj.h"
#include "tool/core/dev_object.h"
#include "common/ui/qt/secure_edit_widget.h"
#include "tool/ui/pin_dialogs.h"
#include "sim_process.h"
#include "tool/core/client_log.h"
#include "tool/core/skf_binding.h"
#include "tool/ui/command_line.h"
#include "tool/ui/dialogs.h"
#include "tool/ui/main_dlg.h"
#include "tool/ui/strings.h"

using namespace kv::tool;
using namespace kv::tool::ui;

namespace {

std::string g_out;
int g_failures = 0;

void Pump(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Saves the screen; an image of fewer than 8 colours counts as blank.
void Shot(const char* name) {
    QImage img = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    std::set<QRgb> colours;
    for (int y = 0; y < img.height() && colours.size() < 64; y += 3)
        for (int x = 0; x < img.width() && colours.size() < 64; x += 3)
            colours.insert(img.pixel(x, y));
    const std::string path = g_out + "/" + name + ".png";
    if (!img.save(QString::fromStdString(path)) || colours.size() < 8) {
        std::fprintf(stderr, "%s: blank or not written\n", path.c_str());
        ++g_failures;
    }
}

// Runs fn with the next dialog open, then closes it.
void WithDialog(CMainDlg& dlg, const char* name) {
    auto* t = new QTimer;
    t->setInterval(50);
    QObject::connect(t, &QTimer::timeout, [t, &dlg, name] {
        if (dlg.OpenDialogs().empty()) return;
        t->stop();
        t->deleteLater();
        Pump(400);
        Shot(name);
        dlg.OpenDialogs().front()->reject();
    });
    t->start();
}

// Runs fn on the first open dialog of type T (after the screen settled),
// shoots the screen, then ends that dialog (and the ones above it).
template <typename T>
void WithDialogOf(CMainDlg& dlg, const char* name, std::function<void(T*)> before = {}) {
    auto* t = new QTimer;
    t->setInterval(50);
    QObject::connect(t, &QTimer::timeout, [t, &dlg, name, before] {
        T* found = nullptr;
        for (ToolDialog* d : dlg.OpenDialogs())
            if (auto* x = dynamic_cast<T*>(d)) found = x;
        if (found == nullptr) return;
        t->stop();
        t->deleteLater();
        if (before) before(found);
        Pump(500);
        Shot(name);
        found->reject();
    });
    t->start();
}

// An RSA-1024 signature pair in container "Demo" with a certificate that
// ends in 30 days.
bool PutKeysAndCertificate(const std::string& build) {
    kv::skf::SKFFunctionList full{};
    kv::skf::BindSlots(full, kv::plat::LoadLibraryFile(build + "/lib/libTovren_Kalvio_RIRUV.so"),
                       kv::skf::Binder::Pkcs11);
    const SKFFunctionList* l = &full;
    DEVHANDLE dev = nullptr;
    char serial[] = "KVPERSO01";
    bool ok = KV_SKF_CALL(l, SKF_ConnectDev, serial, &dev) == SAR_OK;
    HAPPLICATION app = nullptr;
    char name[64] = "REVA-Zuzivezudiz";
    ok = ok && KV_SKF_CALL(l, SKF_OpenApplication, dev, name, &app) == SAR_OK;
    std::string pin = SuiteSettings_Get().factoryUserPin;
    ULONG retries = 0;
    ok = ok && KV_SKF_CALL(l, SKF_VerifyPIN, app, 1u, pin.data(), &retries) == SAR_OK;
    HCONTAINER con = nullptr;
    char cname[64] = "Demo";
    ok = ok && KV_SKF_CALL(l, SKF_CreateContainer, app, cname, &con) == SAR_OK;
    RSAPUBLICKEYBLOB blob{};
    ok = ok && KV_SKF_CALL(l, SKF_GenRSAKeyPair, con, 1024u, &blob) == SAR_OK;
    if (ok) {
        const std::int64_t now = kv::plat::WallNow().seconds;
        tool_test::CertFields fields{
            "Zhang San", "Demo CA", {0x12, 0x34, 0x56}, now - 86400, now + 30 * 86400};
        tool_test::Bytes cert = tool_test::RsaCert(
            tool_test::Bytes(blob.Modulus + 128, blob.Modulus + 256), {0x01, 0x00, 0x01}, fields);
        ok = KV_SKF_CALL(l, SKF_ImportCertificate, con, TRUE, cert.data(),
                         static_cast<ULONG>(cert.size())) == SAR_OK;
    }
    if (con != nullptr) KV_SKF_CLOSE(l, SKF_CloseContainer, con);
    if (app != nullptr) KV_SKF_CLOSE(l, SKF_CloseApplication, app);
    if (dev != nullptr) KV_SKF_CLOSE(l, SKF_DisConnectDev, dev);
    kv::skf::Unbind(full);
    return ok;
}

QTreeWidgetItem* FindItem(CMainDlg& dlg, const QString& text) {
    auto items = dlg.Tree()->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
    return items.isEmpty() ? nullptr : items.front();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kv-tool-screenshots OUTDIR\n");
        return 2;
    }
    g_out = argv[1];
    kv::plat::MakeFolders(g_out, 0755);
    const std::string build = kv_test::BuildDir();
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    SetUserLanguageId(1033);

    kv::sim::SimProcess sim;
    if (const std::string e = sim.installPersonalised(); !e.empty()) {
        std::fprintf(stderr, "token image: %s\n", e.c_str());
        return 1;
    }
    if (const std::string e = sim.serve({kv::testdata::kPersonalisedSerial}); !e.empty()) {
        std::fprintf(stderr, "simulator: %s\n", e.c_str());
        return 1;
    }
    sim.exportTokenDir();
    // The certificate store of this run: the script's private folder.
    if (std::getenv("XDG_DATA_HOME") == nullptr) {
        std::fprintf(stderr, "XDG_DATA_HOME not set (run through scripts/screenshots.sh)\n");
        return 2;
    }
    if (!PutKeysAndCertificate(build)) {
        std::fprintf(stderr, "keys and certificate not written\n");
        return 1;
    }
    SKFFunctionList* list = nullptr;
    if (GetSKFFunctionList(&list, build + "/lib") != 0) {
        std::fprintf(stderr, "SKF library not loaded\n");
        return 1;
    }
    {
        CMainDlg dlg(list, CreateSystemTray(), true);
        // The token's default-PIN prompt is shot as the message dialog.
        WithDialog(dlg, "message");
        dlg.Start(true);
        Pump(1500);
        Shot("balloon");
        Pump(3000);
        dlg.OnCommand(ID_TRAY_OPEN);
        dlg.move(60, 60);
        Pump(600);
        Shot("tree-en");
        dlg.OnCommand(ID_LANG_SIMPLIFIED);
        // The balloon in the picture speaks the picture's language.
        dlg.ShowBalloonNow(219, 0);
        Pump(600);
        Shot("tree-zh");
        // The label dialog in Chinese: ten Chinese characters take 30 of
        // the token's 32 bytes, an eleventh is not taken.
        if (QTreeWidgetItem* token = dlg.Tree()->topLevelItem(0)) {
            dlg.Tree()->setCurrentItem(token);
            auto* dev = static_cast<CDevObject*>(dlg.NodeOf(token));
            if (dev != nullptr) {
                WithDialogOf<CModifyDevLabel>(dlg, "label-zh", [](CModifyDevLabel* d) {
                    d->Edit()->clear();
                    for (QChar ch : QString::fromUtf8("张三的数字证书钥匙备用盘"))
                        d->Edit()->insert(QString(ch));
                });
                dlg.ModifyDevLabel(dev);
                Pump(200);
            }
        }
        dlg.OnCommand(ID_LANG_ENGLISH);
        dlg.ShowBalloonNow(219, 0);
        WithDialog(dlg, "settings");
        dlg.OnCommand(IDOK_SETUP);
        Pump(200);

        // Keys and certificates: the certificate selected, then its view.
        if (QTreeWidgetItem* cert = FindItem(dlg, "Zhang San (Signature Cert)")) {
            dlg.Tree()->setCurrentItem(cert);
            dlg.Tree()->scrollToItem(cert);
            Pump(400);
            Shot("tree-certs");
            WithDialogOf<CertViewDlg>(dlg, "certificate");
            dlg.OnCommand(1004);
            Pump(200);
        } else {
            std::fprintf(stderr, "no certificate item\n");
            ++g_failures;
        }
        auto* app = FindItem(dlg, QString::fromUtf8(kInitAppName));
        auto* appNode = app != nullptr ? static_cast<CApplicationObj*>(dlg.NodeOf(app)) : nullptr;
        if (appNode != nullptr) {
            // The PIN prompt with its soft keyboard, three characters typed.
            WithDialogOf<CInputPINDlg>(dlg, "pin-prompt", [](CInputPINDlg* p) {
                p->KeyboardButton()->click();
                for (char c : std::string("abc")) p->Edit()->SoftKey(c);
            });
            dlg.VerifyPIN(appNode);
            Pump(200);
            // The PIN change on the cover.
            WithDialogOf<CModifyPINDlg>(dlg, "pin-change", [](CModifyPINDlg* c) {
                for (char ch : std::string("123456")) c->Edit(0)->SoftKey(ch);
            });
            dlg.ModifyPIN(appNode);
            Pump(200);
        } else {
            std::fprintf(stderr, "no application item\n");
            ++g_failures;
        }
    }
    ReleaseSKFFunctionList(list);
    {
        // The "/get" switch's box: its whole title, the icon of its kind.
        RunSwitch(Switch::Create);
        auto box = MakeSwitchMessageBox(RunSwitch(Switch::Get));
        box->show();
        Pump(600);
        Shot("switch-get");
        box->close();
    }
    return g_failures == 0 ? 0 : 1;
}
