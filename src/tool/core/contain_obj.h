// CContainObj: a container of an application.
#pragma once

#include <cstdint>
#include <string>

#include "tool/core/application_obj.h"

namespace kv::tool {

class CContainObj : public CItemObj {
public:
    CContainObj(const SKFFunctionList* list, CDevObject* dev, CApplicationObj* app, const char* name,
                HCONTAINER handle);
    ~CContainObj() override;
    CContainObj(const CContainObj&) = delete;
    CContainObj& operator=(const CContainObj&) = delete;

    int GetType() const override { return kKindContainer; }
    void SetMDlgButton(ButtonPanel& panel) override;
    int ButtonClick(int id) override;

    // 1 for an RSA container, else 14 (SM2; also for an empty one).
    int GetAlgType() const { return type_ == 1 ? 1 : 14; }
    // Reads the container's type; its key and certificate children are
    // built by the certificate part of the tool.
    void EnumCertInfo();
    // The PIN prompt, then the container opened again under the
    // application's current handle: 0, -1 or the SKF code.
    std::int64_t VerifyAndReopen();
    // Closes the container handle (before its application's handle is
    // closed: the library refuses, and never frees, a container handle whose
    // application handle is gone).
    void CloseHandle();

    void UpdateUI(TreeSink& sink, TreeItem parent);

    const std::string& Name() const { return name_; }
    HCONTAINER Handle() const { return handle_; }
    std::uint32_t Type() const { return type_; }
    CApplicationObj* Application() const { return app_; }

private:
    const SKFFunctionList* list_;
    CDevObject* dev_;
    CApplicationObj* app_;
    std::string name_;
    HCONTAINER handle_;
    std::uint32_t type_ = 0;
};

}  // namespace kv::tool
