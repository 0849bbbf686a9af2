// CApplicationObj: an SKF application of a token, with its container and
// file nodes and its user-PIN state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tool/core/dev_object.h"

namespace kv::tool {

class CContainObj;
class CFileObj;

class CApplicationObj : public CItemObj {
public:
    CApplicationObj(IMainWindow* wnd, const SKFFunctionList* list, CDevObject* dev,
                    const char* name, HAPPLICATION handle);
    ~CApplicationObj() override;
    CApplicationObj(const CApplicationObj&) = delete;
    CApplicationObj& operator=(const CApplicationObj&) = delete;

    int GetType() const override { return kKindApplication; }
    void SetMDlgButton(ButtonPanel& panel) override;
    int ButtonClick(int id) override;

    // Closes the held handle and opens the application again.
    std::uint32_t ReOpen();
    std::uint32_t EnumContainerAndFile();
    std::uint32_t VerifyAppPIN(const char* pin, std::size_t length, std::uint32_t* retries);
    std::uint32_t ModifyAppPIN(const char* oldPin, std::size_t oldLength, const char* newPin,
                               std::size_t newLength, std::uint32_t* retries);
    std::uint32_t IsDefaultPINFromSKF();
    // 0, -1 (PIN not verified) or the SKF code.
    std::int64_t DeleteContainer(const char* name);

    void UpdateUIApp(TreeSink& sink, TreeItem parent);

    const std::string& Name() const { return name_; }
    HAPPLICATION Handle() const { return handle_; }
    CDevObject* Device() const { return dev_; }
    std::uint32_t Retries() const { return retries_; }
    bool PinChanged() const { return pinChanged_; }
    std::size_t ContainerCount() const { return containerCount_; }
    std::size_t FileCount() const { return fileCount_; }
    CContainObj* Container(std::size_t i) const { return i < kMaxNodes ? containers_[i] : nullptr; }
    CFileObj* File(std::size_t i) const { return i < kMaxNodes ? files_[i] : nullptr; }
    IMainWindow* Window() const { return wnd_; }
    // The window's PIN prompt for this application (logged): true when the
    // PIN was verified.
    bool AskPin();

private:
    void DestroyContainers();
    void DestroyFiles();

    IMainWindow* wnd_;
    const SKFFunctionList* list_;
    CDevObject* dev_;
    std::string name_;
    HAPPLICATION handle_;
    CContainObj* containers_[kMaxNodes] = {};
    std::size_t containerCount_ = 0;
    CFileObj* files_[kMaxNodes] = {};
    std::size_t fileCount_ = 0;
    std::uint32_t retries_ = 0;
    bool pinChanged_ = true;
};

}  // namespace kv::tool
