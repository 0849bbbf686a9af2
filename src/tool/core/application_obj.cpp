/*
 * CApplicationObj wraps one opened SKF application of a device: it owns the container and file
 * child nodes, checks and changes the application PIN, and feeds the tree view and button panel.
 * Most library calls start with ReOpen, which closes and reopens the application handle first.
 * EnumContainerAndFile rebuilds both child arrays from the library's name lists. Actions that
 * change the token ask the window for PIN confirmation first and then request a refresh.
 */
#include "tool/core/application_obj.h"

#include <cstring>
#include <vector>

#include "platform/memory.h"
#include "tool/core/client_log.h"
#include "tool/core/contain_obj.h"
#include "tool/core/file_obj.h"
#include "tool/core/name_list.h"

namespace kv::tool {
namespace {

// A longer PIN is truncated to 32 bytes: for a 40-byte PIN only the first 32 bytes are passed on.
constexpr std::size_t kPinMax = 32;  // longest PIN passed on (the library allows 16)

// A terminated copy of a PIN, wiped when it goes.
struct PinCopy {
    // One extra byte that is never written keeps the text zero-terminated; a null PIN leaves it
    // empty.
    char text[kPinMax + 1] = {};
    PinCopy(const char* pin, std::size_t len) {
        if (pin != nullptr) std::memcpy(text, pin, len < kPinMax ? len : kPinMax);
    }
    ~PinCopy() { kv::plat::SecureWipe(text, sizeof text); }
};

}  // namespace

CApplicationObj::CApplicationObj(IMainWindow* wnd, const SKFFunctionList* list, CDevObject* dev,
                                 const char* name, HAPPLICATION handle)
    : wnd_(wnd),
      list_(list),
      dev_(dev),
      name_(name != nullptr ? std::string(name, strnlen(name, kNodeNameMax)) : ""),
      handle_(handle) {}

CApplicationObj::~CApplicationObj() {
    // The window is told before the child nodes are deleted, while this node and its device are
    // still whole.
    if (wnd_ != nullptr && dev_ != nullptr) wnd_->ApplicationGone(this, dev_->Name().c_str());
    DestroyContainers();
    DestroyFiles();
    if (handle_ != nullptr) KV_SKF_CLOSE(list_, SKF_CloseApplication, handle_);
    handle_ = nullptr;
}

void CApplicationObj::DestroyContainers() {
    for (CContainObj*& c : containers_) {
        // Slots are reset to null, and the tree and close code skip null slots.
        delete c;
        c = nullptr;
    }
    containerCount_ = 0;
}

void CApplicationObj::DestroyFiles() {
    for (CFileObj*& f : files_) {
        delete f;
        f = nullptr;
    }
    fileCount_ = 0;
}

std::uint32_t CApplicationObj::ReOpen() {
    if (handle_ != nullptr) {
        // Container handles do not outlive the application handle they were
        // opened through: closed first, opened again where they are used.
        for (CContainObj* c : containers_)
            if (c != nullptr) c->CloseHandle();
        KV_SKF_CLOSE(list_, SKF_CloseApplication, handle_);
        handle_ = nullptr;
    }
    SkfName name(name_);
    HAPPLICATION h = nullptr;
    std::uint32_t rc = KV_SKF_CALL(list_, SKF_OpenApplication, dev_->Handle(), name.get(), &h);
    // On failure handle_ stays null, since the old handle was already closed.
    if (rc != SAR_OK) {
        LogWrite(1, "SKF_OpenApplication %s ERR[%#x]", name_.c_str(), rc);
        return rc;
    }
    handle_ = h;
    return SAR_OK;
}

std::uint32_t CApplicationObj::EnumContainerAndFile() {
    std::uint32_t rc = ReOpen();
    if (rc != SAR_OK) return rc;

    std::vector<std::string> names;
    rc = FetchNameList(
        [this](char* buf, std::uint32_t* size) {
            ULONG n = *size;
            std::uint32_t r = KV_SKF_CALL(list_, SKF_EnumContainer, handle_, buf, &n);
            *size = n;
            return r;
        },
        kNodeNameMax, "Container", names);
    // On failure the old container objects are kept, with the handles ReOpen closed.
    if (rc != SAR_OK) {
        if (rc != SAR_MEMORYERR) LogWrite(1, "SKF_EnumContainer ERR[%#x]", rc);
        return rc;
    }
    DestroyContainers();
    for (std::string& name : names) {
        // At most kMaxNodes containers are kept; the remaining names are logged once and dropped.
        if (containerCount_ >= kMaxNodes) {
            LogWrite(1, "Container Reach Max %d", static_cast<int>(kMaxNodes));
            break;
        }
        HCONTAINER h = nullptr;
        rc = KV_SKF_CALL(list_, SKF_OpenContainer, handle_, SkfName(name).get(), &h);
        // A container that fails to open is skipped and takes no slot.
        if (rc != SAR_OK) {
            LogWrite(1, "SKF_OpenContainer %s ERR[%#x]", name.c_str(), rc);
            continue;
        }
        auto* c = new CContainObj(list_, dev_, this, name.c_str(), h);
        containers_[containerCount_++] = c;
        c->EnumCertInfo();
    }

    rc = FetchNameList(
        [this](char* buf, std::uint32_t* size) {
            ULONG n = *size;
            std::uint32_t r = KV_SKF_CALL(list_, SKF_EnumFiles, handle_, buf, &n);
            *size = n;
            return r;
        },
        kNodeNameMax, "File", names);
    // The containers are already rebuilt at this point, while the old file nodes stay.
    if (rc != SAR_OK) {
        if (rc != SAR_MEMORYERR) LogWrite(1, "SKF_EnumFiles ERR[%#x]", rc);
        return rc;
    }
    DestroyFiles();
    for (std::string& name : names) {
        if (fileCount_ >= kMaxNodes) {
            LogWrite(1, "File Reach Max %d", static_cast<int>(kMaxNodes));
            break;
        }
        files_[fileCount_++] = new CFileObj(list_, dev_, this, name.c_str());
    }
    return SAR_OK;
}

std::uint32_t CApplicationObj::VerifyAppPIN(const char* pin, std::size_t length,
                                            std::uint32_t* retries) {
    std::uint32_t rc = ReOpen();
    if (rc != SAR_OK) return rc;
    PinCopy copy(pin, length);
    ULONG counter = 6;
    rc = KV_SKF_CALL(list_, SKF_VerifyPIN, handle_, 1u, copy.text, &counter);
    // The counter is stored even on failure, so the retries the library reports are kept.
    retries_ = counter;
    if (retries != nullptr) *retries = counter;
    if (rc != SAR_OK)
        LogWrite(1, "SKF_VerifyPIN %s ERR[%#x], Retry Count %d", name_.c_str(), rc,
                 static_cast<int>(counter));
    return rc;
}

std::uint32_t CApplicationObj::ModifyAppPIN(const char* oldPin, std::size_t oldLength,
                                            const char* newPin, std::size_t newLength,
                                            std::uint32_t* retries) {
    std::uint32_t rc = ReOpen();
    if (rc != SAR_OK) return rc;
    PinCopy oldCopy(oldPin, oldLength);
    PinCopy newCopy(newPin, newLength);
    ULONG counter = 6;
    rc = KV_SKF_CALL(list_, SKF_ChangePIN, handle_, 1u, oldCopy.text, newCopy.text, &counter);
    retries_ = counter;
    if (retries != nullptr) *retries = counter;
    if (rc != SAR_OK)
        LogWrite(1, "SKF_ChangePIN %s ERR[%#x], Retry Count %d", name_.c_str(), rc,
                 static_cast<int>(counter));
    return rc;
}

std::uint32_t CApplicationObj::IsDefaultPINFromSKF() {
    std::uint32_t rc = ReOpen();
    if (rc != SAR_OK) return rc;
    ULONG maxRetries = 0, remaining = 0;
    BOOL isDefault = FALSE;
    rc = KV_SKF_CALL(list_, SKF_GetPINInfo, handle_, 1u, &maxRetries, &remaining, &isDefault);
    if (rc != SAR_OK) {
        LogWrite(1, "SKF_GetPINInfo %s ERR[%#x]", name_.c_str(), rc);
        return rc;
    }
    retries_ = remaining;
    // pinChanged_ is true when the library reports the PIN as no longer the default.
    pinChanged_ = isDefault == FALSE;
    return SAR_OK;
}

bool CApplicationObj::AskPin() {
    const int ok = wnd_ != nullptr ? wnd_->VerifyPIN(this) : 0;
    // Only a return value of exactly 1 counts; with no window it is 0 and the action is refused.
    if (ok != 1) {
        LogWrite(1, "VerifyPIN ERR[%#x]", static_cast<unsigned>(ok));
        return false;
    }
    LogWrite(3, "VerifyPIN ok");
    return true;
}

std::int64_t CApplicationObj::DeleteContainer(const char* name) {
    if (!AskPin()) return -1;
    std::string n = name != nullptr ? name : "";
    // Uses the current handle_ as it is, without ReOpen.
    std::uint32_t rc = KV_SKF_CALL(list_, SKF_DeleteContainer, handle_, SkfName(n).get());
    if (rc != SAR_OK) {
        LogWrite(1, "SKF_DeleteContainer %s ERR[%#x]", n.c_str(), rc);
        return rc;
    }
    // wnd_ is non-null here, because AskPin returns false without a window.
    wnd_->StartRefresh();
    return 0;
}

void CApplicationObj::SetMDlgButton(ButtonPanel& panel) {
    // The first action button gets its label but stays disabled; only the PIN change and delete
    // buttons are enabled.
    panel.SetButtonText(IDC_NODE_ACTION, str::ChangeLabel);
    panel.SetButtonText(IDC_NODE_ACTION2, str::DeleteApplication);
    panel.EnableButton(IDC_CHANGE_PIN, true);
    panel.EnableButton(IDC_NODE_ACTION, false);
    panel.EnableButton(IDC_NODE_ACTION2, true);
}

int CApplicationObj::ButtonClick(int id) {
    if (wnd_ == nullptr) return 0;
    if (id == IDC_CHANGE_PIN) {
        wnd_->ModifyPIN(this);
    } else if (id == IDC_NODE_ACTION2) {
        // The name is copied because the deletion can destroy this node, and with it name_.
        const std::string name = name_;  // the node may go with the refresh
        ShowOutcome(*wnd_, dev_->DeleteApplication(name.c_str()), str::ApplicationDeleted,
                    str::ApplicationNotDeleted);
    } else if (id == IDC_VIEW_VERSION) {
        wnd_->ShowVersion(dev_);
    }
    return 0;
}

void CApplicationObj::UpdateUIApp(TreeSink& sink, TreeItem parent) {
    // The application item goes in first so that containers and files can be inserted under it.
    TreeItem item =
        sink.Insert(parent, ShowableText(name_.data(), name_.size()), kImageApplication, this);
    for (CContainObj* c : containers_)
        if (c != nullptr) c->UpdateUI(sink, item);
    for (CFileObj* f : files_)
        if (f != nullptr) sink.Insert(item, f->ItemText(), kImageFile, f);
}

}  // namespace kv::tool
