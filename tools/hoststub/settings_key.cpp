/*
 * Builds the test key path under HKCU, deletes and recreates the key so each run starts empty,
 * hands it to drivers as one 32-bit word, and dumps its values afterwards. The expected order is
 * settings_key_fresh before op_init, then settings_key_print once op_exit has written its
 * settings.
 */
#include "tools/hoststub/settings_key.h"

#include <cstdio>
#include <cstring>

std::string settings_key_path(const std::string& name) { return "Software\\FlexNetTest\\" + name; }

std::uint32_t key_word(HKEY key) {
  // The handle value is truncated to 32 bits, which loses nothing in this 32-bit build.
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(key));
}

HKEY settings_key_fresh(const std::string& name, std::string* error) {
  const std::string path = settings_key_path(name);
  // ERROR_FILE_NOT_FOUND is accepted so that the first run, with no key yet, still succeeds.
  const LONG del = RegDeleteTreeA(HKEY_CURRENT_USER, path.c_str());
  if (del != ERROR_SUCCESS && del != ERROR_FILE_NOT_FOUND) {
    *error = "RegDeleteTreeA failed with error " + std::to_string(del);
    return nullptr;
  }
  HKEY key = nullptr;
  const LONG made = RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0,
                                    KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
  if (made != ERROR_SUCCESS) {
    *error = "RegCreateKeyExA failed with error " + std::to_string(made);
    return nullptr;
  }
  return key;
}

void settings_key_print(HKEY key, const char* prefix) {
  // Values are read by index until ERROR_NO_MORE_ITEMS; any other failure prints one error line
  // and stops.
  for (DWORD index = 0;; ++index) {
    char name[256];
    // Both sizes are reset on every pass because RegEnumValueA overwrites them with the lengths it
    // used; without this, a short value would shrink the buffers for the next one.
    DWORD name_size = sizeof name;
    DWORD type = 0;
    BYTE data[64];
    DWORD data_size = sizeof data;
    const LONG r = RegEnumValueA(key, index, name, &name_size, nullptr, &type, data, &data_size);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r == ERROR_MORE_DATA) {
      // Larger than any value a driver writes; its name is still worth seeing.
      std::printf("%s%s=type %lu, more than %u bytes\n", prefix, name, type,
                  static_cast<unsigned>(sizeof data));
      continue;
    }
    if (r != ERROR_SUCCESS) {
      std::printf("%serror=RegEnumValueA failed with error %ld\n", prefix, r);
      break;
    }
    // The size check keeps the memcpy from reading past what was returned when a DWORD value is
    // malformed.
    if (type == REG_DWORD && data_size == 4) {
      DWORD value;
      std::memcpy(&value, data, sizeof value);
      std::printf("%s%s=%lu\n", prefix, name, value);
    } else {
      std::printf("%s%s=type %lu, %lu bytes\n", prefix, name, type, data_size);
    }
  }
}
