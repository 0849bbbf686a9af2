// Drives the tool's window over a simulated token on a real X display (the
// screenshot script runs it under Xvfb with a tray host) and writes the
// screen as PNG files: tree in English and simplified Chinese, the tray
// balloon, a message dialog and the settings dialog. Ends with 1 when an
// image is blank or a step fails.
//
//   kv-tool-screenshots OUTDIR      (KV_BUILD_DIR names the build folder)
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "personalised_image.h"
#include "platform/files.h"
#include "token_sim/sim_process.h"
#include "tool/core/client_log.h"
#include "tool/core/skf_binding.h"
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
        for (int x = 0; x < img.width() && colours.size() < 64; x += 3) colours.insert(img.pixel(x, y));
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kv-tool-screenshots OUTDIR\n");
        return 2;
    }
    g_out = argv[1];
    kv::plat::MakeFolders(g_out, 0755);
    const char* b = std::getenv("KV_BUILD_DIR");
    const std::string build = b != nullptr ? b : ".";
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    SetUserLanguageId(1033);

    kv::sim::SimProcess sim;
    if (const std::string e = kv::testdata::InstallPersonalisedImage(sim); !e.empty()) {
        std::fprintf(stderr, "token image: %s\n", e.c_str());
        return 1;
    }
    if (const std::string e = sim.serve({kv::testdata::kPersonalisedSerial}); !e.empty()) {
        std::fprintf(stderr, "simulator: %s\n", e.c_str());
        return 1;
    }
    sim.exportTokenDir();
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
        Pump(400);
        Shot("tree-zh");
        dlg.OnCommand(ID_LANG_ENGLISH);
        WithDialog(dlg, "settings");
        dlg.OnCommand(IDOK_SETUP);
        Pump(200);
    }
    ReleaseSKFFunctionList(list);
    return g_failures == 0 ? 0 : 1;
}
