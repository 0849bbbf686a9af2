// The named objects of one test run. Every GoogleTest program of the suite
// has this compiled in (kv_add_gtest): at start it gives the process a suffix
// of its own for the shared log/PIN mapping (KVSOFT_PIN_MAPPING_SUFFIX: the
// run's suffix, after a fixed one the test registration may set), which its
// child programs inherit; at its end it removes every named object whose
// name carries the run's suffix. So tests never meet the objects of the
// machine's own service or of another run, and leave none.
#pragma once

#include <string>

namespace kv_test {

// "_r<pid>x<4 hex digits>", the same for the process and its children (a
// child program of a test keeps its parent's run).
const std::string& RunSuffix();

// The mapping suffix that the process started with (fixed part and run
// suffix): what a test puts back after changing KVSOFT_PIN_MAPPING_SUFFIX.
const std::string& RunMappingSuffix();

// Removes the named objects whose names carry the run's suffix, in every
// folder where the suite keeps them (also done when the process ends); the
// number removed.
int RemoveRunObjects();

}  // namespace kv_test
