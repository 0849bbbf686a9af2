// CMainDlg: the tool's main window. It owns the list of present tokens,
// shows them as a tree with the node buttons, keeps the tray icon with its
// menu and balloons, serves the commands of the other deliverables and runs
// the worker threads that read tokens.
//
// Threads: widgets are touched on the GUI thread only. Workers (start-up,
// refresh, arrival, removal) change the device list under the device-list
// lock and post the widget changes to the GUI thread; the GUI thread takes
// the lock by trying while it keeps serving posted events, so a worker that
// waits for the GUI never deadlocks with it. Tree items carry node keys that
// are resolved under the lock; the keys of a list that changed resolve to
// nothing.
#pragma once

#include <QDialog>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tool/core/device_list.h"
#include "tool/core/main_window.h"

class QTreeWidget;
class QTreeWidgetItem;
class QPushButton;
class QGroupBox;
class QLabel;
class QMenu;
class QMenuBar;
class QAction;
class QFileDialog;
class QTimer;

namespace kv::plat::dev {
class DeviceWatch;
}

namespace kv::tool::ui {

class ToolDialog;
class Notifier;

// Window commands.
inline constexpr int IDOK_SETUP = 1;
inline constexpr int IDCANCEL_QUIT = 2;
inline constexpr int IDC_REFRESH = 1007;
inline constexpr int ID_CERT_IMPORTED = 1539;
inline constexpr int ID_CLIENT_QUIT = 2000;
inline constexpr int ID_TRAY_OPEN = 32782;
inline constexpr int ID_LANG_SIMPLIFIED = 32783;
inline constexpr int ID_LANG_TRADITIONAL = 32784;
inline constexpr int ID_LANG_ENGLISH = 32785;
inline constexpr int ID_TRAY_EXIT = 32786;
inline constexpr int ID_APP_ABOUT = 57664;

// The notification-area icon (a fake in tests).
class Tray {
public:
    virtual ~Tray() = default;
    virtual bool Available() = 0;
    // Adds the icon with its menu; onActivate runs on a double click.
    virtual bool Install(QMenu* menu, const QString& tip, std::function<void()> onActivate) = 0;
    virtual void SetToolTip(const QString& tip) = 0;
    // An information balloon without title.
    virtual void ShowBalloon(const QString& text) = 0;
    // Where the icon is on the screen; empty when the tray does not say.
    virtual QRect Geometry() = 0;
    virtual void Remove() = 0;
};

// QSystemTrayIcon.
std::unique_ptr<Tray> CreateSystemTray();

class CMainDlg : public QDialog,
                 public kv::tool::IMainWindow,
                 public kv::tool::ButtonPanel,
                 public kv::tool::TreeSink {
public:
    CMainDlg(const SKFFunctionList* list, std::unique_ptr<Tray> tray, bool watchDevices = true);
    ~CMainDlg() override;

    // Start-up: controls, texts, tray icon, the start-up thread and the
    // device watch. showWindow: a desktop without tray shows the window.
    // Without a tray the window gets a menu of its own (language, Exit).
    void Start(bool showWindow);
    // Another start of the tool while this one runs, or a notice activated:
    // without a tray the window is shown; with one nothing changes.
    void OnSecondStart();
    // Ends the event loop with this code (commands 2, 2000, 32786, 0x501).
    void Quit(int code);

    // WM_COMMAND.
    void OnCommand(int id);
    // A device interface arrived or left (what the device watch reports).
    void OnDeviceArrival(const std::string& path);
    void OnDeviceRemoval(const std::vector<std::string>& paths);
    // Message 0x500.
    void OnOpenURL();

    // IMainWindow.
    int VerifyPIN(CApplicationObj* app) override;
    int AuthDevice(CDevObject* dev) override;
    int ModifyPIN(CApplicationObj* app) override;
    int ModifyDevLabel(CDevObject* dev) override;
    int ShowMessage(CItemObj* node, int stringId, std::intptr_t arg, int style) override;
    void ShowVersion(CDevObject* dev) override;
    void PostDefaultPinPrompt(CApplicationObj* app) override;
    void PostBalloon(int stringId, std::intptr_t arg) override;
    void StartRefresh() override;
    void UpdateTreeUI() override;
    std::string LoadString(int stringId) override;
    void ApplicationGone(CApplicationObj* app, const char* devName) override;
    void AppendExpiryText(const std::string& line) override;
    void ViewCertificate(const std::uint8_t* der, std::size_t len) override;
    bool ChooseCertFile(std::string* path) override;
    void CertImported() override;

    // The result flags the prompts set just before they end with 8.
    enum ResultFlag { kFlagPinVerified, kFlagAuthenticated, kFlagPinChanged };
    void SetResultFlag(ResultFlag f);
    // Runs a dialog modally, registered while it runs (deleted afterwards).
    int RunToolDialog(ToolDialog* dlg) { return RunDialog(dlg); }
    // A balloon now (GUI thread): at the tray icon, or without a tray as a
    // notice of the desktop's notification service (SetNotifier).
    void ShowBalloonNow(int stringId, std::intptr_t arg);
    // Where balloons go while no tray shows the icon (none: they are lost).
    void SetNotifier(std::unique_ptr<Notifier> notifier);
    // The folder of the keyboard-protection library (default: the program's).
    void SetHookFolder(const std::string& folder) { hookFolder_ = folder; }
    // The certificate file dialog while it is open.
    QFileDialog* CertFileDialog() const { return certFileDlg_; }
    bool CoverOpen() const { return coverOpen_; }

    // ButtonPanel.
    void SetButtonText(int buttonId, int stringId) override;
    void EnableButton(int buttonId, bool enabled) override;

    // TreeSink (GUI thread, lock held).
    void Clear() override;
    TreeItem Insert(TreeItem parent, const std::string& text, int image, CItemObj* node) override;
    void Expand(TreeItem item) override;
    void Select(TreeItem item) override;

    // For tests and the screenshot program.
    void OnShowDefaultPinPrompt(CApplicationObj* app) { OnShowDefPINDlg(app); }
    QTreeWidget* Tree() const { return tree_; }
    QPushButton* Button(int id) const;
    QGroupBox* Group() const { return group_; }
    QMenu* TrayMenu() const { return menu_; }
    // The window's own menu (only without a tray; else null).
    QMenuBar* WindowMenu() const { return menuBar_; }
    const std::vector<ToolDialog*>& OpenDialogs() const { return dialogs_; }
    bool PromptOpen() const { return promptOpen_; }
    bool AfterImport() const { return afterImport_; }
    // Blocks (serving events) until no worker runs.
    void WaitWorkers();
    int RefreshCount() const { return refreshes_; }
    std::size_t DeviceCount();
    // The open-URL bookkeeping: the address opened and still counting as shown.
    const std::string& ShownUrl() const { return shownUrl_; }
    // Shows the window from the tray icon (double click).
    void ShowFromTray();
    // The node of a tree item, resolved under the lock (null when its list
    // changed since the tree was built).
    CItemObj* NodeOf(QTreeWidgetItem* item);

protected:
    void closeEvent(QCloseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void reject() override;

private:
    class GuiLock;
    struct Worker;

    void InitCtrl();
    void AddWindowMenu();
    void RetextWindowMenu();
    void LayOutWindowMenu();
    // The tray went away (or came back) since it was last looked at: the
    // tool serves as without a tray (or uses the tray again).
    void CheckTray();
    void ShowWindow();
    void ChangeMutileLang();
    void RebuildTree();
    void OnSelectChanged();
    void OnDoubleClick(QTreeWidgetItem* item);
    void OnNodeButton(int id);
    void OnOpenOrCloseDebugLog();
    void OnAbout();
    void OnShowDefPINDlg(CApplicationObj* app);
    void SetLanguage(int choice);
    // Runs a dialog modally, registered while it runs.
    int RunDialog(ToolDialog* dlg);
    void EndDialogsFor(const std::string& serial);

    // Workers.
    void Spawn(std::function<void()> body);
    void StartupThreadProc();
    void RefreshThreadProc();
    void EnumDevInfoProc(int flags);
    void DeviceInsertProc(const std::string& path);
    void DeviceRemoveProc(const std::string& serial);
    // Drops the token from the record and starts its removal worker.
    void StartRemoval(const std::string& serial);
    // A removal nobody knows: the listed tokens no longer present go.
    void DeviceRemoveUnlisted();
    void WatchThreadProc(kv::plat::dev::DeviceWatch* watch);
    // The token of a removed interface: the PIN cache's entry, else this
    // tool's own record. Empty when unknown.
    std::string CheckIsExistKey(const std::string& path);
    void RecordCacheEntries();                 // lock held
    void RecordListed();                       // lock held
    void InvalidateNodes();                    // lock held
    CItemObj* Resolve(QTreeWidgetItem* item);  // lock held
    bool IsListedApp(CApplicationObj* app);    // lock held
    bool IsListedDev(CDevObject* dev);         // lock held
    void Post(std::function<void()> fn);

    const SKFFunctionList* list_;
    std::unique_ptr<Tray> tray_;
    std::unique_ptr<Notifier> notifier_;
    bool trayShown_ = false;
    bool watchDevices_;

    std::recursive_mutex lock_;  // the device-list lock
    kv::tool::DeviceList devices_;
    std::mutex refreshMutex_;  // "MYMUTEX"
    std::string expiryText_;

    // Node keys of the current tree.
    std::map<std::uint64_t, CItemObj*> nodes_;
    std::uint64_t nextKey_ = 1;
    bool rebuilding_ = false;

    // Own record of the tokens' names: interface path (or cache name) -> serial.
    std::mutex recordLock_;
    std::map<std::string, std::string> record_;
    // The names of the tokens in the device list (for removals of
    // interfaces neither the PIN cache nor the record knows).
    std::set<std::string> listed_;

    // Flags of the GUI thread.
    bool promptOpen_ = false;
    bool afterImport_ = false;
    std::string shownUrl_;
    std::vector<ToolDialog*> dialogs_;
    ToolDialog* setDlg_ = nullptr;
    ToolDialog* defPinDlg_ = nullptr;       // the default-PIN prompt while open
    CApplicationObj* defPinApp_ = nullptr;  // its application (identity only)
    ToolDialog* aboutDlg_ = nullptr;
    std::map<int, int> buttonTexts_;
    bool pinVerified_ = false;
    bool authenticated_ = false;
    bool pinChanged_ = false;
    bool coverOpen_ = false;
    QFileDialog* certFileDlg_ = nullptr;
    std::string hookFolder_;

    // Workers.
    std::mutex workersLock_;
    std::condition_variable workersDone_;
    int workers_ = 0;
    std::atomic<bool> closing_{false};
    std::atomic<int> refreshes_{0};
    std::thread watch_;
    std::atomic<bool> watchStop_{false};

    QTreeWidget* tree_ = nullptr;
    QGroupBox* group_ = nullptr;
    QLabel* logo_ = nullptr;
    std::map<int, QPushButton*> buttons_;
    QMenu* menu_ = nullptr;
    QMenu* langMenu_ = nullptr;
    QAction* openAction_ = nullptr;
    QAction* exitAction_ = nullptr;
    QMenuBar* menuBar_ = nullptr;
    int menuHeight_ = 0;  // what the controls moved down for the menu bar
    QTimer* trayWatch_ = nullptr;
    bool trayLost_ = false;
    QMenu* windowLangMenu_ = nullptr;
    QAction* windowExitAction_ = nullptr;
};

}  // namespace kv::tool::ui
