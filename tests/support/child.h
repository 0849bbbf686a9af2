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
//
// Forking a test process: a sanitizer build's allocator is not made anew in
// a child made by fork, so a child that allocates (malloc, new, a string,
// setenv, getgrouplist, ...) while another thread of the parent was inside
// the allocator at the fork waits for ever. Fork while this process runs no
// other thread (its own, a server's, a loaded library's), or do in the child
// only what is safe there (system calls; argv, environment and groups made
// before the fork) up to exec or _exit. Every wait for a child has a cap
// only a hung child reaches (HungMs, hung_wait.h): past it the child is
// killed and a line naming it goes to standard error, so a hung child fails
// its test instead of stopping the whole program.
//
//   ASSERT_EQ(kv_test::WaitPid(pid, &status), pid);   // for waitpid(pid, &status, 0)
//   ASSERT_EQ(kv_test::ReadFromChild(pid, fd, &c, 1), 1);  // for read(fd, &c, 1)
#pragma once

#include <sys/resource.h>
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
    // (e.g. to become another user, BecomeUser of a PreparedUser); it runs
    // between fork and exec, so it makes only system calls (see above). A
    // false answer ends the child with 126. "" or the reason it did not start.
    std::string Start(const std::vector<std::string>& argv,
                      const std::vector<std::string>& changes = {},
                      const std::string& outputFile = "",
                      const std::function<bool()>& inChild = nullptr);
    // Waits up to timeoutMs (< 0: no limit) for the end; its exit code
    // (ExitCode), -1 while it still runs. A test waits with a cap (HungMs).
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

// Runs a program to its end (killed after timeoutMs, also when it closed its
// output and runs on) with ChildEnv(changes).
ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& changes = {}, int timeoutMs = 120000);

// popen(command, "r") and pclose with a cap: /bin/sh -c command, in a
// process group of its own, with this process's environment; its standard
// output (standard error stays where the command line puts it). *status is
// the shell's wait status as pclose gives it (-1 when it did not start).
// Still running after capMs (< 0: HungMs()), the whole group is killed
// (SIGKILL) and named on standard error; *status is then the kill's.
std::string ShellOutput(const std::string& command, int* status, int capMs = -1);

// True when a program of that name is found on PATH (for tests that run a
// program from outside the suite: they skip, naming it, when it is missing).
bool HaveProgram(const std::string& name);

// fork() once every other thread of this process waits in the kernel (in a
// poll, a sleep, on a lock) rather than runs: a thread of a loaded library
// that is handling an event (the SKF library's device listener) gets to its
// next wait first, up to a short cap, so that the child finds no lock of
// the allocator held. For a child that allocates while such a thread
// exists; a thread the test can end is ended before the fork instead.
pid_t ForkWhenQuiet();

// Runs fn in a forked copy of this process (ForkWhenQuiet); fn's result as
// the exit code (ExitCode; -1 when the fork failed). With stdoutFile, the
// child's standard output goes there. fn allocates as it likes: call this
// while no other thread of this process can be inside the allocator. A
// child still running after HungMs() is killed (128 + SIGKILL) and named on
// standard error.
int InChild(const std::function<int()>& fn, const std::string& stdoutFile = "");

// waitpid(pid, status, 0) with a cap: pid once it ended (*status as waitpid
// gives it, *use as wait4 does; -1 and its errno when the wait fails). A
// child still running after capMs (< 0: HungMs()) is killed (SIGKILL),
// reaped and named on standard error; then -1 with errno ETIMEDOUT.
pid_t WaitPid(pid_t pid, int* status, int capMs = -1, rusage* use = nullptr);

// read(fd, buf, n) on a pipe or socket that the child pid writes to, with
// a cap: what read answers once there is something to read (or the end).
// Nothing after capMs (< 0: HungMs()): the child is killed and reaped as by
// WaitPid, and the answer is -1 with errno ETIMEDOUT.
ssize_t ReadFromChild(pid_t pid, int fd, void* buf, size_t n, int capMs = -1);

}  // namespace kv_test
