// Private folders, the PIN-cache mapping, the client settings and the
// scripted dialog helper for the provider's context tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "temp_folder.h"
#include "BrenvoCSP/prompt/csp_dialogs.h"
#include "common/client_settings.h"
#include "common/log_pin_mapping.h"
#include "common/pin_cache.h"
#include "platform/shm.h"
#include "run_names.h"

namespace csp_test {

namespace fs = std::filesystem;

// Per-test environment. It points the log, runtime, config, data, temp and token variables at
// subfolders of a fresh temporary folder, creates the PIN mapping under a unique suffix and routes
// provider dialogs to the scripted helper, which reads its answers from the script file.
class ProvEnv {
public:
    ProvEnv() {
        // The tokens folder is only named in the environment and is not created here.
        for (const char* d : {"logs", "run", "config", "data", "tmp"})
            fs::create_directories(root / d);
        ::setenv("KVSOFT_LOG_DIR", (root / "logs").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
        ::setenv("KVSOFT_TOKEN_DIR", (root / "tokens").c_str(), 1);
        // The run suffix plus a process-wide counter gives each fixture in one process a distinct
        // mapping suffix.
        suffix = kv_test::RunSuffix() + "_cspp" + std::to_string(counter()++);
        ::setenv("KVSOFT_PIN_MAPPING_SUFFIX", suffix.c_str(), 1);
        // Created only after KVSOFT_PIN_MAPPING_SUFFIX has been set above.
        LogPinMapping_Create(mapping);
        script = (root / "script").string();
        ::setenv("KVSOFT_CSP_DIALOG", KV_DIALOG_SCRIPT_BIN, 1);
        ::setenv("KV_DIALOG_SCRIPT", script.c_str(), 1);
        // Every test starts with an empty script, so a dialog raised before the test calls Script
        // gets no answer line.
        Script({});
    }
    ~ProvEnv() {
        // The held mapping is replaced by an empty one before removal, which drops this object's
        // handle first.
        mapping = kv::plat::SharedMemory();
        LogPinMapping_Remove();
    }

    // Answers of the scripted helper, one line per request.
    void Script(const std::vector<std::string>& lines) {
        std::ofstream out(script, std::ios::trunc);
        for (const auto& l : lines) out << l << "\n";
        // Deletes the .pos and .log files left beside the script, so a new script starts without
        // earlier state and Requests lists only requests made after it.
        fs::remove(script + ".pos");
        fs::remove(script + ".log");
    }
    // A PIN answer line: "ok " followed by the PIN in CspHex form.
    static std::string Pin(const std::string& pin) { return "ok " + CspHex(pin); }
    // The kind lines of the requests made, messages decoded to their text.
    std::vector<std::string> Requests() const {
        std::vector<std::string> out;
        std::ifstream in(script + ".log");
        std::string line;
        while (std::getline(in, line)) {
            // A message line holds the kind, one more field, then hex text. The space search
            // starts at index 8, just past "message ", so it finds the space after that middle
            // field. The middle field is dropped and the text is decoded.
            if (line.rfind("message ", 0) == 0) {
                const auto sp = line.find(' ', 8);
                std::string text;
                CspUnhex(line.substr(sp + 1), &text);
                line = "message " + text;
            }
            out.push_back(line);
        }
        return out;
    }
    // Saves client settings built from the defaults with the PIN-cache switch, the time control
    // and the time in ms replaced. If the save fails, the ASSERT marks the test failed and returns
    // from Settings only.
    void Settings(int pincache, int timecontroller = 0, int timems = 600000) {
        ClientSettings s = ClientIni_Defaults();
        s.pincache = pincache;
        s.timecontroller = timecontroller;
        s.timems = timems;
        ASSERT_TRUE(ClientIni_Save(s));
    }
    // PIN-cache entries for these serial numbers (path NUL serial).
    static void CacheDevices(const std::vector<std::string>& serials) {
        // Each slot is kPinCacheNamesSize zeroed bytes holding the path, a NUL, then the serial.
        // For serial TOK1 the slot holds \\?\cdrom#TOK1, NUL, TOK1.
        std::vector<char> buf(serials.size() * kPinCacheNamesSize, 0);
        for (std::size_t i = 0; i < serials.size(); ++i) {
            const std::string path = "\\\\?\\cdrom#" + serials[i];
            std::memcpy(&buf[i * kPinCacheNamesSize], path.c_str(), path.size());
            std::memcpy(&buf[i * kPinCacheNamesSize + path.size() + 1], serials[i].c_str(),
                        serials[i].size());
        }
        PinCache_SyncDevices(buf.data(), serials.size());
    }
    // Every file under the log folder, joined.
    std::string Logs() const {
        std::string all;
        // Files are joined in directory iteration order, so only searches for text are meaningful,
        // not positions.
        for (const auto& e : fs::recursive_directory_iterator(root / "logs")) {
            std::ifstream in(e.path(), std::ios::binary);
            all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return all;
    }

private:
    // Put back at the end: a later fixture must not inherit folders that are
    // gone by then.
    kv_test::EnvSnapshot env_;
    // Declared after env_, so the folder is deleted before the environment is restored. root is
    // initialised from it, so this member must stay above root.
    kv_test::TempFolder dir_{"kv-csp-prov"};

public:
    // Initialised after dir_ by declaration order. Every path the constructor sets hangs off it.
    fs::path root = dir_.path();
    std::string script, suffix;
    kv::plat::SharedMemory mapping;

private:
    // A function-local static, shared by every ProvEnv in the process.
    static int& counter() {
        static int c = 0;
        return c;
    }
};

}  // namespace csp_test
