// A program run on a fresh pseudo-terminal as its controlling terminal,
// with its standard input and output on pipes (the way the provider starts
// the dialog helper) and a chosen environment.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace cspdlg_test {

class PtyChild {
public:
    // argv[0] is the program (absolute). env: "NAME=value" entries added to
    // the test's environment; unset: names removed from it.
    PtyChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::vector<std::string>& unset);
    ~PtyChild();

    bool Started() const { return pid_ > 0; }
    // Writes to the program's standard input; Close ends it.
    void WriteInput(const std::string& s);
    void CloseInput();
    // Closes this end of the program's standard output, as a reader that
    // went away.
    void CloseOutput();
    // Waits until the terminal output holds needle (after the part already
    // consumed); false after timeoutMs. The output up to and including the
    // needle is consumed.
    bool WaitFor(const std::string& needle, int timeoutMs = 20000);
    // Types on the terminal.
    void Type(const std::string& s);
    // All terminal output seen so far.
    const std::string& Screen() const { return screen_; }
    // The terminal's master side (its settings read through it).
    int Master() const { return master_; }
    // Reads the program's standard output to its end and reaps it; the exit
    // status (-1 on a signal or a timeout; Started() stays true only after a
    // timeout).
    int Finish(std::string* out, int timeoutMs = 30000);

private:
    void Pump(int timeoutMs);

    pid_t pid_ = -1;
    int master_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string screen_;
    std::size_t consumed_ = 0;
};

}  // namespace cspdlg_test
