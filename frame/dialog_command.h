// The OK and Cancel handling both settings dialogs share.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// Answers a WM_COMMAND: OK stores the fields and ends the dialog with 1,
// Cancel ends it with 0, anything else is left to the dialog manager. Only the
// low word of wparam counts: the notification code is not looked at.
std::intptr_t answer_dialog_command(plat::window dialog, std::uintptr_t wparam,
                                    void (*store_fields)(plat::window dialog));
