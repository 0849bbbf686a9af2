// What the token model needs of the main window, kept free of any toolkit:
// the prompts and dialogs the nodes run, the posts and balloons they send,
// the refresh they start and the texts they look up; the button panel that
// SetMDlgButton writes; and the tree sink that tree building writes into.
// The windowed program implements these; tests drive the model with
// scripted ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kv::tool {

class CItemObj;
class CDevObject;
class CApplicationObj;

// Node buttons and commands.
inline constexpr int IDC_CHANGE_PIN = 1002;    // "Change App PIN"
inline constexpr int IDC_NODE_ACTION = 1003;   // label / key-pair check
inline constexpr int IDC_NODE_ACTION2 = 1004;  // initialise / delete / view / import
inline constexpr int IDC_VIEW_VERSION = 1005;  // "View Version Info"

// Message dialog styles.
inline constexpr int kMsgOk = 0;
inline constexpr int kMsgOkCancel = 4;
inline constexpr int kMsgWarning = 48;

// Tree images (index into the tree's image list).
inline constexpr int kImageToken = 0;
inline constexpr int kImageCert = 1;
inline constexpr int kImageApplication = 2;
inline constexpr int kImageContainer = 3;
inline constexpr int kImageFile = 4;
inline constexpr int kImagePublicKey = 5;

// String table identifiers the model loads.
namespace str {
inline constexpr int ChangeAppPin = 203;
inline constexpr int ChangeLabel = 204;
inline constexpr int ViewCert = 205;
inline constexpr int UnformattedDevice = 210;
inline constexpr int NoDevice = 211;
inline constexpr int PinLocked = 239;
inline constexpr int UpdateDeviceInfoFailed = 247;
inline constexpr int VerifyCertKey = 255;
inline constexpr int Initialise = 256;
inline constexpr int DeleteContainer = 257;
inline constexpr int DeleteApplication = 258;
inline constexpr int ContainerDeleted = 263;
inline constexpr int ContainerNotDeleted = 264;
inline constexpr int ApplicationDeleted = 265;
inline constexpr int ApplicationNotDeleted = 266;
inline constexpr int InitSucceeded = 267;
inline constexpr int InitFailed = 268;
inline constexpr int DeleteFile = 275;
inline constexpr int FileDeleted = 277;
inline constexpr int FileNotDeleted = 279;
inline constexpr int ExpiredDays = 250;
inline constexpr int ExpiresInDays = 251;
inline constexpr int ExpiresToday = 252;
inline constexpr int KeyPairMatch = 261;
inline constexpr int KeyPairMismatch = 262;
inline constexpr int ImportCert = 284;
inline constexpr int ImportCertSucceeded = 285;
inline constexpr int ImportCertFailed = 286;
inline constexpr int EncryptionCert = 287;
inline constexpr int SignatureCert = 288;
inline constexpr int EncryptionKey = 289;
inline constexpr int SignatureKey = 290;
inline constexpr int Byte = 291;
}  // namespace str

// The node buttons 1002..1004: a text (string identifier) and a state.
class ButtonPanel {
public:
    virtual ~ButtonPanel() = default;
    virtual void SetButtonText(int buttonId, int stringId) = 0;
    virtual void EnableButton(int buttonId, bool enabled) = 0;
};

// The node buttons of a leaf of the tree: no PIN change, the second action
// on, the first as actionOn says.
inline void SetLeafButtons(ButtonPanel& panel, int actionText, bool actionOn, int action2Text) {
    panel.SetButtonText(IDC_NODE_ACTION, actionText);
    panel.SetButtonText(IDC_NODE_ACTION2, action2Text);
    panel.EnableButton(IDC_CHANGE_PIN, false);
    panel.EnableButton(IDC_NODE_ACTION, actionOn);
    panel.EnableButton(IDC_NODE_ACTION2, true);
}

// The tree control. Items are opaque keys chosen by the sink (0: none).
using TreeItem = std::uintptr_t;

