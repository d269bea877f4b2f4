// The Windows build: a driver DLL loaded by path, its settings key under
// HKEY_CURRENT_USER.
#include <windows.h>

#include <cstring>

#include "tools/flexhost/link.h"

static_assert(sizeof(void*) == 4, "the host and its drivers are 32-bit");

namespace {

using flexnet_driver_fn = DWORD(__cdecl*)(DWORD code, DWORD channel, DWORD p1, DWORD p2);

// Set by link_open and cleared by link_close; link_call calls through g_entry without a check, so
// calls belong between a successful link_open and link_close.
HMODULE g_module = nullptr;
flexnet_driver_fn g_entry = nullptr;
// Kept after link_close, since link_driver_source reports it.
std::string g_path;

// Opened by key_open and closed by key_close; key_word, key_read and key_write use it in between.
HKEY g_key = nullptr;
std::string g_key_path;

// Gives "error 5: text" when the system has text for the code, else just "error 5".
std::string error_with_text(DWORD error) {
  const std::string text = system_error_text(error);
  return "error " + std::to_string(error) + (text.empty() ? "" : ": " + text);
}

// A key with everything under it. RegDeleteTreeA came with Vista; flexhost
// runs where the drivers do, on XP too.
LONG delete_tree(HKEY parent, const char* name) {
  HKEY k;
  LONG r = RegOpenKeyExA(parent, name, 0, KEY_READ | KEY_WRITE, &k);
  if (r != ERROR_SUCCESS) return r;
  for (;;) {
    // Registry key names are at most 255 characters; n is set again each pass because
    // RegEnumKeyExA overwrites it with the length of the name found.
    char sub[256];
    DWORD n = sizeof sub;
    // Always the first: the one before it is gone.
    r = RegEnumKeyExA(k, 0, sub, &n, nullptr, nullptr, nullptr, nullptr);
    if (r != ERROR_SUCCESS) break;
    r = delete_tree(k, sub);
    if (r != ERROR_SUCCESS) break;
  }
  RegCloseKey(k);
  // ERROR_NO_MORE_ITEMS means every subkey is gone, so the now empty key is deleted once its
  // handle is closed; any other code, from the enumeration or a child, is returned and leaves the
  // key in place.
  return r == ERROR_NO_MORE_ITEMS ? RegDeleteKeyA(parent, name) : r;
}

}  // namespace

bool link_takes_driver_path() { return true; }
std::string link_usage_extra() { return ""; }

bool link_check_options(const options& o, std::string* error) {
  // Both options are refused; when both are given the message names --cancel.
  if (o.replug_after != 0 || o.cancel) {
    *error = std::string(o.cancel ? "--cancel" : "--replug-after") +
             " acts on the simulated world of the native builds only";
    return false;
  }
  return true;
}

bool link_open(const options& o, std::string* error) {
  g_path = o.driver_path;
  // Checked before LoadLibraryA so that a missing path or a folder gets its own message instead of
  // a load error.
  const DWORD attributes = GetFileAttributesA(g_path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    *error = g_path + ": no such file (" + error_with_text(GetLastError()) + ")";
    return false;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    *error = g_path + " is a folder, not a driver DLL";
    return false;
  }
  g_module = LoadLibraryA(g_path.c_str());
  if (g_module == nullptr) {
    const DWORD e = GetLastError();
    *error = g_path + " cannot be loaded as a 32-bit Windows DLL (" + error_with_text(e) + ")";
    return false;
  }
  const FARPROC proc = GetProcAddress(g_module, "flexnet_driver");
  if (proc == nullptr) {
    *error = g_path + " is not a FlexNet driver: it has no export flexnet_driver";
    // Frees the module and clears both pointers, so a failed open leaves no driver loaded.
    link_close();
    return false;
  }
  // FARPROC stands for any entry point; the export is the host's cdecl call.
  g_entry = reinterpret_cast<flexnet_driver_fn>(reinterpret_cast<void (*)()>(proc));
  return true;
}

void link_close() {
  if (g_module != nullptr) FreeLibrary(g_module);
  g_module = nullptr;
  g_entry = nullptr;
}

