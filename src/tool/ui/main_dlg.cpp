/*
 * Runs the tool's main window: a tree of the listed tokens and their nodes, six command buttons, a
 * tray icon with its menu (or a menu bar when there is no tray), and every dialog the nodes ask
 * for. Device work runs on detached workers started by Spawn (start-up read, refresh, each
 * insertion and removal) and on a watch thread. Workers share the device list under the recursive
 * lock_ and hand GUI work back through Post. The GUI thread takes lock_ through GuiLock. Tree
 * items carry a key into nodes_, which is cleared whenever the list changes, so stale items
 * resolve to null until the next rebuild.
 */
#include "tool/ui/main_dlg.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QRubberBand>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <QElapsedTimer>
#include <QTreeWidget>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <set>

#include "common/ui/qt/qt_translation.h"
#include "platform/cert_store.h"
#include "platform/device/device.h"
#include "platform/folders.h"
#include "tool/core/application_obj.h"
#include "tool/core/cert_obj.h"
#include "tool/core/client_log.h"
#include "tool/core/tool_settings.h"
#include "tool/ui/desktop_notifier.h"
#include "tool/ui/dialogs.h"
#include "tool/ui/icons.h"
#include "tool/ui/pin_dialogs.h"
#include "tool/ui/strings.h"
#include "tool/ui/url_opener.h"

namespace kv::tool::ui {
namespace {

// EnumDevInfoProc tests bit 0x10, so only the start-up read posts the "tokens found" balloon.
constexpr int kEnumStartup = 0x11;
constexpr int kEnumRefresh = 0x01;
// Balloon texts are cut to this many characters, both in ShowBalloonNow and in the collected
// expiry text.
constexpr std::size_t kBalloonMax = 255;

QString T(int id) { return QString::fromStdString(LoadText(id)); }

// Decides whether a call runs directly or goes through Post / a blocking queued call.
bool OnGuiThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

// Space chooses the highlighted item of a menu, as Return does (the style
// alone leaves Space to a menu's search on some desktops).
class SpaceChooses : public QObject {
public:
    using QObject::QObject;

protected:
    // Only an unmodified Space is turned into Return. It is sent to the same menu, and true
    // swallows the original key. Every other event passes on.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Space || key->modifiers() != Qt::NoModifier) return false;
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QCoreApplication::sendEvent(watched, &enter);
        return true;
    }
};

// The filter is a child of the menu, so it is deleted with the menu.
void ChooseWithSpace(QMenu* menu) { menu->installEventFilter(new SpaceChooses(menu)); }

class SystemTray : public Tray {
public:
    bool Available() override { return QSystemTrayIcon::isSystemTrayAvailable(); }
    // Each call makes a new icon that replaces any earlier one, so CheckTray can install again
    // after the tray was lost. Only a double-click activates it. The result is Available() after
    // showing, so a tray that vanished in between reports failure.
    bool Install(QMenu* menu, const QString& tip, std::function<void()> onActivate) override {
        icon_ = std::make_unique<QSystemTrayIcon>(AppIcon());
        icon_->setContextMenu(menu);
        icon_->setToolTip(tip);
        QObject::connect(icon_.get(), &QSystemTrayIcon::activated,
                         [onActivate](QSystemTrayIcon::ActivationReason r) {
                             if (r == QSystemTrayIcon::DoubleClick) onActivate();
                         });
        icon_->show();
        installed_.start();
        return Available();
    }
    void SetToolTip(const QString& tip) override {
        if (icon_) icon_->setToolTip(tip);
    }
    void ShowBalloon(const QString& text) override {
        if (!icon_) return;
        // A balloon points at the icon: while the tray has not placed the
        // icon yet (in the first 3 s after it was added) it waits for it.
        pending_ = text;
        // While the timer is waiting, only pending_ changes, so the latest text is the one shown
        // once the icon is placed.
        if (!timer_.isActive()) ShowPending();
    }
    QRect Geometry() override { return icon_ ? icon_->geometry() : QRect(); }
    // The timer stops first, so no further ShowPending runs after the icon is released.
    void Remove() override {
        timer_.stop();
        icon_.reset();
    }

private:
    void ShowPending() {
        if (!icon_) return;
        const QRect where = icon_->geometry();
        // An empty geometry, or one at the origin, counts as not yet placed. Polling every 100 ms
        // gives about 30 tries; after 3000 ms the balloon is shown wherever the icon is.
        if ((where.isEmpty() || where.topLeft() == QPoint(0, 0)) && installed_.elapsed() < 3000) {
            if (!timer_.isActive()) {
                timer_.setInterval(100);
                // The connection is made each time the timer starts and removed again before
                // showing, so connections never pile up over several balloons.
                QObject::connect(&timer_, &QTimer::timeout, [this] { ShowPending(); });
                timer_.start();
            }
            return;
        }
        timer_.stop();
        QObject::disconnect(&timer_, nullptr, nullptr, nullptr);
        // 24000 ms is a hint for how long the balloon stays.
        icon_->showMessage(QString(), pending_, QSystemTrayIcon::Information, 24000);
    }

    std::unique_ptr<QSystemTrayIcon> icon_;
    QString pending_;
    QTimer timer_;
    QElapsedTimer installed_;
};

}  // namespace

std::unique_ptr<Tray> CreateSystemTray() { return std::make_unique<SystemTray>(); }

