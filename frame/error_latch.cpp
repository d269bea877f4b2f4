/*
 * Keeps the first recorded error in one shared word, and reads and writes settings as 32-bit DWORD
 * values, refusing a value of any other type or size.
 */
#include "frame/error_latch.h"

std::atomic<std::uint32_t> debug_code{0};

void record_error(std::uint32_t location, std::uint32_t error) {
  // The exchange succeeds only while the word is still 0, so later errors never replace the first;
  // a sum of 0 leaves the latch open.
  std::uint32_t expected = 0;
  // Added, not or-ed: a number above 16 bits carries into the location.
  debug_code.compare_exchange_strong(expected, location + error, std::memory_order_relaxed);
}

bool read_dword_setting(plat::reg_key key, const char* name, std::uint32_t* value) {
  std::uint32_t type = 0;
  std::uint32_t data = 0;
  std::uint32_t size = sizeof data;
  if (plat::reg_query_value(key, name, &type, &data, &size) != 0) return false;
  // A size other than exactly 4 bytes is refused, a shorter value included.
  if (type != plat::REG_DWORD || size != sizeof data) return false;
  *value = data;
  return true;
}

std::uint32_t read_setting_or(plat::reg_key key, const char* name, std::uint32_t fallback) {
  std::uint32_t v = 0;
  return read_dword_setting(key, name, &v) ? v : fallback;
}

void write_dword_setting(plat::reg_key key, const char* name, std::uint32_t value) {
  (void)plat::reg_set_value(key, name, plat::REG_DWORD, &value, sizeof value);
}

void show_error_box(const char* text) {
  plat::message_box(nullptr, text, "Error", plat::MB_OK | plat::MB_ICONEXCLAMATION);
}