std::string link_driver_source() { return g_path; }

word link_call(word code, word channel, word p1, word p2) {
  return g_entry(static_cast<DWORD>(code), static_cast<DWORD>(channel), static_cast<DWORD>(p1),
                 static_cast<DWORD>(p2));
}

bool key_open(const options& o, const std::string& ident, std::string* error) {
  g_key_path = o.key.empty() ? "Software\\flexhost\\" + ident : o.key;
  if (o.fresh) {
    const LONG del = delete_tree(HKEY_CURRENT_USER, g_key_path.c_str());
    // ERROR_FILE_NOT_FOUND means there was no key yet, which counts as already empty.
    if (del != ERROR_SUCCESS && del != ERROR_FILE_NOT_FOUND) {
      *error = "cannot empty HKCU\\" + g_key_path + " (" + error_with_text(del) + ")";
      return false;
    }
  }
  // Opens the key when it exists and creates it otherwise.
  const LONG made = RegCreateKeyExA(HKEY_CURRENT_USER, g_key_path.c_str(), 0, nullptr, 0,
                                    KEY_READ | KEY_WRITE, nullptr, &g_key, nullptr);
  if (made != ERROR_SUCCESS) {
    *error = "cannot open HKCU\\" + g_key_path + " (" + error_with_text(made) + ")";
    // Cleared so that key_close does not close a handle the failed call left behind.
    g_key = nullptr;
    return false;
  }
  return true;
}

std::string key_name() { return "HKCU\\" + g_key_path; }

// The open key handle as a number, the form the driver calls take.
word key_word() { return reinterpret_cast<word>(g_key); }

std::vector<key_value> key_read() {
  std::vector<key_value> values;
  for (DWORD index = 0;; ++index) {
    char name[256];
    DWORD name_size = sizeof name;
    DWORD type = 0;
    BYTE data[512];
    DWORD data_size = sizeof data;
    // name_size and data_size are set again each pass because RegEnumValueA writes back the
    // lengths it used; name_size comes back without the terminating null.
    const LONG r = RegEnumValueA(g_key, index, name, &name_size, nullptr, &type, data, &data_size);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r == ERROR_MORE_DATA) {
      // Nothing a driver writes is this large; the value is listed without
      // its data.
      values.push_back(key_value{std::string(name, name_size), type, {}});
      continue;
    }
    // Any other error ends the listing with the values read so far.
    if (r != ERROR_SUCCESS) break;
    values.push_back(key_value{std::string(name, name_size), type,
                               std::vector<std::uint8_t>(data, data + data_size)});
  }
  return values;
}

bool key_write(const key_value& v, std::string* error) {
  const LONG r = RegSetValueExA(g_key, v.name.c_str(), 0, v.type, v.data.data(),
                                static_cast<DWORD>(v.data.size()));
  if (r == ERROR_SUCCESS) return true;
  *error = "cannot write " + v.name + " (" + error_with_text(r) + ")";
  return false;
}

bool key_close(std::string*) {
  if (g_key != nullptr) RegCloseKey(g_key);
  g_key = nullptr;
  return true;
}

// The console window as the settings dialog's parent; GetConsoleWindow gives null when the process
// has no console.
word dialog_parent(const options&) { return reinterpret_cast<word>(GetConsoleWindow()); }

// This build has no simulated world: no notes between loop frames and no report lines.
std::string world_between_frames(const options&, unsigned) { return ""; }
std::vector<std::string> world_report() { return {}; }

std::string system_error_text(std::uint32_t error) {
  char text[512];
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, error, 0, text, sizeof text, nullptr);
  // A failed lookup returns 0, giving an empty string.
  std::string s(text, n);
  // Some messages name the file as an insert, which is not filled in here.
  const std::size_t insert = s.find(" for %1");
  // 7 is the length of " for %1"; then trailing line ends, blanks and periods go, so "text.\r\n"
  // becomes "text".
  if (insert != std::string::npos) s.erase(insert, 7);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
    s.pop_back();
  return s;
}
