// kvcsp-dialog: the provider's dialog helper. Reads one request from
// standard input, shows it (windows with a display, prompts on the
// controlling terminal without one) and writes the one-line answer to
// standard output; every failure answers "cancel". A signing confirmation
// of the device library reads its events from standard input and answers
// as it goes ("shown", "cancel"; "none" when nothing can be shown). Nothing
// else ever reaches the answer pipe: standard output is moved aside at
// start.
#include "BrenvoCSP/dialog/helper_main.h"

int main(int, char** argv) { return kv::cspdlg::DialogHelperMain(argv, nullptr); }
