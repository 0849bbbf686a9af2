// The message tables of the provider's dialogs and messages.
#include "BrenvoCSP/prompt/csp_language.h"

#include <mutex>

#include "platform/ui_language.h"

namespace {

// The order is shared by all three tables and is what the indices mean: CspDialog_AskPin takes its
// caption from index 8 and its prompt from index 9, index 13 takes the retry count through %d, and
// index 15 takes the error code through %08x.
const char* const kSimplified[kCspTextCount] = {"确 定",
                                                "取 消",
                                                "UKey提示",
                                                "UKey错误",
                                                "UKey设备选择",
                                                "请选择UKey设备:",
                                                "设备序列号:",
                                                "证书信息:",
                                                "验证UKey用户口令",
                                                "请输入用户口令",
                                                "软键盘",
                                                "请插入您的UKey设备",
                                                "设备内的空间已满，请更换设备。",
                                                "口令错误，还剩%d次重试机会，请重新输入。",
                                                "口令已经被锁定，请与工作人员联系。",
                                                "操作失败，错误码为：0x%08x。",
                                                "UKey应用选择",
                                                "请选择应用:",
                                                "用户口令:",
                                                "设备认证密钥:",
                                                "温馨提示: 在请选择应用处可输入要创建的应用"};

// The entries line up one for one with kSimplified, including the same format specifiers at 13 and
// 15.
const char* const kTraditional[kCspTextCount] = {"確 定",
                                                 "取 消",
                                                 "UKey提示",
                                                 "UKey錯誤",
                                                 "UKey設備選擇",
                                                 "請選擇UKey設備:",
                                                 "設備序列號:",
                                                 "證書信息:",
                                                 "驗證UKey用戶口令",
                                                 "請輸入用戶口令",
                                                 "軟鍵盤",
                                                 "請插入您的UKey設備",
                                                 "設備內的空間已滿，請更換設備。",
                                                 "口令錯誤，還剩%d次重試機會，請重新輸入。",
                                                 "口令已經被鎖定，請與工作人員聯繫。",
                                                 "操作失敗，錯誤碼為：0x%08x。",
                                                 "UKey應用選擇",
                                                 "請選擇應用:",
                                                 "用戶口令:",
                                                 "設備認證金鑰:",
                                                 "溫馨提示: 在請選擇應用處可輸入要創建的應用"};

// The entries line up with the Chinese tables. CspCountText relies on this table's address to
// recognise English.
const char* const kEnglish[kCspTextCount] = {
    "OK",
    "Cancel",
    "UKey Tips",
    "UKey Error",
    "UKey Select Dialog",
    "Select UKey:",
    "UKey SN:",
    "Certificate:",
    "Verify UKey PIN",
    "Please Input PIN",
    "Soft Keyboard",
    "Please Insert your UKey",
    "The Device is Full, Please change other one.",
    "PIN code is wrong, you left %d times retry opportunities, please input again.",
    "PIN is locked, please contact the Personnel.",
    "Operater Failed. Error Code is 0x%08x.",
    "UKey Application Select",
    "Select App:",
    "User PIN:",
    "Device Auth Key:",
    "    Tip: You can input app name at Select App"};

// Guards the single read of the user's language, so concurrent first calls cannot race on g_lang.
std::once_flag g_once;
// It is read only through CspLanguageId, after call_once has stored the user's language.
std::uint32_t g_lang = 1033;

}  // namespace

// Any id other than the two Chinese ones falls to English; for example, 1033 or 0 selects
// kEnglish.
const char* const* CspTableFor(std::uint32_t languageId) {
    if (languageId == 1028) return kTraditional;
    if (languageId == 2052) return kSimplified;
    return kEnglish;
}

std::uint32_t CspLanguageId() {
    // Later calls return the stored id, so the language stays fixed for the process even if the
    // user's setting changes.
    std::call_once(g_once, [] { g_lang = kv::plat::UserUiLanguage(); });
    return g_lang;
}

const char* CspCountText(int index, std::uint32_t n) {
    // The wrong-PIN text of the English table counts tries.
    if (index == 13 && n == 1 && CspTableFor(CspLanguageId()) == kEnglish)
        return "PIN code is wrong, you left %d time retry opportunity, please input again.";
    // For any other index, or when n is not 1 (for example 3), the table's own text is returned.
    // The singular text keeps %d, so callers format both forms with n the same way.
    return CspText(index);
}

const char* CspText(int index) {
    // An index outside 0..20, such as -1 or 21, yields an empty string rather than reading past
    // the table.
    if (index < 0 || index >= kCspTextCount) return "";
    return CspTableFor(CspLanguageId())[index];
}
