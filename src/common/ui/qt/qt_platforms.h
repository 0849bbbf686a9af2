// Which of the toolkit's platforms a program with windows tries.
#pragma once

namespace kv::ui {

// Sets the toolkit's platforms to try, ending with "minimal": a display that
// is named but cannot be opened then gives that platform instead of ending
// the program (the toolkit would abort), and the program itself says what
// it does without one. A platform chosen explicitly (QT_QPA_PLATFORM, as in
// tests) is tried first.
void AllowNoDisplay();

}  // namespace kv::ui
