// A temporary folder of the test, removed with everything in it when the
// object goes. It is made under $TMPDIR, which a test run points at a folder
// of its own (run_names.h), so runs in parallel never meet; else under /tmp.
// Paths stay short enough for Unix socket names below them.
//
//   kv_test::TempFolder dir;                 // mode 0700
//   kv_test::TempFolder shared("svc", 0755); // other users may enter
//   std::string f = dir.Path("out.txt");
#pragma once

#include <sys/types.h>

#include <string>

namespace kv_test {

class TempFolder {
public:
    // Throws std::runtime_error, naming the folder and the reason, when the
    // folder cannot be made.
    explicit TempFolder(const std::string& stem = "kvt", mode_t mode = 0700);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name.
    std::string Path(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace kv_test
