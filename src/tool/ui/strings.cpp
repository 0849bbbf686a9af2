/*
 * Holds the tool's interface texts in three languages and hands them out by id. The language comes
 * from two shared atomics: an explicit choice that wins when set, else a user language id that is
 * read from the platform once and cached. Lookups are linear scans of a constant table and return
 * the text of one of three columns (2052, 1028 and 1033). Templates are filled by a small
 * formatter that accepts exactly one recognised conversion, so a template it cannot handle comes
 * back unchanged. Button texts gain a mnemonic letter, and WithoutMnemonic undoes the two forms
 * this adds.
 */
#include "tool/ui/strings.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/ui_language.h"

#ifndef KV_TOOL_VERSION
// Used when the build passes no version; it is what text 221 and ToolVersion show.
#define KV_TOOL_VERSION "0.0.0.0"
#endif

namespace kv::tool::ui {
namespace {

// One row per text id. A lookup takes the first row with a matching id.
struct Entry {
    int id;
    const char* zhCN;  // 2052
    const char* zhTW;  // 1028
    const char* en;    // 1033
};

// The English texts keep their historical wording.
constexpr Entry kTable[] = {
    {202, "Kalvio USBKey 管理工具", "Kalvio USBKey 管理工具", "Kalvio USBKey Tools"},
    {203, "修改应用PIN", "修改應用PIN", "Change App PIN"},
    {204, "修改UKey标签", "修改UKey標籤", "Change UKey Label"},
    {205, "查看证书", "查看證書", "View Cert"},
    {206, "查看版本信息", "查看版本資訊", "View Version Info"},
    {207, "刷新", "重新整理", "Refresh"},
    {208, "关闭", "關閉", "Close"},
    {209, "证书", "證書", "Cert"},
    {210, "未格式化设备", "未格式化裝置", "Unformatted Device"},
    {211, "无设备", "無裝置", "No Device"},
    {212, "打开", "開啟", "Open"},
    {213, "语言", "語言", "language"},
    {218, "退出", "結束", "Exit"},
    {219, "UKey已插入", "UKey已插入", "UKey inserted"},
    {220, "UKey已拔出", "UKey已拔出", "UKey removed"},
    {221, "Kalvio_DIzoRido 应用程序\n\nv%s\n\n版权所有，保留所有权利。",
     "Kalvio_DIzoRido 應用程式\n\nv%s\n\n版權所有，保留所有權利。",
     "Kalvio_DIzoRido Application\n\nv%s\n\nAll rights reserved."},
    {222, "确定", "確定", "OK"},
    {223, "设备号: %s", "裝置號: %s", "Device ID: %s"},
    {224, "COS版本: %s", "COS版本: %s", "COS Version: %s"},
    {225, "版本: %s", "版本: %s", "Version: %s"},
    {226, "PIN码错误，您还有%d次重试机会，请重新输入。",
     "PIN碼錯誤，您還有%d次重試機會，請重新輸入。",
     "PIN is incorrect, you have %d times left to reenter, please input again."},
    {227, "取消", "取消", "Cancel"},
    {228, "您还没有修改默认PIN码，使用默认PIN码不安全，是否现在修改？",
     "您還沒有修改預設PIN碼，使用預設PIN碼不安全，是否現在修改？",
     "You have not reset the default PIN. It isn't safe to use the default PIN, would you like to "
     "reset it now?"},
    {229, "请输入新标签", "請輸入新標籤", "Please Input New Label"},
    {230, "修改标签成功", "修改標籤成功", "Change label successfully"},
    {231, "修改标签失败", "修改標籤失敗", "Change label failed"},
    {232, "标签不能为空。", "標籤不能為空。", "The label can not be empty."},
    {234, "提示：新PIN码长度为6-16位字母或数字。", "提示：新PIN碼長度為6-16位字母或數字。",
     "Tips: The new PIN's length is 6-16 letters or numbers."},
    {235, "旧PIN码：", "舊PIN碼：", "Old PIN:"},
    {236, "新PIN码：", "新PIN碼：", "New PIN:"},
    {237, "确认PIN码：", "確認PIN碼：", "Confirm PIN:"},
    {238, "修改PIN码成功。", "修改PIN碼成功。", "Change PIN successfully."},
    {239, "PIN码已锁定，请联系管理员。", "PIN碼已鎖定，請聯繫管理員。",
     "PIN is locked, please contact the manager."},
    {240, "两次输入的PIN码不一致，请重新输入。", "兩次輸入的PIN碼不一致，請重新輸入。",
     "The two PIN entered do not match, please input again."},
    {241, "新PIN码与旧PIN码相同，请重新输入。", "新PIN碼與舊PIN碼相同，請重新輸入。",
     "The new PIN is same to the old PIN, please input again."},
    {242, "新PIN码无效。", "新PIN碼無效。", "The new PIN is invalid."},
    {243, "软键盘 (Tovren)", "軟鍵盤 (Tovren)", "Soft Keyboard (Tovren)"},
    {244, "您的新PIN码过于简单，确定使用该PIN码吗？", "您的新PIN碼過於簡單，確定使用該PIN碼嗎？",
     "Your new PIN is too simple. Are you sure to use the PIN?"},
    {245, "操作失败，错误码为0x%08x。", "操作失敗，錯誤碼為0x%08x。",
     "Operater Failed. Error Code is 0x%08x."},
    {247, "更新设备信息失败[%#x]", "更新裝置資訊失敗[%#x]", "Update Device Info Failed[%#x]"},
    {250, "序列号为%s的数字证书已过期%d天\n", "序號為%s的數位證書已過期%d天\n",
     "The digital certificate with serial number %s has expired %d days\n"},
    {251, "序列号为%s的数字证书还有%d天过期\n", "序號為%s的數位證書還有%d天過期\n",
     "The digital certificate of serial number %s is %d days away from expiry\n"},
    {252, "序列号为%s的数字证书今天过期\n", "序號為%s的數位證書今天過期\n",
     "The digital certificate with serial number %s expires today\n"},
    {253, "请尽快更新", "請盡快更新", "please renew as soon as possible"},
    {255, "验证证书密钥", "驗證證書金鑰", "Verify Cert Key"},
    {256, "初始化", "初始化", "Initialise"},
    {257, "删除容器", "刪除容器", "Delete Container"},
    {258, "删除应用", "刪除應用", "Delete Application"},
    {259, "输入PIN码：", "輸入PIN碼：", "Input PIN:"},
    {260, "提示：PIN码长度为6-16位字母或数字。", "提示：PIN碼長度為6-16位字母或數字。",
     "Tips: The PIN's length is 6-16 letters or numbers."},
    {261, "证书中的公钥与容器中的私钥\n匹配", "證書中的公鑰與容器中的私鑰\n相符",
     "The public key in the certificate and the private key in the container\nmatch"},
    {262, "证书中的公钥与容器中的私钥\n不匹配", "證書中的公鑰與容器中的私鑰\n不相符",
     "The public key in the certificate and the private key in the container\ndoes not match"},
    {263, "删除容器成功", "刪除容器成功", "Container deleted successfully"},
    {264, "删除容器失败", "刪除容器失敗", "Failed to delete container"},
    {265, "删除应用成功", "刪除應用成功", "Application deleted successfully"},
    {266, "删除应用失败", "刪除應用失敗", "Failed to delete application"},
    {267, "初始化成功", "初始化成功", "Initialization succeeded"},
    {268, "初始化失败", "初始化失敗", "Initialization failed"},
    {270, "设备认证成功", "裝置認證成功", "Authentication device succeeded"},
    {271, "设备认证失败", "裝置認證失敗", "Authentication device failed"},
    {272, "输入密钥：", "輸入金鑰：", "Input KEY:"},
    {273, "提示：设备认证密钥由16位数字或字母组成。", "提示：裝置認證金鑰由16位數字或字母組成。",
     "Tips: The device authentication key consists of 16 digits or letters."},
    {274, "PIN码缓存", "PIN碼快取", "PIN Cache"},
    {275, "删除文件", "刪除檔案", "Delete File"},
    {276, "证书覆盖DN", "證書覆蓋DN", "Cert Overwrites DN"},
    {277, "删除文件成功", "刪除檔案成功", "Delete File succeeded"},
    {278, "插入UKey打开网址", "插入UKey開啟網址", "Insert UKey Open URL"},
    {279, "删除文件失败", "刪除檔案失敗", "Delete File failed"},
    {280, "调试日志", "除錯日誌", "Debug Log"},
    {281, "提示：关闭状态的按钮显示“打开”，打开状态的按钮显示“关闭”",
     "提示：關閉狀態的按鈕顯示「開啟」，開啟狀態的按鈕顯示「關閉」",
     "Tips: The close status button displays Open, and the open status button displays Close"},
    {282, "单一容器", "單一容器", "One Container"},
    {283, "设置", "設定", "Setup"},
    {284, "导入证书", "匯入證書", "Import Cert"},
    {285, "导入证书成功", "匯入證書成功", "Import Cert succeeded"},
    {286, "导入证书失败", "匯入證書失敗", "Import Cert failed"},
    {287, " (加密证书)", " (加密證書)", " (Encryption Cert)"},
    {288, " (签名证书)", " (簽名證書)", " (Signature Cert)"},
    {289, " 加密密钥", " 加密金鑰", " Encryption Key"},
    {290, " 签名密钥", " 簽名金鑰", " Signature Key"},
    {291, " 字节", " 位元組", " Byte"},
    {292, "请输入网址", "請輸入網址", "Please Input the URL"},
    // The label dialog's line under the edit: the limit, then the bytes used.
    {293, "标签最多 %d 字节（一个汉字占 3 字节），已用 %d",
     "標籤最多 %d 位元組（一個中文字占 3 位元組），已用 %d",
     "At most %d bytes (a Chinese character takes 3): %d used"},
};

// English texts that count with their argument, in the singular (for 1).
constexpr Entry kSingular[] = {
    {226, nullptr, nullptr,
     "PIN is incorrect, you have %d time left to reenter, please input again."},
};

// Holds kLangSimplified, kLangTraditional, kLangEnglish or kLangDefault; the default means the
// user language decides.
std::atomic<int> g_choice{kLangDefault};
// Zero means the user language has not been read yet. It is always stored normalised, so once set
// it is never zero again.
std::atomic<std::uint32_t> g_userLanguage{0};

// Maps any id onto a table column: 3076 goes to the traditional column, 2052 and 1028 stay as they
// are, and every other id, zero included, becomes English 1033.
std::uint32_t Normalise(std::uint32_t id) {
    if (id == 3076) return 1028;
    if (id == 2052 || id == 1028) return id;
    return 1033;
}

// The one conversion of a template: its position, length and kind
// ('d', 's', 'x' for %#x, '8' for %08x); false when there is not exactly one
// of these and nothing else.
bool FindConversion(const std::string& t, std::size_t* pos, std::size_t* len, char* kind) {
    // Counts the conversions. One more than one rejects the template.
    int found = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '%') continue;
        // "%%" is an escaped percent sign. Skipping its second character keeps "100%%" from
        // counting as a conversion.
        if (i + 1 < t.size() && t[i + 1] == '%') {
            ++i;
            continue;
        }
        std::size_t n = 0;
        char k = 0;
        // compare clamps at the end of the string, so a lone trailing '%' matches none of these
        // forms and rejects the template.
        if (t.compare(i, 2, "%d") == 0)
            n = 2, k = 'd';
        else if (t.compare(i, 2, "%s") == 0)
            n = 2, k = 's';
        else if (t.compare(i, 3, "%#x") == 0)
            n = 3, k = 'x';
        else if (t.compare(i, 4, "%08x") == 0)
            n = 4, k = '8';
        else
            return false;
        if (++found > 1) return false;
        *pos = i;
        *len = n;
        *kind = k;
        // Together with the loop's ++i, this moves past the whole conversion, e.g. three
        // characters for "%08x".
        i += n - 1;
    }
    return found == 1;
}

