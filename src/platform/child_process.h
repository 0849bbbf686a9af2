// Runs a helper program without a shell and talks to it over two pipes:
// once (the request is written to its standard input, then closed, its
// standard output is read to the end, and the child is reaped), or line by
// line while it runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kv::plat {

// Runs program (an absolute path) with argv (argv[0] first; no other
// arguments needed), writes input, reads the whole output (at most maxOut
// bytes; more is dropped). The child's standard error goes to /dev/null and
// no other descriptor of the caller reaches it. Returns the exit status
// (0..255), or -1 when the program could not be started or ended by a
// signal. The caller wipes input and output when they hold secrets; the
// working buffers here are wiped.
int RunHelper(const std::string& program, const std::vector<std::string>& argv,
              const std::string& input, std::string* output, std::size_t maxOut = 1 << 16);

// A helper program that runs beside the caller and talks over its standard
// input and output while it runs (started as for RunHelper). No call
// blocks longer than it says; a helper that went away never raises SIGPIPE
// in the caller.
class HelperProcess {
public:
    HelperProcess() = default;
    ~HelperProcess();  // Finish(1000) when still running
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    // 0, or the error number of why the program could not be started.
    int Start(const std::string& program, const std::vector<std::string>& argv);
    bool Started() const { return pid_ > 0; }
    // All of data to its standard input within timeoutMs; false when it
    // was not taken in time or the helper closed its input.
    bool Write(const std::string& data, std::uint32_t timeoutMs);
    // Appends what the helper wrote since the last call, without waiting;
    // false once its output has ended.
    bool ReadAvailable(std::string* out);
    // Closes its standard input and waits up to graceMs for it to end; then
    // SIGTERM and up to graceMs more; then SIGKILL. Reaps it. rest, when
    // given, gets what it wrote and was not read yet.
    void Finish(std::uint32_t graceMs, std::string* rest = nullptr);

private:
    int pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    bool outEnded_ = false;
};

// True when path is absolute, a regular file owned by the caller or root
// and writable by neither group nor others.
bool IsTrustedProgram(const std::string& path);

}  // namespace kv::plat
