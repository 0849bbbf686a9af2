// A temporary folder of the test, removed with everything in it when the
// object goes. It is made under $TMPDIR, which a test run points at a folder
// of its own (run_names.h), so runs in parallel never meet; else under /tmp.
// Paths stay short enough for Unix socket names below them: those of the
// usual depth, or, when the caller says how deep its deepest socket lies,
// that one (else the folder is made in /tmp).
//
//   kv_test::TempFolder dir;                 // mode 0700
//   kv_test::TempFolder shared("svc", 0755); // other users may enter
//   kv_test::TempFolder deep("sim", 0700, 46);  // "/tokens/<32>.cdrom" fits
//   std::string f = dir.Path("out.txt");
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace kv_test {

class TempFolder {
public:
    // Throws std::runtime_error, naming the folder and the reason, when the
    // folder cannot be made. below: the length of the longest socket path
    // below the folder (from its "/"), 0 for the usual depth.
    explicit TempFolder(const std::string& stem = "kvt", mode_t mode = 0700, std::size_t below = 0);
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
