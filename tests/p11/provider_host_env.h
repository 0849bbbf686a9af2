// The provider's host program run by a PKCS #11 test: its folders, PIN-cache
// mapping and scripted PIN dialog are the test's own, under root.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "build_dir.h"
#include "common/suite_settings.h"
#include "run_names.h"

namespace p11test {

// Makes root's folders and the dialog's script (it answers the factory user
// PIN three times) and gives the environment to put before the host's
// command line; suffix names the test's PIN-cache mapping.
inline std::string ProviderHostEnv(const std::string& root, const std::string& suffix) {
    ::mkdir(root.c_str(), 0700);
    for (const char* d : {"run", "config", "data", "tmp"}) ::mkdir((root + "/" + d).c_str(), 0700);
    std::string hex;
    for (unsigned char c : std::string(SuiteSettings_Get().factoryUserPin)) {
        static const char* digits = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    std::ofstream(root + "/script") << "ok " << hex << "\nok " << hex << "\nok " << hex << "\n";
    return "XDG_RUNTIME_DIR=" + root + "/run XDG_CONFIG_HOME=" + root +
           "/config XDG_DATA_HOME=" + root + "/data TMPDIR=" + root +
           "/tmp KVSOFT_PIN_MAPPING_SUFFIX=" + suffix +
           " KVSOFT_CSP_DIALOG=" + kv_test::BuildPath("bin/kvcsp-dialog-script") +
           " KV_DIALOG_SCRIPT=" + root + "/script ";
}

}  // namespace p11test
