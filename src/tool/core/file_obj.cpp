/*
 * A tree node for one file of an application. It reads the file's attributes through the
 * application's handle, reopening the application before each read. It shows the size in its item
 * text and deletes the file after the PIN prompt.
 */
#include "tool/core/file_obj.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "tool/core/client_log.h"
#include "tool/core/name_list.h"

namespace kv::tool {

CFileObj::CFileObj(const SKFFunctionList* list, CDevObject* dev, CApplicationObj* app,
                   const char* name)
    : list_(list),
      dev_(dev),
      app_(app),
      name_(name != nullptr ? std::string(name, strnlen(name, kNodeNameMax)) : "") {}

std::uint32_t CFileObj::GetFileInfo(FILEATTRIBUTE* info) {
    std::uint32_t rc = app_->ReOpen();
    if (rc != SAR_OK) return rc;
    FILEATTRIBUTE a{};
    rc = KV_SKF_CALL(list_, SKF_GetFileInfo, app_->Handle(), SkfName(name_).get(), &a);
    if (rc != SAR_OK) {
        LogWrite(1, "SKF_GetFileInfo ERR[%#x]", rc);
        return rc;
    }
    // info_ changes only on success, so after a failure it keeps the last good read.
    info_ = a;
    if (info != nullptr) *info = a;
    return SAR_OK;
}

std::string CFileObj::ItemText() {
    FILEATTRIBUTE a{};
    int size = -1;
    std::uint32_t rc = GetFileInfo(&a);
    if (rc == SAR_OK)
        size = static_cast<int>(a.FileSize);
    else
        LogWrite(1, "GetFileInfo Err[%#x]", rc);
    std::string byteText;
    if (IMainWindow* wnd = app_->Window(); wnd != nullptr) byteText = wnd->LoadString(str::Byte);
    // Steps back over UTF-8 continuation bytes so no character is split: if bytes 62..63 form one
    // character, n drops from 63 to 62.
    if (byteText.size() > 63) {  // at most 63 bytes, cut at a character boundary
        std::size_t n = 63;
        while (n > 0 && (static_cast<unsigned char>(byteText[n]) & 0xC0) == 0x80) --n;
        byteText.resize(n);
    }
    char head[96];
    std::snprintf(head, sizeof head, "(%d", size);
    // A 1024-byte file named a gives a, then "(1024", then the Byte text, then ")".
    return ShowableText(name_.data(), name_.size()) + head + byteText + ")";
}

std::int64_t CFileObj::DeleteFile() {
    // A declined PIN answers -1, which ShowOutcome leaves without a message.
    if (!app_->AskPin()) return -1;
    std::uint32_t rc = KV_SKF_CALL(list_, SKF_DeleteFile, app_->Handle(), SkfName(name_).get());
    if (rc != SAR_OK) {
        LogWrite(1, "SKF_DeleteFile %s ERR[%#x]", name_.c_str(), rc);
        return rc;
    }
    app_->Window()->StartRefresh();  // there is a window: it asked for the PIN
    return 0;
}

void CFileObj::SetMDlgButton(ButtonPanel& panel) {
    SetLeafButtons(panel, str::ChangeLabel, false, str::DeleteFile);
}

int CFileObj::ButtonClick(int id) {
    return LeafButtonClick(app_->Window(), id, dev_, [this](IMainWindow& wnd) {
        ShowOutcome(wnd, DeleteFile(), str::FileDeleted, str::FileNotDeleted);
    });
}

}  // namespace kv::tool
