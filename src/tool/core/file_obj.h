// CFileObj: a file of an application. It holds no SKF handle.
#pragma once

#include <cstdint>
#include <string>

#include "tool/core/application_obj.h"

namespace kv::tool {

class CFileObj : public CItemObj {
public:
    CFileObj(const SKFFunctionList* list, CDevObject* dev, CApplicationObj* app, const char* name);

    int GetType() const override { return kKindFile; }
    void SetMDlgButton(ButtonPanel& panel) override;
    int ButtonClick(int id) override;

    std::uint32_t GetFileInfo(FILEATTRIBUTE* info);
    // "name(size Byte)"; size -1 when the information cannot be read.
    std::string ItemText();
    // The PIN prompt, then SKF_DeleteFile: 0, -1 or the SKF code.
    std::int64_t DeleteFile();

    const std::string& Name() const { return name_; }
    const FILEATTRIBUTE& Info() const { return info_; }

private:
    const SKFFunctionList* list_;
    CDevObject* dev_;
    CApplicationObj* app_;
    std::string name_;
    FILEATTRIBUTE info_{};
};

}  // namespace kv::tool
