// The settings key the host opens for a driver and passes to op_init and
// op_exit. Test keys live under HKCU\Software\FlexNetTest.
#pragma once

#include <cstdint>
#include <string>

#include "tools/hoststub/host_win32.h"

// Deletes HKCU\Software\FlexNetTest\<name> with everything under it and
// creates it again empty. Answers null on failure, with the reason in *error.
HKEY settings_key_fresh(const std::string& name, std::string* error);

// Prints every value of the key as "<prefix><name>=<value>": REG_DWORD in
// decimal, anything else as its type and size.
void settings_key_print(HKEY key, const char* prefix);

std::string settings_key_path(const std::string& name);

// The key as the host passes it to op_init and op_exit: one 32-bit word.
std::uint32_t key_word(HKEY key);