// Turns each "%%" into "%". It is applied only to the pieces around the conversion, which
// FindConversion has already checked.
std::string Unescape(const std::string& t) {
    std::string out;
    for (std::size_t i = 0; i < t.size(); ++i) {
        out += t[i];
        if (t[i] == '%' && i + 1 < t.size() && t[i + 1] == '%') ++i;
    }
    return out;
}

// Returns the template untouched when FindConversion fails or when the argument's kind does not
// fit. For example, FormatOne("操作失败，错误码为0x%08x。", 0x1A) gives "操作失败，错误码为0x0000001a。".
std::string Format(const std::string& templ, bool isText, std::int64_t number,
                   const std::string& text) {
    std::size_t pos = 0, len = 0;
    char kind = 0;
    if (!FindConversion(templ, &pos, &len, &kind)) return templ;
    if (isText != (kind == 's')) return templ;  // an argument of the wrong kind is not used
    std::string value;
    char buf[32];
    // Hex output uses only the low 32 bits of the number.
    const auto u = static_cast<std::uint32_t>(number);
    switch (kind) {
        case 's':
            value = text;
            break;
        case 'd':
            // The number is narrowed to int, so values outside that range do not print as given.
            std::snprintf(buf, sizeof buf, "%d", static_cast<int>(number));
            value = buf;
            break;
        case 'x':
            // Behaves like printf's %#x: zero prints as "0" with no prefix, and 0x57 prints as
            // "0x57".
            if (u == 0)
                std::snprintf(buf, sizeof buf, "0");
            else
                std::snprintf(buf, sizeof buf, "0x%x", u);
            value = buf;
            break;
        default:
            std::snprintf(buf, sizeof buf, "%08x", u);
            value = buf;
            break;
    }
    // For "设备号: %s" with "AB", pos is 5 (four UTF-8 bytes plus the space) and len is 2, which
    // gives "设备号: AB".
    return Unescape(templ.substr(0, pos)) + value + Unescape(templ.substr(pos + len));
}

}  // namespace