// The GUI thread's way into the device-list lock: it tries, and while a
// worker holds the lock it keeps serving events (a worker may be waiting for
// one of them).
class CMainDlg::GuiLock {
public:
    // The mutex is recursive, so when the GUI thread already holds it (for example VerifyPIN
    // calling ShowMessage), try_lock succeeds at once. Each failed try serves events for at most 5
    // ms, then sleeps 1 ms. Handlers run from processEvents may take GuiLock again themselves.
    explicit GuiLock(std::recursive_mutex& m) : m_(m) {
        while (!m_.try_lock()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~GuiLock() { m_.unlock(); }
    GuiLock(const GuiLock&) = delete;
    GuiLock& operator=(const GuiLock&) = delete;

private:
    std::recursive_mutex& m_;
};

CMainDlg::CMainDlg(const SKFFunctionList* list, std::unique_ptr<Tray> tray, bool watchDevices)
    : list_(list), tray_(std::move(tray)), watchDevices_(watchDevices), devices_(this, list) {
    setObjectName("KalvioClientClass");
    // The application's folder is handed to the PIN-change cover.
    hookFolder_ = QCoreApplication::applicationDirPath().toStdString();
    InitCtrl();
    FilterDialogKeys(this);
}

// The steps run in this order. closing_ first, so workers stop at their checks. Then the watch
// thread is joined, so no new workers start. WaitWorkers then serves events while workers finish
// queued or blocking calls. Only then are the devices freed, and the tray goes last.
CMainDlg::~CMainDlg() {
    closing_ = true;
    watchStop_ = true;
    if (watch_.joinable()) watch_.join();
    WaitWorkers();
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        devices_.DelAllDev();
        nodes_.clear();
    }
    if (tray_) tray_->Remove();
}

void CMainDlg::InitCtrl() {
    // All geometry is in dialog units of an 8-point font, converted by DialogRect; the window is
    // 329 x 207 units.
    QFont dialogFont = QApplication::font();
    dialogFont.setPointSize(8);
    setFont(dialogFont);
    setFixedSize(DialogRect(dialogFont, 0, 0, 329, 207).size());
    setWindowIcon(AppIcon());
    group_ = new QGroupBox(this);
    group_->setGeometry(DialogRect(dialogFont, 4, 0, 321, 203));
    tree_ = new QTreeWidget(this);
    tree_->setObjectName("tree1001");
    tree_->setHeaderHidden(true);  // hidden, but a screen reader still reads its label
    tree_->setColumnCount(1);
    tree_->setRootIsDecorated(true);
    tree_->setExpandsOnDoubleClick(false);
    tree_->setGeometry(DialogRect(dialogFont, 11, 12, 206, 182));
    QFont treeFont;
    QStringList families;
    // TreeFontFamilies ends with a null entry. Qt uses the first family in the list that it finds.
    for (const char* const* f = TreeFontFamilies(); *f != nullptr; ++f)
        families << QString::fromUtf8(*f);
    treeFont.setFamilies(families);
    treeFont.setPointSize(10);
    tree_->setFont(treeFont);
    // Clearing the tree also emits this signal; OnSelectChanged ignores it while rebuilding_ is
    // set.
    connect(tree_, &QTreeWidget::currentItemChanged, this, [this] { OnSelectChanged(); });
    connect(tree_, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* i) { OnDoubleClick(i); });
    // Six buttons 24 units apart. A click goes to OnCommand with the button's id, and buttons_
    // maps the same id for Button, SetButtonText and EnableButton. autoDefault is off, so Enter
    // presses none of them.
    const int ids[] = {1002, 1003, 1004, 1005, 1007, 1};
    const int ys[] = {11, 35, 59, 83, 107, 131};
    for (int i = 0; i < 6; ++i) {
        auto* b = new QPushButton(this);
        b->setObjectName(QStringLiteral("button%1").arg(ids[i]));
        b->setAutoDefault(false);
        b->setGeometry(DialogRect(dialogFont, 226, ys[i], 89, 18));
        const int id = ids[i];
        connect(b, &QPushButton::clicked, this, [this, id] { OnCommand(id); });
        buttons_[id] = b;
    }
    logo_ = new QLabel(this);
    logo_->setPixmap(Logo());
    // The label starts at a position in dialog units but has the logo's fixed pixel size.
    logo_->setGeometry(QRect(DialogRect(dialogFont, 228, 154, 0, 0).topLeft(), QSize(130, 59)));

    // The menu's texts start empty. ChangeMutileLang sets them, and each aboutToShow sets them
    // again, so they are current whenever the menu opens.
    menu_ = new QMenu(this);
    openAction_ = menu_->addAction(QString());
    connect(openAction_, &QAction::triggered, this, [this] { OnCommand(ID_TRAY_OPEN); });
    menu_->addSeparator();
    langMenu_ = menu_->addMenu(QString());
    const struct {
        const char* text;
        int id;
    } langs[] = {{kMenuSimplified, ID_LANG_SIMPLIFIED},
                 {kMenuTraditional, ID_LANG_TRADITIONAL},
                 {kMenuEnglish, ID_LANG_ENGLISH}};
    for (const auto& l : langs) {
        QAction* a = langMenu_->addAction(QString::fromUtf8(l.text));
        const int id = l.id;
        connect(a, &QAction::triggered, this, [this, id] { OnCommand(id); });
    }
    menu_->addSeparator();
    exitAction_ = menu_->addAction(QString());
    connect(exitAction_, &QAction::triggered, this, [this] { OnCommand(ID_TRAY_EXIT); });
    menu_->setDefaultAction(openAction_);
    ChooseWithSpace(menu_);
    ChooseWithSpace(langMenu_);
    connect(menu_, &QMenu::aboutToShow, this, [this] {
        openAction_->setText(T(212));
        langMenu_->setTitle(T(213));
        exitAction_->setText(T(218));
    });
}

// Returns null for an id without a button; every caller checks.
QPushButton* CMainDlg::Button(int id) const {
    auto it = buttons_.find(id);
    return it != buttons_.end() ? it->second : nullptr;
}

// Without a tray the window carries the tray menu's language choice and
// Exit itself, in a menu bar above its controls ("Open" has no use there).
void CMainDlg::AddWindowMenu() {
    // Does nothing when the bar already exists, so CheckTray can call it on every loss of the
    // tray.
    if (menuBar_ != nullptr) return;
    menuBar_ = new QMenuBar(this);
    menuBar_->setObjectName("windowMenu");
    // A non-native bar stays inside the window, where LayOutWindowMenu can measure it and move the
    // controls.
    menuBar_->setNativeMenuBar(false);
    windowLangMenu_ = menuBar_->addMenu(QString());
    // The bar shares the tray menu's QAction objects, so a language picked here runs the same
    // OnCommand.
    for (QAction* a : langMenu_->actions()) windowLangMenu_->addAction(a);
    ChooseWithSpace(windowLangMenu_);
    windowExitAction_ = menuBar_->addAction(QString());
    connect(windowExitAction_, &QAction::triggered, this, [this] { OnCommand(ID_TRAY_EXIT); });
    RetextWindowMenu();
    menuBar_->show();
}

// The titles first, then the height: a bar measured without them is a few
// pixels high and hides its items under the controls.
void CMainDlg::RetextWindowMenu() {
    if (menuBar_ == nullptr) return;
    windowLangMenu_->setTitle(QString::fromStdString(ButtonText(213)));
    windowExitAction_->setText(QString::fromStdString(ButtonText(218)));
    LayOutWindowMenu();
}

