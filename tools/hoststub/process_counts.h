// What a driver may leave behind in the host process: its threads and its
// handles, counted the same way before op_init and after op_exit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/hoststub/host_win32.h"

// Threads of this process, from a Toolhelp snapshot; 0 when none can be made.
unsigned process_thread_count();

// Open handles of this process. GetProcessHandleCount answers 0 under Wine,
// so every handle value is probed with GetHandleInformation instead.
unsigned process_handle_count();

// The values of this process's open handles, found the same way.
std::vector<std::uintptr_t> process_handles();

// The kind of object behind a handle ("Event", "Key", "File", ...), or "?".
std::string handle_type_name(std::uintptr_t value);
