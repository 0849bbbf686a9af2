// Child processes of a test. Every program a test starts gets this
// process's environment (so the run's names, folders and settings, see
// run_names.h, carry over) with the test's changes on top.
//
//   kv_test::Child tool;
//   ASSERT_EQ(tool.Start({kv_test::BuildPath("bin/x"), "/min"}, {"QT_QPA_PLATFORM=offscreen"},
//                        dir.Path("x.log")), "");
//   EXPECT_EQ(tool.Wait(10000), 0);
//
//   kv_test::ProgramResult r = kv_test::RunProgram({"/usr/bin/openssl", "version"});
//   EXPECT_EQ(r.exit, 0) << r.output;
//
//   EXPECT_EQ(kv_test::InChild([] { return SomethingInAFreshProcess() ? 0 : 1; }), 0);
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kv_test {

// This process's environment with changes: "NAME=value" sets a variable,
// "NAME" alone removes it. Entries "NAME=value" for execve.
std::vector<std::string> ChildEnv(const std::vector<std::string>& changes = {});

// The exit code of a waitpid status: the code of a normal end, 128 + signal
// of a killed process.
int ExitCode(int status);

// A started program, killed (SIGKILL) and reaped when the object goes.
class Child {
public:
    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Starts argv (argv[0] a path) with ChildEnv(changes); its standard
    // output and error go to outputFile (appended; "" leaves them as this
    // process has them). `inChild` runs in the child before the program
    // (e.g. to become another user); a false answer ends the child with 126.
    // "" or the reason it did not start.
    std::string Start(const std::vector<std::string>& argv,
                      const std::vector<std::string>& changes = {},
                      const std::string& outputFile = "",
                      const std::function<bool()>& inChild = nullptr);
    // Waits up to timeoutMs (< 0: no limit) for the end; its exit code
    // (ExitCode), -1 while it still runs.
    int Wait(int timeoutMs = -1);
    // SIGTERM, then SIGKILL after graceMs; the exit code.
    int Stop(int graceMs = 5000);
    void Kill();  // SIGKILL and reap
    // Takes on a process this one forked itself (not yet reaped): killed and
    // reaped with the object however the test ends, so that no child a
    // failed test leaves behind holds its output open.
    void Adopt(pid_t pid) {
        pid_ = pid;
        exit_ = -1;
    }
    bool Running();
    pid_t pid() const { return pid_; }
    // Exit code of the ended program (-1 while it runs or before the start).
    int exitCode() const { return exit_; }

private:
    pid_t pid_ = -1;
    int exit_ = -1;
};

struct ProgramResult {
    int exit = -1;       // ExitCode; -1 when it did not start or ran past the time
    std::string output;  // standard output and error together
};

// Runs a program to its end (killed after timeoutMs) with ChildEnv(changes).
ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& changes = {}, int timeoutMs = 120000);

// True when a program of that name is found on PATH (for tests that run a
// program from outside the suite: they skip, naming it, when it is missing).
bool HaveProgram(const std::string& name);

// Runs fn in a forked copy of this process; fn's result as the exit code
// (ExitCode; -1 when the fork failed). With stdoutFile, the child's standard
// output goes there.
int InChild(const std::function<int()>& fn, const std::string& stdoutFile = "");

}  // namespace kv_test