// The bar as high as its items (in the current language), the controls
// below it by that height.
void CMainDlg::LayOutWindowMenu() {
    // The bar's height is the largest of heightForWidth, sizeHint and each action's geometry.
    // delta is measured against the height already applied, which starts at menuHeight_. With a 22
    // px bar the first time, every control moves down 22 px and the window grows by 22. A later
    // language needing 24 px moves them 2 px more. Top-level children such as dialogs are left
    // alone.
    const int width = size().width();
    menuBar_->ensurePolished();
    int h = menuBar_->heightForWidth(width);
    h = std::max(h, menuBar_->sizeHint().height());
    for (QAction* a : menuBar_->actions()) h = std::max(h, menuBar_->actionGeometry(a).height());
    const int delta = h - menuHeight_;
    if (delta != 0) {
        for (QWidget* w : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (w != menuBar_ && !w->isWindow()) w->move(w->x(), w->y() + delta);
        setFixedSize(width, size().height() + delta);
        menuHeight_ = h;
    }
    menuBar_->setGeometry(0, 0, width, h);
}

void CMainDlg::Start(bool showWindow) {
    // The texts are set first, so the tray tooltip and the window title exist before anything is
    // shown.
    ChangeMutileLang();
    // The device watch exists before the start-up read, so no token that
    // arrives meanwhile goes unseen.
    std::shared_ptr<kv::plat::dev::DeviceWatch> watch;
    if (watchDevices_) watch = kv::plat::dev::CreateDeviceWatch();
    // The shared_ptr is captured by the watch thread's lambda, so the watch lives as long as that
    // thread.
    Spawn([this] { StartupThreadProc(); });
    if (tray_ && tray_->Available()) {
        // trayShown_ is true only when Install reports a tray that is still available after
        // showing.
        trayShown_ = tray_->Install(menu_, T(202), [this] { ShowFromTray(); });
        LogWrite(3, "ret[%d] error[%#x]", trayShown_ ? 1 : 0, 0u);
    }
    if (trayShown_) {
        // A tray can end while the tool runs (its panel killed or
        // restarted): looked at every second, and at every second start.
        trayWatch_ = new QTimer(this);
        trayWatch_->setInterval(1000);
        connect(trayWatch_, &QTimer::timeout, this, [this] { CheckTray(); });
        trayWatch_->start();
    }
    if (!trayShown_) {
        // Reached by starting the tool again or through its notices.
        LogWrite(1, "no notification area: the window stays reachable");
        AddWindowMenu();
        if (showWindow) ShowWindow();
    }
    if (watchDevices_) watch_ = std::thread([this, watch] { WatchThreadProc(watch.get()); });
}

// Used with the exit codes 2, 2000, 32786 and 0 from OnCommand. The tray is removed before the
// event loop ends.
void CMainDlg::Quit(int code) {
    hide();
    if (tray_) tray_->Remove();
    trayShown_ = false;
    QCoreApplication::exit(code);
}

// Closing never destroys the window; only Quit ends the tool.
void CMainDlg::closeEvent(QCloseEvent* e) {
    // Hidden, tray or not: without a tray a second start or a notice
    // brings it back, and its menu's Exit ends the tool.
    e->ignore();
    hide();
}

// Alt+F4 closes the window, as the window manager's binding does. The key
// reaches the window itself where the manager did not take it: one without
// that binding, or one that let the key through to a window it had only
// just shown and focused (seen on a loaded machine).
void CMainDlg::keyPressEvent(QKeyEvent* e) {
    // Any modifier other than Alt (the keypad flag ignored) lets the key go on to QDialog.
    if (e->key() == Qt::Key_F4 && (e->modifiers() & ~Qt::KeypadModifier) == Qt::AltModifier) {
        e->accept();
        close();
        return;
    }
    QDialog::keyPressEvent(e);
}

// Two moves. A shown tray that became unavailable is removed and replaced by the window menu. A
// tray that was lost is installed again once available. trayLost_ keeps a tray that never
// installed at start from being retried here. The window menu added meanwhile stays after the tray
// returns.
void CMainDlg::CheckTray() {
    if (!tray_) return;
    if (trayShown_ && !tray_->Available()) {
        // Served as without a tray from now on: a second start or a notice
        // shows the window, whose own menu holds the language and Exit.
        LogWrite(1, "notification area gone: the window stays reachable");
        tray_->Remove();
        trayShown_ = false;
        trayLost_ = true;
        AddWindowMenu();
    } else if (!trayShown_ && trayLost_ && tray_->Available()) {
        trayShown_ = tray_->Install(menu_, T(202), [this] { ShowFromTray(); });
        if (trayShown_) {
            trayLost_ = false;
            LogWrite(3, "notification area back: the icon is shown again");
        }
    }
}

void CMainDlg::OnSecondStart() {
    // The tray may have gone since it was last looked at.
    CheckTray();
    // With a tray the window stays where the user left it (the icon opens it).
    if (trayShown_) {
        LogWrite(3, "second start: the tray icon holds the window");
        return;
    }
    LogWrite(3, "second start: window shown");
    ShowWindow();
}

void CMainDlg::ShowWindow() {
    // A minimized window needs showNormal to be restored; raise and activateWindow bring it in
    // front and give it focus.
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

// Empty, so Escape or any reject call never ends the main window's dialog.
void CMainDlg::reject() {}

bool CMainDlg::eventFilter(QObject* watched, QEvent* event) {
    return QDialog::eventFilter(watched, event);
}

// ---- commands ----

void CMainDlg::OnCommand(int id) {
    // Button 1005 and refresh are ignored while the default-PIN prompt is open; 1002 to 1004 are
    // not checked here.
    switch (id) {
        case IDOK_SETUP:
            OnOpenOrCloseDebugLog();
            break;
        case IDCANCEL_QUIT:
            Quit(2);
            break;
        case 1002:
        case 1003:
        case 1004:
            OnNodeButton(id);
            break;
        case 1005:
            if (!promptOpen_) OnNodeButton(id);
            break;
        case IDC_REFRESH:
            if (promptOpen_) break;
            // A user refresh clears afterImport_. The refresh after an import sets it, which makes
            // OnShowDefPINDlg skip its prompt.
            afterImport_ = false;
            StartRefresh();
            break;
        case ID_CERT_IMPORTED:
            afterImport_ = true;
            StartRefresh();
            break;
        case ID_CLIENT_QUIT:
            Quit(2000);
            break;
        case ID_TRAY_OPEN:
            showNormal();
            raise();
            activateWindow();
            break;
        case ID_LANG_SIMPLIFIED:
            SetLanguage(kLangSimplified);
            break;
        case ID_LANG_TRADITIONAL:
            SetLanguage(kLangTraditional);
            break;
        case ID_LANG_ENGLISH:
            SetLanguage(kLangEnglish);
            break;
        case ID_TRAY_EXIT:
            Quit(32786);
            break;
        case ID_APP_ABOUT:
            OnAbout();
            break;
        case 0x501: {
            // The devices and node keys are freed under the lock before the loop ends with code 0.
            GuiLock g(lock_);
            devices_.DelAllDev();
            InvalidateNodes();
            Quit(0);
            break;
        }
        default:
            break;
    }
}

void CMainDlg::SetLanguage(int choice) {
    SetCurrentLanguage(choice);
    ChangeMutileLang();
}

void CMainDlg::ChangeMutileLang() {
    // Qt's own texts (the file dialog, the edits' menu) follow the language.
    if (!kv::ui::UseQtTranslation(EffectiveLanguageId()))
        LogWrite(1, "Qt's translation for language %u not found", EffectiveLanguageId());
    setWindowTitle(T(202));
    if (trayShown_) tray_->SetToolTip(T(202));
    // Each button keeps what it offers, now in the new language (the first
    // time: the default texts).
    for (int id = 1002; id <= 1005; ++id) {
        auto it = buttonTexts_.find(id);
        SetButtonText(id, it != buttonTexts_.end() ? it->second : 203 + (id - 1002));
    }
    SetButtonText(IDC_REFRESH, 207);
    SetButtonText(IDOK_SETUP, 283);
    group_->setTitle(T(209));
    // What a screen reader calls the tree (the group's caption, which frames
    // it), also as its one column's header in place of Qt's "1".
    tree_->setAccessibleName(T(209));
    tree_->setHeaderLabel(T(209));
    openAction_->setText(T(212));
    langMenu_->setTitle(T(213));
    exitAction_->setText(T(218));
    RetextWindowMenu();
    // Every open dialog re-reads its texts. The tree is rebuilt last, so the node texts follow
    // too.
    for (ToolDialog* d : dialogs_) d->ChangeMutileLang();
    RebuildTree();
}

void CMainDlg::OnOpenOrCloseDebugLog() {
    // Only one settings dialog at a time, and none while the default-PIN prompt is open. RunDialog
    // deletes it, so the pointer is cleared right after.
    if (promptOpen_ || setDlg_ != nullptr) return;
    auto* d = new SetDlg(this, [this](int id) { ShowMessage(nullptr, id, 0, 0); });
    setDlg_ = d;
    RunDialog(d);
    setDlg_ = nullptr;
}

void CMainDlg::OnAbout() {
    if (promptOpen_ || aboutDlg_ != nullptr) return;
    auto* d = new AboutDlg(this);
    aboutDlg_ = d;
    RunDialog(d);
    aboutDlg_ = nullptr;
}

// Takes ownership of dlg. While exec runs, the dialog is in dialogs_, so EndDialogsFor and
// ChangeMutileLang can reach it. Returns exec's result after deleting the dialog.
int CMainDlg::RunDialog(ToolDialog* dlg) {
    dialogs_.push_back(dlg);
    const int r = dlg->exec();
    std::erase(dialogs_, dlg);
    delete dlg;
    return r;
}

void CMainDlg::EndDialogsFor(const std::string& serial) {
    // A certificate file dialog is cancelled; the import then ends quietly.
    if (certFileDlg_ != nullptr) certFileDlg_->reject();
    // The loops run over copies, so a dialog leaving dialogs_ meanwhile does not disturb the
    // iteration.
    for (ToolDialog* d : std::vector<ToolDialog*>(dialogs_)) d->RemoveDlg(serial);
    // Then every open dialog ends, whatever token it belongs to.
    for (ToolDialog* d : std::vector<ToolDialog*>(dialogs_)) d->reject();
}

// ---- tree ----

void CMainDlg::Clear() {
    // The flag keeps the selection signals emitted by clear() from reaching OnSelectChanged.
    rebuilding_ = true;
    tree_->clear();
    nodes_.clear();
    rebuilding_ = false;
}

// TreeItem is an opaque handle holding the QTreeWidgetItem pointer; a null parent makes a
// top-level item. Keys only grow and are never reused, so an item left from an earlier tree never
// matches a newer entry. An item without a node stores key 0. Role + 1 keeps the image index,
// which the selection handlers read back.
TreeItem CMainDlg::Insert(TreeItem parent, const std::string& text, int image, CItemObj* node) {
    auto* p = reinterpret_cast<QTreeWidgetItem*>(parent);
    auto* item = p != nullptr ? new QTreeWidgetItem(p) : new QTreeWidgetItem(tree_);
    item->setText(0, QString::fromStdString(text));
    item->setIcon(0, TreeImage(image));
    std::uint64_t key = 0;
    if (node != nullptr) {
        key = nextKey_++;
        nodes_[key] = node;
    }
    item->setData(0, Qt::UserRole, QVariant::fromValue<qulonglong>(key));
    item->setData(0, Qt::UserRole + 1, image);
    return reinterpret_cast<TreeItem>(item);
}

void CMainDlg::Expand(TreeItem item) {
    reinterpret_cast<QTreeWidgetItem*>(item)->setExpanded(true);
}

void CMainDlg::Select(TreeItem item) {
    tree_->setCurrentItem(reinterpret_cast<QTreeWidgetItem*>(item));
    tree_->setFocus();
}

// Existing items stay on screen but resolve to null until the next build; workers can do this
// without touching the widget.
void CMainDlg::InvalidateNodes() { nodes_.clear(); }

// Callers hold lock_, because workers clear nodes_ under it.
CItemObj* CMainDlg::Resolve(QTreeWidgetItem* item) {
    if (item == nullptr) return nullptr;
    auto it = nodes_.find(item->data(0, Qt::UserRole).toULongLong());
    return it != nodes_.end() ? it->second : nullptr;
}

// A pointer check, used after a dialog or a lock gap during which the token may have been removed.
bool CMainDlg::IsListedDev(CDevObject* dev) {
    for (std::size_t i = 0; i < devices_.Count(); ++i)
        if (devices_.At(i) == dev) return true;
    return false;
}

bool CMainDlg::IsListedApp(CApplicationObj* app) {
    for (std::size_t i = 0; i < devices_.Count(); ++i) {
        CDevObject* d = devices_.At(i);
        for (std::size_t j = 0; j < kMaxNodes; ++j)
            if (d->App(j) == app) return true;
    }
    return false;
}

CItemObj* CMainDlg::NodeOf(QTreeWidgetItem* item) {
    GuiLock g(lock_);
    return Resolve(item);
}

std::size_t CMainDlg::DeviceCount() {
    GuiLock g(lock_);
    return devices_.Count();
}

// With no token left, the opened page no longer counts as shown, and the node panel is told that
// nothing is selected.
void CMainDlg::RebuildTree() {
    GuiLock g(lock_);
    devices_.BuildTree(*this);
    if (devices_.Count() == 0) {
        shownUrl_.clear();  // the page no longer counts as shown
        // Qualified to call the namespace function rather than this member.
        kv::tool::OnSelectChanged(nullptr, 0, *this, *this);
    }
}

void CMainDlg::UpdateTreeUI() {
    // Workers call this while holding lock_; off the GUI thread the rebuild is queued rather than
    // run.
    if (OnGuiThread())
        RebuildTree();
    else
        Post([this] { RebuildTree(); });
}

void CMainDlg::OnSelectChanged() {
    if (rebuilding_) return;
    GuiLock g(lock_);
    QTreeWidgetItem* item = tree_->currentItem();
    CItemObj* node = Resolve(item);
    // Image 0 when nothing is selected.
    const int image = item != nullptr ? item->data(0, Qt::UserRole + 1).toInt() : 0;
    kv::tool::OnSelectChanged(node, image, *this, *this);
}

void CMainDlg::OnDoubleClick(QTreeWidgetItem* item) {
    GuiLock g(lock_);
    CItemObj* node = Resolve(item);
    const int image = item != nullptr ? item->data(0, Qt::UserRole + 1).toInt() : 0;
    // The second argument is true for any item that is not top-level.
    kv::tool::OnDBLclk(node, item != nullptr && item->parent() != nullptr, image);
}

void CMainDlg::OnNodeButton(int id) {
    GuiLock g(lock_);
    CItemObj* node = Resolve(tree_->currentItem());
    if (node == nullptr) {
        // With no node selected, only button 1005 does anything: it shows the version dialog
        // without a token.
        if (id == 1005) ShowVersion(nullptr);
        return;
    }
    // A token re-reads its applications first: the keys of its subtree
    // stop resolving until the tree is built again.
    const bool device = node->GetType() == kKindDevice;
    if (device) InvalidateNodes();
    node->ButtonClick(id);
    // If ButtonClick already rebuilt the tree, nodes_ is filled again and no second rebuild
    // happens.
    if (device && nodes_.empty()) RebuildTree();
}

void CMainDlg::SetButtonText(int buttonId, int stringId) {
    if (QPushButton* b = Button(buttonId)) {
        // Recorded even when the button text is set again later, so a language change re-reads the
        // same string.
        buttonTexts_[buttonId] = stringId;
        b->setText(QString::fromStdString(ButtonText(stringId)));
    }
}

void CMainDlg::EnableButton(int buttonId, bool enabled) {
    if (QPushButton* b = Button(buttonId)) b->setEnabled(enabled);
}

// ---- dialogs the nodes run ----

void CMainDlg::SetResultFlag(ResultFlag f) {
    // Set by the PIN dialogs during exec. Each caller clears its flag before the dialog and again
    // once the flag is consumed.
    switch (f) {
        case kFlagPinVerified:
            pinVerified_ = true;
            break;
        case kFlagAuthenticated:
            authenticated_ = true;
            break;
        case kFlagPinChanged:
            pinChanged_ = true;
            break;
    }
}

int CMainDlg::VerifyPIN(CApplicationObj* app) {
    // Returns 1 only when the dialog ends with kEndDone and set the flag. An application with no
    // retries left gets a message and a balloon instead of a dialog.
    if (promptOpen_ || app == nullptr) return 0;
    GuiLock g(lock_);
    if (app->Retries() == 0) {
        ShowMessage(nullptr, 239, 0, 0);
        ShowBalloonNow(239, 0);
        LogWrite(1, "%s end locked...", "CMainDlg::VerifyPIN");
        return 0;
    }
    pinVerified_ = false;
    const int r = RunDialog(new CInputPINDlg(*this, app));
    if (r == kEndDone && pinVerified_) {
        pinVerified_ = false;
        return 1;
    }
    // The listing is checked first because the token may have been removed while the dialog ran.
    if (IsListedApp(app) && app->Retries() == 0) ShowBalloonNow(239, 0);
    return 0;
}

int CMainDlg::AuthDevice(CDevObject* dev) {
    if (promptOpen_ || dev == nullptr) return 0;
    GuiLock g(lock_);
    authenticated_ = false;
    const int r = RunDialog(new CInputPINDlg(*this, dev));
    if (r == kEndDone && authenticated_) {
        authenticated_ = false;
        ShowBalloonNow(270, 0);
        return 1;
    }
    // A cancelled dialog shows no balloon.
    if (r != kEndCancel) ShowBalloonNow(271, 0);
    return 0;
}

int CMainDlg::ModifyPIN(CApplicationObj* app) {
    if (promptOpen_ || app == nullptr) return 0;
    GuiLock g(lock_);
    if (app->Retries() == 0) {
        ShowMessage(nullptr, 239, 0, 0);
        ShowBalloonNow(239, 0);
        LogWrite(1, "%s end locked...", "CMainDlg::ModifyPIN");
        return 0;
    }
    pinChanged_ = false;
    // While the cover runs, messages open on top of it and the default-PIN prompt stays closed.
    // The function always returns 0.
    coverOpen_ = true;
    const int r = RunDialog(new CClockFullScreen(*this, app, hookFolder_));
    coverOpen_ = false;
    if (r == kEndDone && pinChanged_) {
        pinChanged_ = false;
        ShowBalloonNow(238, 0);
    } else if (IsListedApp(app) && app->Retries() == 0) {
        ShowBalloonNow(239, 0);
    }
    return 0;
}

int CMainDlg::ModifyDevLabel(CDevObject* dev) {
    if (promptOpen_ || dev == nullptr) return 0;
    GuiLock g(lock_);
    // Not run through RunDialog, because the entered label must be read before the dialog is
    // deleted.
    auto* d = new CModifyDevLabel(*this, dev);
    dialogs_.push_back(d);
    const int r = d->exec();
    std::erase(dialogs_, d);
    const std::string entered = d->Entered();
    delete d;
    if (r == QDialog::Accepted) {
        ShowBalloonNow(230, 0);
        // The current item is renamed in place instead of rebuilding the tree.
        if (QTreeWidgetItem* item = tree_->currentItem())
            item->setText(0, QString::fromStdString(entered));
    }
    return 0;
}

void CMainDlg::AppendExpiryText(const std::string& line) {
    // The reader holds the device-list lock.
    if (expiryText_.size() + line.size() > kExpiryTextMax) return;
    expiryText_ += line;
}

void CMainDlg::ViewCertificate(const std::uint8_t* der, std::size_t len) {
    // No viewer while the default-PIN prompt is open. The bytes are copied, so the dialog owns
    // them.
    if (defPinDlg_ != nullptr || der == nullptr) return;
    RunDialog(new CertViewDlg(this, std::vector<std::uint8_t>(der, der + len)));
}

bool CMainDlg::ChooseCertFile(std::string* path) {
    if (path == nullptr || certFileDlg_ != nullptr) return false;
    auto* d = new QFileDialog(this);
    // The non-native dialog is a real QDialog, which PlaceOnOwner can position and EndDialogsFor
    // can reject through certFileDlg_.
    d->setOption(QFileDialog::DontUseNativeDialog, true);
    d->setFileMode(QFileDialog::ExistingFile);
    d->setAcceptMode(QFileDialog::AcceptOpen);
    d->setNameFilters(
        {QStringLiteral("Cert Files(*.cer *.crt *.der)"), QStringLiteral("All Files (*)")});
    d->setObjectName("certFileDialog");
    // Where the eye is, as every dialog of the tool: centred on the window
    // the user is looking at, wholly on the screen once framed.
    QWidget* owner = QApplication::activeModalWidget();
    if (owner == nullptr || !owner->isVisible()) owner = this;
    d->ensurePolished();
    // Sized before placing, so the centring uses its real size.
    d->resize(d->sizeHint());
    PlaceOnOwner(d, owner);
    certFileDlg_ = d;
    const int r = d->exec();
    certFileDlg_ = nullptr;
    const QStringList files = d->selectedFiles();
    delete d;
    // Cancel or no selection leaves *path untouched and returns false.
    if (r != QDialog::Accepted || files.isEmpty()) return false;
    *path = files.front().toStdString();
    return true;
}

void CMainDlg::CertImported() { OnCommand(ID_CERT_IMPORTED); }

int CMainDlg::ShowMessage(CItemObj* node, int stringId, std::intptr_t arg, int style) {
    // From another thread, the call runs on the GUI thread while the caller blocks, so the
    // captured locals outlive it. r stays 2 if the call never runs.
    if (!OnGuiThread()) {
        int r = 2;
        QMetaObject::invokeMethod(
            this, [&] { r = ShowMessage(node, stringId, arg, style); },
            Qt::BlockingQueuedConnection);
        return r;
    }
    MessageDlg::Subject subject;
    // The node's device is read under the lock, since workers may be rebuilding the list.
    if (node != nullptr) {
        GuiLock g(lock_);
        CDevObject* dev = nullptr;
        if (node->GetType() == kKindApplication) {
            auto* app = static_cast<CApplicationObj*>(node);
            dev = app->Device();
            subject.appName = app->Name();
        } else if (node->GetType() == kKindDevice) {
            dev = static_cast<CDevObject*>(node);
        }
        if (dev != nullptr) {
            subject.devName = dev->Name();
            subject.serial = dev->SerialNumber();
        }
    }
    // Its owner is the dialog the user is looking at (a PIN prompt, the PIN
    // change), else this window: it opens centred there.
    QWidget* owner = QApplication::activeModalWidget();
    if (owner == nullptr || !owner->isVisible()) owner = this;
    auto* d = new MessageDlg(owner, subject, stringId, arg, style);
    // Over the PIN change's cover, which stays on top of other windows.
    if (coverOpen_) d->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    const int r = RunDialog(d);
    // Every result other than 1 (Cancel, a rejected dialog) becomes 2.
    return r == 1 ? 1 : 2;
}

void CMainDlg::ShowVersion(CDevObject* dev) {
    std::string name, serial, cos;
    if (dev != nullptr) {
        GuiLock g(lock_);
        // One zeroed buffer serves both reads. Each value is copied only when its call returns 0;
        // otherwise it stays empty.
        char buf[64] = {};
        name = dev->Name();
        if (dev->GetSerialNumber(buf, sizeof buf) == 0) serial = buf;
        if (dev->GetCosVersion(buf, sizeof buf) == 0) cos = buf;
    }
    RunDialog(new VersionDlg(this, name, serial, cos));
}

void CMainDlg::OnShowDefPINDlg(CApplicationObj* app) {
    // Skipped while another prompt is open, after an import, or while the cover is up. The names
    // are copied under the lock, because the application may go away while the message is open.
    if (promptOpen_ || afterImport_ || coverOpen_) return;
    MessageDlg::Subject subject;
    {
        GuiLock g(lock_);
        if (!IsListedApp(app)) return;
        subject.devName = app->Device()->Name();
        subject.serial = app->Device()->SerialNumber();
        subject.appName = app->Name();
    }
    // promptOpen_ blocks the other commands. defPinDlg_ and defPinApp_ let ApplicationGone end
    // this prompt. Style 4 offers OK and Cancel, and only OK (1) goes on.
    promptOpen_ = true;
    auto* d = new MessageDlg(this, subject, 228, 0, 4);
    defPinDlg_ = d;
    defPinApp_ = app;
    const int r = RunDialog(d);
    defPinDlg_ = nullptr;
    defPinApp_ = nullptr;
    promptOpen_ = false;
    if (r != 1) return;
    GuiLock g(lock_);
    // Checked again because the token may have left during the prompt; ModifyPIN's own promptOpen_
    // check now passes.
    if (IsListedApp(app) && app->Device()->IsPresent() == 1) ModifyPIN(app);
}

void CMainDlg::PostDefaultPinPrompt(CApplicationObj* app) {
    Post([this, app] { OnShowDefPINDlg(app); });
}

void CMainDlg::ApplicationGone(CApplicationObj* app, const char*) {
    // Ignored during destruction, when the dialogs are going anyway.
    if (closing_) return;
    auto end = [this, app] {
        if (defPinDlg_ != nullptr && defPinApp_ == app) defPinDlg_->reject();
    };
    if (OnGuiThread())
        end();
    else
        Post(end);
}

std::string CMainDlg::LoadString(int stringId) { return LoadText(stringId); }

// ---- balloons and the web page ----

void CMainDlg::PostBalloon(int stringId, std::intptr_t arg) {
    Post([this, stringId, arg] { ShowBalloonNow(stringId, arg); });
}

void CMainDlg::ShowBalloonNow(int stringId, std::intptr_t arg) {
    std::string text;
    // 254 shows the collected expiry text rather than a table string. It is read under the lock
    // because workers append to it.
    if (stringId == 254) {
        GuiLock g(lock_);
        text = expiryText_;
    } else {
        text = LoadText(stringId);
        // The argument is formatted into the text only when it is non-zero.
        if (arg != 0) text = FormatOne(text, static_cast<std::int64_t>(arg));
    }
    const QString shown = QString::fromStdString(text).left(static_cast<int>(kBalloonMax));
    // The tray's balloon when there is a tray, else a desktop notice when a notifier is set, else
    // nothing.
    if (trayShown_)
        tray_->ShowBalloon(shown);
    else if (notifier_)
        notifier_->Notify(T(202), shown);
}

void CMainDlg::SetNotifier(std::unique_ptr<Notifier> notifier) {
    notifier_ = std::move(notifier);
    // A notice the user activates shows the window (the notices stand in for
    // the tray's balloons only while there is no tray).
    if (notifier_) notifier_->SetOnActivated([this] { Post([this] { OnSecondStart(); }); });
}

void CMainDlg::OnOpenURL() {
    // The zeroed buffer leaves the string terminated even when the setting fills kUrlMax bytes.
    char url[kUrlMax + 2] = {};
    ReadSettingString("strurl", url, sizeof url);
    const std::string address = url;
    // The page counts as shown while this tool opened it and a token stayed listed.
    if (!shownUrl_.empty() && shownUrl_ == address) {
        LogWrite(1, "CheckURL ERR");
        return;
    }
    if (!IsOpenableUrl(address)) {
        LogWrite(1, "%s: address not opened (%zu bytes)", "CMainDlg::OnOpenURL", address.size());
        return;
    }
    const int rc = OpenUrl(address);
    if (rc != 0) {
        LogWrite(1, "%s: opener not started [%d]", "CMainDlg::OnOpenURL", rc);
        return;
    }
    // Recorded only after a successful start, so the next refresh does not open the same page
    // again.
    shownUrl_ = address;
}

// ---- tray ----

void CMainDlg::ShowFromTray() {
    // Without a tray there is no icon geometry to grow from.
    const QRect from = trayShown_ ? tray_->Geometry() : QRect();
    auto finish = [this] { ShowWindow(); };
    if (from.isEmpty() || isVisible()) {
        finish();
        return;
    }
    QRect to = frameGeometry();
    // A window at the origin was never placed, so the animation ends at the centre of the primary
    // screen's work area.
    if (QScreen* s = QGuiApplication::primaryScreen(); s != nullptr && to.topLeft() == QPoint(0, 0))
        to.moveCenter(s->availableGeometry().center());
    // A top-level band grows for 200 ms from the icon's rectangle to the window's. When it
    // finishes, it is deleted and the window is shown. The animation is the band's child, so it
    // goes with it.
    auto* band = new QRubberBand(QRubberBand::Rectangle);
    band->setGeometry(from);
    band->show();
    auto* anim = new QPropertyAnimation(band, "geometry", band);
    anim->setDuration(200);
    anim->setStartValue(from);
    anim->setEndValue(to);
    connect(anim, &QPropertyAnimation::finished, this, [band, finish] {
        band->deleteLater();
        finish();
    });
    anim->start();
}

// ---- workers ----

void CMainDlg::Post(std::function<void()> fn) {
    // Always queued: even on the GUI thread, fn runs later, from the event loop.
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void CMainDlg::Spawn(std::function<void()> body) {
    {
        // Counted before the thread starts, so WaitWorkers never misses a worker that has not
        // begun yet.
        std::lock_guard<std::mutex> g(workersLock_);
        ++workers_;
    }
    std::thread([this, body = std::move(body)] {
        body();
        std::lock_guard<std::mutex> g(workersLock_);
        --workers_;
        workersDone_.notify_all();
    }).detach();
}

void CMainDlg::WaitWorkers() {
    // Waits in 5 ms slices and serves events between them, so workers waiting on Post-ed calls can
    // still finish.
    for (;;) {
        {
            std::unique_lock<std::mutex> g(workersLock_);
            if (workers_ == 0) return;
            workersDone_.wait_for(g, std::chrono::milliseconds(5));
            if (workers_ == 0) return;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

void CMainDlg::StartRefresh() {
    Spawn([this] { RefreshThreadProc(); });
}

void CMainDlg::StartupThreadProc() {
    // Certificates of the provider left in the user's store (an earlier run
    // that ended without removing them) go first; the system's TLS and URL
    // caches have no counterpart here.
    kv::plat::CertStore store;
    RemoveRegisteredCerts(store);
    EnumDevInfoProc(kEnumStartup);
}

void CMainDlg::RefreshThreadProc() {
    // Refreshes run one after another; a second one waits for the first.
    std::lock_guard<std::mutex> serial(refreshMutex_);
    EnumDevInfoProc(kEnumRefresh);
}

void CMainDlg::EnumDevInfoProc(int flags) {
    // The whole enumeration holds lock_; meanwhile the GUI thread spins in GuiLock and keeps
    // serving events.
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (closing_) return;
    Post([this] { EnableButton(IDC_REFRESH, false); });
    devices_.DelAllDev();
    InvalidateNodes();
    expiryText_.clear();
    const std::uint32_t rc = devices_.EnumDev();
    if (rc != 0) LogWrite(1, "DevList_EnumDev ERR[%#x]", rc);
    const std::size_t count = devices_.Count();
    // Only the start-up flag carries 0x10, so only that read posts this balloon, and only when a
    // token was found.
    if ((flags & 0x10) != 0 && count > 0) PostBalloon(219, 0);
    // The expiry lines are collected during EnumDev through AppendExpiryText. String 253 closes
    // them, and balloon 254 shows the whole text.
    if (!expiryText_.empty()) {
        expiryText_ += LoadText(253);
        PostBalloon(254, 0);
    }
    UpdateTreeUI();
    Post([this] {
        SetButtonText(IDOK_SETUP, 283);
        EnableButton(IDC_REFRESH, true);
    });
    // The page opens only when the setting is 1 and at least one token is listed.
    if (ReadSettingInt("openurl") == 1 && count > 0) Post([this] { OnOpenURL(); });
    RecordCacheEntries();
    ++refreshes_;
}

void CMainDlg::DeviceInsertProc(const std::string& path) {
    char name[kTokenNameSize] = {};
    // The path is cut to kTokenNameSize - 1 bytes, and the zeroed buffer keeps it terminated. The
    // serial is taken from the buffer after the probe.
    std::memcpy(name, path.data(),
                path.size() < kTokenNameSize - 1 ? path.size() : kTokenNameSize - 1);
    const std::uint32_t probe = ProbeSkfDevice(list_, name);
    // A non-zero probe result is logged at level 4 and the arrival is ignored.
    if (probe != 0) {
        LogWrite(4, "probe %s [%#x]", path.c_str(), probe);
        return;
    }
    const std::string serial = name;
    LogWrite(3, "Ukey Insert %s", serial.c_str());
    {
        std::lock_guard<std::mutex> r(recordLock_);
        // The path is mapped to the serial, so the removal can find the token even when the PIN
        // cache no longer knows the path.
        record_[path] = serial;
    }
    PostBalloon(219, 0);
    CDevObject* added = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (closing_) return;
        expiryText_.clear();
        // On failure the list is left as it was; on success added points to the new device.
        if (devices_.InsertDev(serial.c_str(), &added) != 0) return;
        InvalidateNodes();
        UpdateTreeUI();
        if (ReadSettingInt("openurl") == 1) Post([this] { OnOpenURL(); });
        RecordCacheEntries();
    }
    {
        // The lock is taken again, so the GUI thread can run in between. IsListedDev checks that
        // no removal freed the device meanwhile.
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (!closing_ && IsListedDev(added)) added->CheckDefaultPIN();
        if (!expiryText_.empty()) {
            expiryText_ += LoadText(253);
            // As much as a balloon shows, cut between characters.
            expiryText_ = QString::fromStdString(expiryText_)
                              .left(static_cast<int>(kBalloonMax))
                              .toStdString();
            PostBalloon(254, 0);
        }
    }
}

void CMainDlg::DeviceRemoveProc(const std::string& serial) {
    PostBalloon(220, 0);
    // The dialogs end before the lock is taken: a prompt may hold it.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    Post([this, serial, done] {
        EndDialogsFor(serial);
        done->set_value();
    });
    while (ended.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        if (closing_) return;
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (closing_) return;
    devices_.DelSpecialDev(serial.c_str());
    // listed_ is refreshed after the deletion, so DeviceRemoveUnlisted compares against the
    // remaining tokens.
    RecordListed();
    InvalidateNodes();
    UpdateTreeUI();
}

void CMainDlg::OnDeviceArrival(const std::string& path) {
    Spawn([this, path] { DeviceInsertProc(path); });
}

void CMainDlg::OnDeviceRemoval(const std::vector<std::string>& paths) {
    // A token removed through several interfaces yields the same serial several times; the set
    // starts only one removal for it.
    std::set<std::string> started;
    bool known = false;
    for (const std::string& path : paths) {
        LogWrite(4, "remove %s begin", path.c_str());
        const std::string serial = CheckIsExistKey(path);
        if (serial.empty()) continue;
        known = true;
        if (!started.insert(serial).second) continue;
        StartRemoval(serial);
    }
    // Neither the PIN cache nor this tool's record knows the interface (a
    // token listed at start while the cache was absent): every listed token
    // that is no longer present goes.
    if (!known) Spawn([this] { DeviceRemoveUnlisted(); });
}

void CMainDlg::StartRemoval(const std::string& serial) {
    LogWrite(3, "Ukey Remove %s", serial.c_str());
    {
        std::lock_guard<std::mutex> r(recordLock_);
        // Every path mapped to this serial leaves the record, and its name leaves listed_, before
        // the worker starts.
        std::erase_if(record_, [&](const auto& e) { return e.second == serial; });
        listed_.erase(serial);
    }
    Spawn([this, serial] { DeviceRemoveProc(serial); });
}

void CMainDlg::DeviceRemoveUnlisted() {
    {
        std::lock_guard<std::mutex> r(recordLock_);
        // Nothing listed means there is nothing to compare.
        if (listed_.empty()) return;
    }
    char names[kMaxTokens][kTokenNameSize] = {};
    std::size_t count = 0;
    // If enumeration fails, no token is removed.
    if (CDevObject::EnumToken(list_, names, &count) != SAR_OK) return;
    std::vector<std::string> gone;
    {
        std::lock_guard<std::mutex> r(recordLock_);
        for (const std::string& name : listed_) {
            bool present = false;
            for (std::size_t i = 0; i < count && !present; ++i)
                present = QString::fromStdString(name).compare(QString::fromUtf8(names[i]),
                                                               Qt::CaseInsensitive) == 0;
            if (!present) gone.push_back(name);
        }
    }
    // StartRemoval takes recordLock_ itself, so it runs after the lock above is released.
    for (const std::string& name : gone) StartRemoval(name);
}

std::string CMainDlg::CheckIsExistKey(const std::string& path) {
    // The cache is asked with the path as device name. On a hit, devName holds a second string
    // after the first terminator, and that string is the serial. For the bytes "ab\0cd\0", first
    // is 2, second starts at offset 3, and "cd" is returned. An empty second string falls back to
    // the record.
    PinCacheRequest req{};
    std::memcpy(req.devName, path.data(),
                path.size() < kDeviceNameSize - 1 ? path.size() : kDeviceNameSize - 1);
    req.appName = "";
    if (LookupPinCache(&req) == 1) {
        const std::size_t first = strnlen(req.devName, kDeviceNameSize);
        if (first + 1 < kDeviceNameSize) {
            const char* second = req.devName + first + 1;
            const std::size_t n = strnlen(second, kDeviceNameSize - first - 1);
            if (n > 0) return std::string(second, n);
        }
    }
    // The service or the provider may have dropped the entry first: this
    // tool's own record still knows the token.
    std::lock_guard<std::mutex> r(recordLock_);
    auto it = record_.find(path);
    return it != record_.end() ? it->second : std::string();
}

// Runs with lock_ held, from the enumeration and the insertion. Each serial is recorded under
// itself, and also under the cache's device name when the cache knows the serial.
void CMainDlg::RecordCacheEntries() {
    RecordListed();
    for (std::size_t i = 0; i < devices_.Count(); ++i) {
        const std::string serial = devices_.At(i)->SerialNumber();
        if (serial.empty()) continue;
        PinCacheRequest req{};
        std::memcpy(req.devName, serial.data(),
                    serial.size() < kDeviceNameSize - 1 ? serial.size() : kDeviceNameSize - 1);
        req.appName = "";
        std::lock_guard<std::mutex> r(recordLock_);
        record_[serial] = serial;
        if (LookupPinCache(&req) == 1)
            record_[std::string(req.devName, strnlen(req.devName, kDeviceNameSize))] = serial;
    }
}

void CMainDlg::RecordListed() {
    std::set<std::string> names;
    // listed_ holds device names, which DeviceRemoveUnlisted compares case-insensitively with the
    // enumerated names.
    for (std::size_t i = 0; i < devices_.Count(); ++i) names.insert(devices_.At(i)->Name());
    std::lock_guard<std::mutex> r(recordLock_);
    listed_ = std::move(names);
}

void CMainDlg::WatchThreadProc(kv::plat::dev::DeviceWatch* watch) {
    // Without a watch, tokens are only seen at start-up and on refresh.
    if (watch == nullptr) {
        LogWrite(1, "RegisterDeviceNotify ERR: no device watch");
        return;
    }
    while (!watchStop_) {
        std::vector<kv::plat::dev::DeviceEvent> events;
        // Waiting at most 200 ms lets the loop see watchStop_ soon after the destructor sets it.
        if (!watch->Wait(200, &events)) continue;
        for (const auto& e : events) {
            if (e.kind == kv::plat::dev::DeviceEvent::Kind::kArrival) {
                // Each interface of an arrival is one announcement.
                for (const std::string& p : e.paths) OnDeviceArrival(p);
            } else {
                // A removal's paths go together, so OnDeviceRemoval can merge the serials they map
                // to.
                OnDeviceRemoval(e.paths);
            }
        }
    }
}

}  // namespace kv::tool::ui
