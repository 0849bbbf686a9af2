// The names and folders of one test run. Every GoogleTest program of the
// suite has this compiled in (kv_add_gtest). At its start the program takes
// a run of its own, and every program it starts inherits it through the
// environment:
//  - a suffix for the shared log/PIN mapping and the suite's other named
//    objects (KVSOFT_PIN_MAPPING_SUFFIX: a fixed part the test registration
//    may set, then the run's suffix), so a production mapping at any level,
//    the machine's own service and other runs are never met;
//  - a folder of its own ($TMPDIR/kvt<suffix>, or /tmp/kvt<suffix> where
//    TMPDIR is too long for socket paths below it or, in a run as root,
//    other users cannot pass through it) holding the temporary folder
//    (TMPDIR), the home and XDG folders, the runtime folder
//    (XDG_RUNTIME_DIR, so also the default token folder) and the path of the
//    suite settings (KVSOFT_SUITE_INI: a file that is not there, so the
//    defaults apply unless a test writes it);
//  - as root, a service folder (/run/kvsoft) of its own (private_run.h);
//  - none of the user's settings of the suite (KVSOFT_TOKEN_DIR,
//    KVSOFT_LOG_DIR, KVSOFT_DEBUG_OUTPUT, KVSOFT_WAIT_SCALE, ...); tests
//    that must not reach a display remove DISPLAY themselves.
// At its end the program removes every named object whose name carries the
// run's suffix, in each folder where the suite keeps them, and the run's
// folder.
#pragma once

#include <string>
#include <vector>

namespace kv_test {

// "_r<pid>x<4 hex digits>", the same for the process and its children (a
// child program of a test keeps its parent's run).
const std::string& RunSuffix();

// The mapping suffix that the process started with (fixed part and run
// suffix): what a test puts back after changing KVSOFT_PIN_MAPPING_SUFFIX.
const std::string& RunMappingSuffix();

// The run's folder ("" when it could not be made: the run then uses /tmp).
const std::string& RunFolder();

// Why the tests that use the service folder may not run: "" when the run
// has one of its own, or uses the machine's and packaging made it so; else
// a message naming the folder and its mode.
const std::string& ServiceFolderProblem();

// The suite settings file of the run (KVSOFT_SUITE_INI): not there unless a
// test writes it (mode 0600), so the defaults apply.
std::string RunSettingsFile();

// Removes the named objects whose names carry the run's suffix, in every
// folder where the suite keeps them (also done when the process ends); the
// number removed.
int RemoveRunObjects();

// Sets (value given) or removes (nullptr) an environment variable while the
// object lives; the earlier value comes back at its end.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_, old_;
    bool had_ = false;
};

// The whole environment of the process, put back as it was when the object
// goes (for fixtures that point several variables at folders of one test).
class EnvSnapshot {
public:
    EnvSnapshot();
    ~EnvSnapshot();
    EnvSnapshot(const EnvSnapshot&) = delete;
    EnvSnapshot& operator=(const EnvSnapshot&) = delete;

private:
    std::vector<std::string> entries_;
};

}  // namespace kv_test
