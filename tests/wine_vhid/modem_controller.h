// The virtual Nubix modem's controller (tools/vhid vmodem.exe), run from a
// host stand-in at the points where the modem has to act.
#pragma once

#include <string>

#include "tools/hoststub/host_win32.h"

// A controller run: its process and the file its output goes to. A file, not
// a pipe: a replug can make Wine start its desktop process from the
// controller, and that process would hold an inherited pipe open for as long
// as it runs.
struct modem_run {
  PROCESS_INFORMATION process{};
  HANDLE output = INVALID_HANDLE_VALUE;
  std::string args;
};

// The controller's path, set once before the first run.
void modem_set_program(const char* path);

bool modem_start(const std::string& args, modem_run* run);

// Waits for the run to end and answers its exit status. Its output goes to
// *output, or when that is null to standard output line by line as
// "modem: ...". A failed run is also reported as an "error=" line.
int modem_finish(modem_run* run, std::string* output = nullptr);

// Runs the controller with the given arguments to its end.
int modem(const std::string& args, std::string* output = nullptr);
