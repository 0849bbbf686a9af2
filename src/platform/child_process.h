// Runs a helper program without a shell and talks to it over two pipes: the
// request is written to its standard input (then closed), its standard
// output is read to the end, and the child is reaped.
#pragma once

#include <string>
#include <vector>

namespace kv::plat {

// Runs program (an absolute path) with argv (argv[0] first; no other
// arguments needed), writes input, reads the whole output (at most maxOut
// bytes; more is dropped). The child's standard error is the caller's.
// Returns the exit status (0..255), or -1 when the program could not be
// started or ended by a signal. The caller wipes input and output when they
// hold secrets; the working buffers here are wiped.
int RunHelper(const std::string& program, const std::vector<std::string>& argv, const std::string& input,
              std::string* output, std::size_t maxOut = 1 << 16);

// True when path is absolute, a regular file owned by the caller or root
// and writable by neither group nor others.
bool IsTrustedProgram(const std::string& path);

}  // namespace kv::plat
