/*
 * Keeps the window's tokens as owned CDevObject pointers, newest first, and applies the window's
 * tree rules. EnumDev and InsertDev each build a device object, open and read its token, log it
 * and pass it to AddDev, which first destroys an older object with the same serial number. An
 * object whose open or read fails is deleted at once. BuildTree wraps the sink in ExpandAll so
 * that items are expanded only after every device has inserted its subtree.
 */
#include "tool/core/device_list.h"

#include <cstring>
#include <functional>
#include <string>

#include "tool/core/application_obj.h"
#include "tool/core/client_log.h"
#include "platform/text.h"

namespace kv::tool {
namespace {

// Expands every item below (and including) the given ones, as the window's
// recursive expansion does.
class ExpandAll : public TreeSink {
public:
    // Each call goes straight to the wrapped sink; Insert also records the item so that Finish can
    // expand all of them afterwards, in insertion order.
    explicit ExpandAll(TreeSink& sink) : sink_(sink) {}
    void Clear() override { sink_.Clear(); }
    TreeItem Insert(TreeItem parent, const std::string& text, int image, CItemObj* node) override {
        TreeItem item = sink_.Insert(parent, text, image, node);
        items_.push_back(item);
        return item;
    }
    void Expand(TreeItem item) override { sink_.Expand(item); }
    void Select(TreeItem item) override { sink_.Select(item); }
    void Finish() {
        for (TreeItem item : items_) sink_.Expand(item);
    }

private:
    TreeSink& sink_;
    std::vector<TreeItem> items_;
};

}  // namespace

std::uint32_t DeviceList::EnumDev() {
    char names[kMaxTokens][kTokenNameSize];
    std::size_t count = 0;
    std::uint32_t rc = CDevObject::EnumToken(list_, names, &count);
    if (rc != SAR_OK) return rc;
    for (std::size_t i = 0; i < count; ++i) {
        auto* dev = new CDevObject(wnd_, list_, names[i]);
        std::uint32_t r = dev->OpenToken();
        if (r == SAR_OK) r = dev->GetAllInfo();
        // A failed token is logged, deleted and skipped; the call still answers SAR_OK, even if
        // every token failed.
        if (r != SAR_OK) {
            LogWrite(1, "read %s ERR[%#x]", names[i], r);
            delete dev;
            continue;
        }
        dev->DumpToLog();
        AddDev(dev);
        // Runs after AddDev, so the device is already in the list when its check runs.
        dev->CheckDefaultPIN();
    }
    return SAR_OK;
}

std::uint32_t DeviceList::InsertDev(const char* serial, CDevObject** added) {
    // Cleared first so the caller sees null on every failure.
    if (added != nullptr) *added = nullptr;
    auto* dev = new CDevObject(wnd_, list_, serial);
    std::uint32_t r = dev->OpenToken();
    if (r == SAR_OK) r = dev->GetAllInfo();
    if (r != SAR_OK) {
        LogWrite(1, "read %s ERR[%#x]", dev->Name().c_str(), r);
        delete dev;
        return r;
    }
    dev->DumpToLog();
    AddDev(dev);
    if (added != nullptr) *added = dev;
    return SAR_OK;
}

void DeviceList::AddDev(CDevObject* dev) {
    if (dev == nullptr) return;
    // At most one duplicate can exist, so the loop stops at the first match, and the iterator is
    // not used again after erase.
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
        if (kv::plat::AsciiEqualNoCase((*it)->SerialNumber(), dev->SerialNumber())) {
            LogWrite(1, "设备SN检测到重复，删除之前设备");
            delete *it;
            devices_.erase(it);
            break;
        }
    }
    // Enumerating A then B leaves B at index 0.
    devices_.insert(devices_.begin(), dev);
}

int DeviceList::DelSpecialDev(const char* name) {
    // A null name becomes the empty string; only the first Name() match is destroyed.
    const std::string wanted = name != nullptr ? name : "";
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
        if (kv::plat::AsciiEqualNoCase((*it)->Name(), wanted)) {
            delete *it;
            devices_.erase(it);
            LogWrite(4, "%s end ok...", "DevList_DelSpecialDev");
            return 0;
        }
    }
    LogWrite(4, "%s end false...", "DevList_DelSpecialDev");
    return -2;
}

void DeviceList::DelAllDev() {
    for (CDevObject* d : devices_) delete d;
    devices_.clear();
}

void DeviceList::BuildTree(TreeSink& sink) {
    sink.Clear();
    if (devices_.empty()) {
        // The placeholder has no node, so selecting it takes the null path of OnSelectChanged and
        // disables buttons 1002..1004.
        sink.Insert(0, wnd_ != nullptr ? wnd_->LoadString(str::NoDevice) : std::string(),
                    kImageToken, nullptr);
        return;
    }
    ExpandAll all(sink);
    for (CDevObject* d : devices_) d->UpdateUI(all);
    all.Finish();
}

void OnSelectChanged(CItemObj* node, int image, IMainWindow& wnd, ButtonPanel& panel) {
    LogWrite(4, "pItemObj=%p", static_cast<void*>(node));
    if (node == nullptr) {
        panel.EnableButton(IDC_CHANGE_PIN, false);
        panel.EnableButton(IDC_NODE_ACTION, false);
        panel.EnableButton(IDC_NODE_ACTION2, false);
        return;
    }
    node->SetMDlgButton(panel);
    if (image != kImageApplication || node->GetType() != kKindApplication) return;
    auto* app = static_cast<CApplicationObj*>(node);
    if (app->IsDefaultPINFromSKF() != SAR_OK) return;
    if (!app->PinChanged()) {
        if (app->Retries() > 0)
            wnd.PostDefaultPinPrompt(app);
        else
            wnd.ShowMessage(app, str::PinLocked, 0, kMsgOk);
    }
}

void OnDBLclk(CItemObj* node, bool hasParent, int image) {
    if (node == nullptr || !hasParent || image != kImageCert) return;
    node->ButtonClick(IDC_NODE_ACTION2);
}

}  // namespace kv::tool