// Any unknown choice falls back to following the user language.
void SetCurrentLanguage(int choice) {
    if (choice != kLangSimplified && choice != kLangTraditional && choice != kLangEnglish)
        choice = kLangDefault;
    g_choice = choice;
}

int CurrentLanguage() { return g_choice; }

void SetUserLanguageId(std::uint32_t id) { g_userLanguage = Normalise(id); }

// An explicit choice maps directly to its id. Otherwise the cached user language is used, and it
// is read from the platform only while the cache is still zero.
std::uint32_t EffectiveLanguageId() {
    switch (g_choice.load()) {
        case kLangSimplified:
            return 2052;
        case kLangTraditional:
            return 1028;
        case kLangEnglish:
            return 1033;
        default:
            break;
    }
    std::uint32_t id = g_userLanguage;
    if (id == 0) {
        id = Normalise(kv::plat::UserUiLanguage());
        g_userLanguage = id;
    }
    return id;
}

// Returns an empty string for an unknown id. Any language id selects a column after normalising;
// for example, 3076 reads the traditional text.
std::string LoadText(int id, std::uint32_t languageId) {
    languageId = Normalise(languageId);
    for (const Entry& e : kTable) {
        if (e.id != id) continue;
        // Text 221 carries the version as %s and is filled here, so callers receive finished text.
        if (id == 221) {
            const char* t = languageId == 2052 ? e.zhCN : languageId == 1028 ? e.zhTW : e.en;
            return FormatOne(t, ToolVersion());
        }
        return languageId == 2052 ? e.zhCN : languageId == 1028 ? e.zhTW : e.en;
    }
    return {};
}

