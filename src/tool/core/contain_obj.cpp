#include "tool/core/contain_obj.h"

#include <cstring>
#include <vector>

#include "tool/core/client_log.h"
#include "tool/core/name_list.h"

namespace kv::tool {

CContainObj::CContainObj(const SKFFunctionList* list, CDevObject* dev, CApplicationObj* app, const char* name,
                         HCONTAINER handle)
    : list_(list), dev_(dev), app_(app), name_(name != nullptr ? std::string(name, strnlen(name, kNodeNameMax)) : ""),
      handle_(handle) {}

CContainObj::~CContainObj() { CloseHandle(); }

void CContainObj::CloseHandle() {
    if (handle_ != nullptr) KV_SKF_CLOSE(list_, SKF_CloseContainer, handle_);
    handle_ = nullptr;
}

void CContainObj::EnumCertInfo() {
    ULONG type = 0;
    if (KV_SKF_CALL(list_, SKF_GetContainerType, handle_, &type) != SAR_OK) type = 0;
    type_ = type;
}

std::int64_t CContainObj::VerifyAndReopen() {
    IMainWindow* wnd = app_->Window();
    int ok = wnd != nullptr ? wnd->VerifyPIN(app_) : 0;
    if (ok != 1) {
        LogWrite(1, "VerifyPIN ERR[%#x]", static_cast<unsigned>(ok));
        return -1;
    }
    LogWrite(3, "VerifyPIN ok");
    // The handle was closed when the application was opened again for the
    // PIN; it is opened anew under the application's current handle.
    CloseHandle();
    HCONTAINER h = nullptr;
    std::uint32_t rc = KV_SKF_CALL(list_, SKF_OpenContainer, app_->Handle(), SkfName(name_).get(), &h);
    if (rc != SAR_OK) {
        LogWrite(1, "SKF_OpenContainer %s ERR[%#x]", name_.c_str(), rc);
        return rc;
    }
    handle_ = h;
    return 0;
}

void CContainObj::SetMDlgButton(ButtonPanel& panel) {
    panel.SetButtonText(IDC_NODE_ACTION, str::ChangeLabel);
    panel.SetButtonText(IDC_NODE_ACTION2, str::DeleteContainer);
    panel.EnableButton(IDC_CHANGE_PIN, false);
    panel.EnableButton(IDC_NODE_ACTION, false);
    panel.EnableButton(IDC_NODE_ACTION2, true);
}

int CContainObj::ButtonClick(int id) {
    IMainWindow* wnd = app_->Window();
    if (wnd == nullptr) return 0;
    if (id == IDC_NODE_ACTION2) {
        const std::string name = name_;   // the node may go with the refresh
        std::int64_t r = app_->DeleteContainer(name.c_str());
        if (r == 0)
            wnd->ShowMessage(nullptr, str::ContainerDeleted, 0, kMsgOk);
        else if (r != -1)
            wnd->ShowMessage(nullptr, str::ContainerNotDeleted, 0, kMsgOk);
    } else if (id == IDC_VIEW_VERSION) {
        wnd->ShowVersion(dev_);
    }
    return 0;
}

void CContainObj::UpdateUI(TreeSink& sink, TreeItem parent) {
    TreeItem item = sink.Insert(parent, ShowableText(name_.data(), name_.size()), kImageContainer, this);
    sink.Expand(item);
}

}  // namespace kv::tool
