// The dialog helper kvcsp-dialog as a function, so that test programs can
// run the very same helper with a hook of their own.
#pragma once

#include <functional>

namespace kv::cspdlg {

// Runs the helper on standard input and output (see main.cpp). qtStarted,
// when set, is called once the toolkit's application exists on a real
// platform, before any window is made.
int DialogHelperMain(char** argv, std::function<void()> qtStarted);

}  // namespace kv::cspdlg