std::string LoadText(int id) { return LoadText(id, EffectiveLanguageId()); }

// Only English has a singular form. For 226, n=1 gives "1 time left" and n=3 gives "3 times left";
// the Chinese texts are the same for every n.
std::string LoadCountText(int id, std::int64_t n) {
    if (n == 1 && EffectiveLanguageId() == 1033)
        for (const Entry& e : kSingular)
            if (e.id == id) return FormatOne(e.en, n);
    return FormatOne(LoadText(id), n);
}

namespace {

// The mnemonic letters of the buttons. The texts that share a window have
// letters of their own: the main window (203; 204 or 255; 205, 256, 257,
// 258, 275 or 284; 206; 207; 283; without a tray its menu's 213 and 218)
// and the dialogs (222, 227).
constexpr struct {
    // Letters are uppercase; ButtonText derives the lowercase letter from them. 257, 258 and 275
    // share 'D' because only one of them shares a window with the others.
    int id;
    char letter;
} kMnemonics[] = {
    {203, 'P'}, {204, 'L'}, {255, 'K'}, {205, 'C'}, {256, 'I'}, {257, 'D'}, {258, 'D'}, {275, 'D'},
    {284, 'M'}, {206, 'V'}, {207, 'R'}, {283, 'S'}, {222, 'O'}, {227, 'C'}, {213, 'G'}, {218, 'X'},
};

}  // namespace

