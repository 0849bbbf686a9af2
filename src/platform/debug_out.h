// Debugger output: silent by default; written to standard error (as given,
// no newline added) when the environment has KVSOFT_DEBUG_OUTPUT=1.
#pragma once

#include <string_view>

namespace kv::plat {

void DebugOutput(const char* text);
void DebugOutput(std::string_view text);

// True when DebugOutput texts go somewhere (the environment switch or the
// test hook); callers may skip building a text that would go nowhere else.
bool DebugOutputActive();

// Test hook: while set, every DebugOutput text is passed to fn (whatever the
// environment says) instead of standard error. nullptr removes it.
void SetDebugOutputHook(void (*fn)(std::string_view text));

}  // namespace kv::plat
