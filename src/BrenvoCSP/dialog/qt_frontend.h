// The dialog helper's windows: runs one request with Qt (a QApplication
// must exist) and returns the answer line ("cancel\n" for every end but OK).
#pragma once

#include <string>

#include "BrenvoCSP/dialog/request.h"

namespace kv::cspdlg {

// hookFolder: the folder the keyboard-protection library may come from (the
// helper's own).
std::string RunWithQt(const DialogRequest& request, const std::string& hookFolder);

}  // namespace kv::cspdlg
