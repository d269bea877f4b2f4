// The values of a settings key as flexhost shows and stores them: one list
// for the registry key on Windows and the key file of the native build.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum : std::uint32_t { KEY_SZ = 1, KEY_BINARY = 3, KEY_DWORD = 4 };

struct key_value {
  std::string name;
  std::uint32_t type;
  std::vector<std::uint8_t> data;

  bool dword(std::uint32_t* value) const;
  static key_value make_dword(const std::string& name, std::uint32_t value);
};

// The key file: one value a line, "name=type:value" with type dword (decimal
// or 0x hex), sz (the rest of the line) or binary (hex bytes); blank lines and
// lines starting with # are skipped. Names are matched without regard to
// case, as in the registry.
bool parse_key_file(const std::string& text, std::vector<key_value>* values, std::string* error);
std::string format_key_file(const std::vector<key_value>& values);

// Replaces or adds a value, keeping the list's order.
void put_value(std::vector<key_value>* values, key_value v);
const key_value* find_value(const std::vector<key_value>& values, const std::string& name);

// Which driver wrote a key: the two families name their values and their
// "Debug" locations differently.
enum class driver_family { serial, usb, unknown };
driver_family family_of(const std::string& ident);

// "Debug" as a person reads it: "0x20060032: port open: clear RTS, system
// error 50", or "0: no failure". The location is in bits 31-16, the system
// error number in bits 15-0.
std::string describe_debug(std::uint32_t value, driver_family family);

// One value for the settings list, with its meaning where the family gives
// it one: "TxDelay = 12 (120 ms)".
std::string describe_value(const key_value& v, driver_family family);

// A serial driver keeps any "Mode" as stored, but only 0 (SMACK) and 1 (RMNC)
// are variants: with any other its frames go out without check bytes and
// none is accepted. Answers that warning for such a key, else "".
std::string mode_warning(const std::vector<key_value>& values, driver_family family);
