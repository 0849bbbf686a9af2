/*
 * Maps the user's locale environment to a Windows-style language id. UserUiLanguage picks the
 * first locale variable that is set, and LanguageIdOfLocale matches its language and territory.
 */
#include "platform/ui_language.h"

#include <cstdlib>
#include <initializer_list>
#include <cstring>

namespace kv::plat {

std::uint32_t LanguageIdOfLocale(const char* locale) {
    if (locale == nullptr || *locale == 0) return 1033;
    // Language and territory: the part before '.', '@'.
    char lt[16] = {};
    std::size_t n = 0;
    // At most 15 characters are copied, so a longer name is cut short, matches none of the listed
    // names and gives 1033.
    while (locale[n] && locale[n] != '.' && locale[n] != '@' && n < sizeof lt - 1) {
        lt[n] = locale[n];
        ++n;
    }
    lt[n] = 0;
    if (std::strcmp(lt, "zh_TW") == 0) return 1028;
    if (std::strcmp(lt, "zh_CN") == 0 || std::strcmp(lt, "zh_SG") == 0) return 2052;
    if (std::strcmp(lt, "zh_HK") == 0) return 3076;
    return 1033;
}

std::uint32_t UserUiLanguage() {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        // A variable that is set but empty is skipped, and the next one in precedence is tried.
        if (v && *v) return LanguageIdOfLocale(v);
    }
    return 1033;
}

}  // namespace kv::plat
