// The other side of flexhost: the driver, its settings key and the world
// around it. The Windows build loads a driver DLL and uses the registry; a
// native build is linked with one driver and builds a simulated machine with
// a virtual remote station on the modem's side.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/flexhost/cli.h"
#include "tools/flexhost/key_values.h"

// A word as flexnet_driver takes and answers it: 32 bits in the Windows build.
using word = std::uintptr_t;

// True when the first argument names the driver DLL.
bool link_takes_driver_path();
// Extra usage lines for what only this build offers.
std::string link_usage_extra();
// Options that need this build's world; false with a message otherwise.
bool link_check_options(const options& o, std::string* error);

// Loads the driver or builds the world; false with a message for the user.
bool link_open(const options& o, std::string* error);
void link_close();
// Where the driver came from, for the first line of the output.
std::string link_driver_source();
word link_call(word code, word channel, word p1 = 0, word p2 = 0);

// The settings key: by default one per driver (ident). fresh empties it.
bool key_open(const options& o, const std::string& ident, std::string* error);
std::string key_name();
word key_word();  // as passed to op_init and op_exit
std::vector<key_value> key_read();
bool key_write(const key_value& v, std::string* error);
// Native: writes the key file back.
bool key_close(std::string* error);

// The parent window for the settings dialog; natively, what the simulated
// user does with it.
word dialog_parent(const options& o);

// Native world only: events between two frames of the loop, and what the
// virtual station saw, as lines for the output and the report.
// Answers a line for the output when something happened, else "".
std::string world_between_frames(const options& o, unsigned sent);
std::vector<std::string> world_report();

// The system's text for an error number, or "" when there is none.
std::string system_error_text(std::uint32_t error);
