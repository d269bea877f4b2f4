// The OK and Cancel handling both settings dialogs share.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// Answers a WM_COMMAND: OK stores the fields and ends the dialog with 1,
// Cancel ends it with 0, anything else is left to the dialog manager. Only the
// low word of wparam counts: the notification code is not looked at.
std::intptr_t answer_dialog_command(plat::window dialog, std::uintptr_t wparam,
                                    void (*store_fields)(plat::window dialog));

// Every typed field is read through this one size, terminator included: at
// most nine characters of a field are seen.
constexpr int DIALOG_TEXT_BUFFER = 10;

// The number typed in a field, read with base 0 as C reads it: "0x" reads
// hexadecimal and a leading 0 octal; no digits read 0.
std::uint32_t read_dialog_number(plat::window dialog, int id);
