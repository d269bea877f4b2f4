// The first-error latch and the settings-key helpers every driver uses.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

// Location of the failing call in bits 31-16 plus the system error number.
extern std::atomic<std::uint32_t> debug_code;

// Latches location + error, only while nothing is latched. The error number
// is the failing call's own: read it right after that call (get_last_error),
// before any other system call can overwrite it, or pass the number the
// failure stands for.
void record_error(std::uint32_t location, std::uint32_t error);

// Absent (false) when the value is missing, not a REG_DWORD, larger than 4
// bytes or the key is not valid.
bool read_dword_setting(plat::reg_key key, const char* name, std::uint32_t* value);
// The value, or fallback when it is absent as read_dword_setting tells.
std::uint32_t read_setting_or(plat::reg_key key, const char* name, std::uint32_t fallback);
// Best effort: the result of the write is ignored.
void write_dword_setting(plat::reg_key key, const char* name, std::uint32_t value);

void show_error_box(const char* text);