// Texts with no letter, or that already contain '&', are returned as they are. Non-English texts
// get a suffix, e.g. 207 becomes "刷新(&R)". English texts get '&' inserted before the letter, e.g.
// "&Refresh".
std::string ButtonText(int id) {
    const std::string text = LoadText(id);
    char letter = 0;
    for (const auto& m : kMnemonics)
        if (m.id == id) letter = m.letter;
    if (letter == 0 || text.find('&') != std::string::npos) return text;
    if (EffectiveLanguageId() != 1033) return text + "(&" + letter + ")";
    // The letter as written first, else in the other case.
    std::size_t at = text.find(letter);
    // This handles letters that do not appear uppercase: 218 "Exit" with 'X' finds 'x' and becomes
    // "E&xit", and 213 "language" becomes "lan&guage".
    if (at == std::string::npos) at = text.find(static_cast<char>(letter - 'A' + 'a'));
    // If the letter appears in neither case, the English text gets no mnemonic.
    if (at == std::string::npos) return text;
    return text.substr(0, at) + "&" + text.substr(at);
}

// Reverses ButtonText: "刷新(&R)" loses its four-character suffix, and "E&xit" loses its first '&'.
std::string WithoutMnemonic(const std::string& text) {
    std::string out = text;
    const std::size_t bracket = out.rfind("(&");
    if (bracket != std::string::npos && bracket + 4 == out.size() && out.back() == ')')
        return out.substr(0, bracket);
    if (const std::size_t amp = out.find('&'); amp != std::string::npos) out.erase(amp, 1);
    return out;
}

// Fills templates with two %d conversions, such as 293. The English text splits into "At most %d"
// and " bytes (a Chinese character takes 3): %d used", and each half is formatted on its own with
// a and b.
std::string FormatTwo(const std::string& templ, std::int64_t a, std::int64_t b) {
    // Split after the first conversion; each half must hold one %d.
    for (std::size_t i = 0; i + 1 < templ.size(); ++i) {
        if (templ[i] != '%') continue;
        if (templ[i + 1] == '%') {
            ++i;
            continue;
        }
        // When the first conversion is anything other than %d, the template is returned unchanged.
        if (templ[i + 1] != 'd') return templ;
        const std::string head = templ.substr(0, i + 2), tail = templ.substr(i + 2);
        std::size_t pos = 0, len = 0;
        char kind = 0;
        // The tail must hold exactly one further conversion and it must be %d. Otherwise nothing
        // is filled.
        if (!FindConversion(tail, &pos, &len, &kind) || kind != 'd') return templ;
        return FormatOne(head, a) + FormatOne(tail, b);
    }
    return templ;
}

// The number form fills only %d, %#x or %08x. A template whose conversion is %s is returned
// unchanged.
std::string FormatOne(const std::string& templ, std::int64_t number) {
    return Format(templ, false, number, {});
}
// The text form fills only %s. A template with a numeric conversion is returned unchanged.
std::string FormatOne(const std::string& templ, const std::string& text) {
    return Format(templ, true, 0, text);
}

std::string ToolVersion() { return KV_TOOL_VERSION; }

// The list ends with nullptr, so callers stop there. It has static storage, so the pointer stays
// valid for the life of the program.
const char* const* TreeFontFamilies() {
    static const char* const kFamilies[] = {"微软雅黑", "Microsoft YaHei", "Noto Sans CJK SC",
                                            "WenQuanYi Micro Hei", nullptr};
    return kFamilies;
}

}  // namespace kv::tool::ui
