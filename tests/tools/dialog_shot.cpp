// dialog_shot <dll> <key-name> <go-file>: opens a driver's settings dialog as
// the host does (op_init, code 4, op_exit) and, once it is on the screen,
// prints where it is and the size its template asks for: template 101's
// dialog units converted to pixels with the base units of the dialog's own
// font, plus the window frame. Then waits until go-file exists (the
// screenshot is taken meanwhile) and cancels the dialog.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

using flexnet_driver_fn = DWORD(__cdecl*)(DWORD code, DWORD channel, DWORD p1, DWORD p2);

DWORD g_main_thread = 0;
std::string g_go_file;
WORD g_template_cx = 0, g_template_cy = 0;

BOOL CALLBACK find_dialog(HWND w, LPARAM found) {
  char cls[16];
  if (GetClassNameA(w, cls, sizeof cls) && std::string(cls) == "#32770" && IsWindowVisible(w)) {
    *reinterpret_cast<HWND*>(found) = w;
    return FALSE;
  }
  return TRUE;
}

DWORD WINAPI watch(void*) {
  HWND dialog = nullptr;
  for (int i = 0; i < 1000 && dialog == nullptr; ++i) {
    EnumThreadWindows(g_main_thread, find_dialog, reinterpret_cast<LPARAM>(&dialog));
    if (dialog == nullptr) Sleep(10);
  }
  if (dialog == nullptr) {
    std::printf("dialog_open=0\n");
    return 1;
  }
  // Give the dialog time to paint before the screenshot.
  Sleep(300);

  // Base units of the dialog's font: the average width of the 52 letters
  // and the font's height, as Windows derives them.
  HFONT font = reinterpret_cast<HFONT>(SendMessageA(dialog, WM_GETFONT, 0, 0));
  HDC dc = GetDC(dialog);
  HGDIOBJ old = SelectObject(dc, font);
  TEXTMETRICA tm;
  GetTextMetricsA(dc, &tm);
  SIZE letters;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  GetTextExtentPoint32A(dc, alphabet, 52, &letters);
  SelectObject(dc, old);
  ReleaseDC(dialog, dc);
  const int base_x = (letters.cx / 26 + 1) / 2;
  const int base_y = tm.tmHeight;

  RECT r = {0, 0, MulDiv(g_template_cx, base_x, 4), MulDiv(g_template_cy, base_y, 8)};
  const int client_w = r.right, client_h = r.bottom;
  AdjustWindowRectEx(&r, static_cast<DWORD>(GetWindowLongA(dialog, GWL_STYLE)), FALSE,
                     static_cast<DWORD>(GetWindowLongA(dialog, GWL_EXSTYLE)));
  RECT mapped = {0, 0, g_template_cx, g_template_cy};
  MapDialogRect(dialog, &mapped);
  RECT actual;
  GetWindowRect(dialog, &actual);
  char caption[128] = "";
  GetWindowTextA(dialog, caption, sizeof caption);

  std::printf("caption=%s\n", caption);
  std::printf("template=%u %u\n", g_template_cx, g_template_cy);
  std::printf("base_units=%d %d\n", base_x, base_y);
  std::printf("client=%d %d\n", client_w, client_h);
  std::printf("mapped_client=%ld %ld\n", mapped.right, mapped.bottom);
  std::printf("expected_window=%ld %ld\n", r.right - r.left, r.bottom - r.top);
  std::printf("window=%ld %ld %ld %ld\n", actual.left, actual.top, actual.right - actual.left,
              actual.bottom - actual.top);
  std::printf("dialog_open=1\n");

  for (int i = 0; i < 3000; ++i) {
    if (GetFileAttributesA(g_go_file.c_str()) != INVALID_FILE_ATTRIBUTES) break;
    Sleep(10);
  }
  PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0);
  return 0;
}

// cx and cy of a DIALOG or DIALOGEX template.
bool template_size(HMODULE module, WORD* cx, WORD* cy) {
  HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(101), reinterpret_cast<LPCSTR>(RT_DIALOG));
  if (found == nullptr) return false;
  const auto* t = static_cast<const WORD*>(LockResource(LoadResource(module, found)));
  if (t == nullptr) return false;
  // DLGTEMPLATEEX: version 1, signature 0xFFFF, help id, extended style,
  // style, count, x, y, cx, cy. DLGTEMPLATE: style, extended style, count,
  // x, y, cx, cy.
  const bool ex = t[0] == 1 && t[1] == 0xFFFF;
  const WORD* size = ex ? t + 11 : t + 7;
  *cx = size[0];
  *cy = size[1];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc != 4) {
    std::fprintf(stderr, "usage: dialog_shot <dll> <key-name> <go-file>\n");
    return 2;
  }
  g_go_file = argv[3];
  HMODULE module = LoadLibraryA(argv[1]);
  if (module == nullptr) {
    std::printf("error=cannot load %s (%lu)\n", argv[1], GetLastError());
    return 1;
  }
  auto entry = reinterpret_cast<flexnet_driver_fn>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "flexnet_driver")));
  if (entry == nullptr || !template_size(module, &g_template_cx, &g_template_cy)) {
    std::printf("error=no flexnet_driver or no template 101\n");
    return 1;
  }

  const std::string path = std::string("Software\\flexhost-shots\\") + argv[2];
  RegDeleteTreeA(HKEY_CURRENT_USER, path.c_str());
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                      &key, nullptr) != ERROR_SUCCESS) {
    std::printf("error=cannot create HKCU\\%s\n", path.c_str());
    return 1;
  }
  // The serial drivers list COM1 (served by the test's virtual modem); Nubix
  // has no such value and leaves it alone.
  const DWORD port = 1;
  RegSetValueExA(key, "Port", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), sizeof port);

  const DWORD key_word = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(key));
  entry(6, 0, 0, key_word);
  g_main_thread = GetCurrentThreadId();
  HANDLE watcher = CreateThread(nullptr, 0, watch, nullptr, 0, nullptr);
  const auto result = static_cast<LONG>(entry(4, 0, 0, 0));
  WaitForSingleObject(watcher, 20000);
  CloseHandle(watcher);
  entry(8, 0, key_word, 0);
  RegCloseKey(key);
  std::printf("dialog_result=%ld\n", result);
  FreeLibrary(module);
  return result == 0 ? 0 : 1;
}