class TreeSink {
public:
    virtual ~TreeSink() = default;
    // Clears every item's node pointer, then deletes all items.
    virtual void Clear() = 0;
    // Appends an item after its siblings (parent 0: a root item) with its
    // text (UTF-8), image (also the selected image) and node (may be null).
    virtual TreeItem Insert(TreeItem parent, const std::string& text, int image,
                            CItemObj* node) = 0;
    virtual void Expand(TreeItem item) = 0;
    // Selects the item and gives the tree the focus; the window then runs
    // its selection rule (OnSelectChanged) as for a user's selection.
    virtual void Select(TreeItem item) = 0;
};

// The main window's operations that the nodes call (CMainDlg).
class IMainWindow {
public:
    virtual ~IMainWindow() = default;

    // The PIN prompt for the application: 1 when the PIN was verified.
    virtual int VerifyPIN(CApplicationObj* app) = 0;
    // The key prompt for the token: 1 when the token was authenticated.
    virtual int AuthDevice(CDevObject* dev) = 0;
    // The PIN change for the application (answers 0).
    virtual int ModifyPIN(CApplicationObj* app) = 0;
    // The label dialog for the token (answers 0).
    virtual int ModifyDevLabel(CDevObject* dev) = 0;
    // The message dialog: 1 for OK, 2 for Cancel or an end by removal.
    virtual int ShowMessage(CItemObj* node, int stringId, std::intptr_t arg, int style) = 0;
    // The version dialog for the token (null: without token).
    virtual void ShowVersion(CDevObject* dev) = 0;
    // Post 0x601: the default-PIN prompt for the application.
    virtual void PostDefaultPinPrompt(CApplicationObj* app) = 0;
    // Post 0x602: a balloon with a string identifier and its argument.
    virtual void PostBalloon(int stringId, std::intptr_t arg) = 0;
    // Starts a refresh thread as IDC_REFRESH does.
    virtual void StartRefresh() = 0;
    // Rebuilds the tree at once on the window thread.
    virtual void UpdateTreeUI() = 0;
    // A text of the string table in the current language (UTF-8).
    virtual std::string LoadString(int stringId) = 0;
    // An application node is going away: a default-PIN prompt attached to
    // it ends (it is given the token's name).
    virtual void ApplicationGone(CApplicationObj* app, const char* devName) {
        (void)app;
        (void)devName;
    }
    // Appends one expiry line to the window's expiry text (the reader holds
    // the device-list lock); an append that would pass 2048 characters is
    // dropped.
    virtual void AppendExpiryText(const std::string& line) { (void)line; }
    // The read-only certificate view (nothing while the default-PIN prompt
    // is open).
    virtual void ViewCertificate(const std::uint8_t* der, std::size_t len) {
        (void)der;
        (void)len;
    }
    // The certificate file dialog: true with the chosen path; false when it
    // was cancelled (also by a token removal).
    virtual bool ChooseCertFile(std::string* path) {
        (void)path;
        return false;
    }
    // A certificate was written into a container (command 1539: a refresh
    // without the default-PIN prompt).
    virtual void CertImported() { StartRefresh(); }
};

// The message after an action the user asked for (a deletion, a key-pair
// check): done (0), or not done (anything but -1, the user's own cancel).
inline void ShowOutcome(IMainWindow& wnd, std::int64_t r, int doneText, int failedText) {
    if (r == 0)
        wnd.ShowMessage(nullptr, doneText, 0, kMsgOk);
    else if (r != -1)
        wnd.ShowMessage(nullptr, failedText, 0, kMsgOk);
}

// The node buttons of a leaf of the tree: the second action runs action2,
// the version button shows the token's versions; 0, a node button's answer.
template <class Action>
int LeafButtonClick(IMainWindow* wnd, int id, CDevObject* dev, Action action2) {
    if (wnd == nullptr) return 0;
    if (id == IDC_NODE_ACTION2)
        action2(*wnd);
    else if (id == IDC_VIEW_VERSION)
        wnd->ShowVersion(dev);
    return 0;
}

}  // namespace kv::tool
