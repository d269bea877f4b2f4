// nubix_wine_host <Nubix.dll> <command> [args]: drives the real Nubix DLL under
// Wine as the FlexNet host would and prints what it saw as key=value lines.
//
//   no-device               op_init .. op_exit on a system without the modem
//   dialog MODE GO_FILE     the settings dialog opened on MODE; a second thread
//                           reads it, waits for GO_FILE (a screenshot may be
//                           taken meanwhile), marks "TX/RX 4k8", types 300 as
//                           the 9600 delay and presses OK
//   template                dialog template 101 as stored in the DLL
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/hoststub/driver_host.h"
#include "tools/hoststub/settings_key.h"

namespace {

// The one loaded driver that every command calls through; main loads it before any command runs
// and unloads it afterwards.
driver_host host;

// Returns a fresh settings key, or nullptr once error=... is printed, so the script sees why; each
// caller then returns 2.
HKEY fresh_key(const char* name) {
  std::string error;
  HKEY key = settings_key_fresh(name, &error);
  if (key == nullptr) std::printf("error=%s\n", error.c_str());
  return key;
}

// ---- no-device ------------------------------------------------------------------

int cmd_no_device(int, char**) {
  HKEY key = fresh_key("NubixNoDevice");
  if (key == nullptr) return 2;
  // op_init gets the fresh key as a word; the reg. lines printed at the end show what the key
  // holds afterwards.
  std::printf("init=%lu\n",
              static_cast<unsigned long>(driver_call(host, CODE_INIT, 0, 0, key_word(key))));
  std::printf("ready=%lu\n", static_cast<unsigned long>(driver_call(host, CODE_CHANNEL_READY, 0)));

  // Timed, so the script can see how long op_receive takes to give up without the modem.
  DWORD t0 = GetTickCount();
  const std::uint32_t frame = driver_call(host, CODE_RECEIVE);
  std::printf("receive=%s\nreceive_ms=%lu\n", frame != 0 ? "ptr" : "null", GetTickCount() - t0);
  // A second call tries again, once.
  t0 = GetTickCount();
  std::printf("receive2=%s\n", driver_call(host, CODE_RECEIVE) != 0 ? "ptr" : "null");
  std::printf("receive2_ms=%lu\n", GetTickCount() - t0);

  // The frame is filled only when a buffer comes back, but op_send is called either way, so send=
  // shows what it answers in both cases.
  const std::uint32_t tx = driver_call(host, CODE_TX_BUFFER, 0);
  std::printf("tx_buffer=%s\n", tx != 0 ? "ptr" : "null");
  if (tx != 0) {
    auto* f = reinterpret_cast<host_frame*>(static_cast<std::uintptr_t>(tx));
    f->length = 3;
    f->txdelay = 0;
    std::memcpy(f->data, "abc", 3);
  }
  std::printf("send=%lu\n", static_cast<unsigned long>(driver_call(host, CODE_SEND)));
  std::printf("state=%lu\n", static_cast<unsigned long>(driver_call(host, CODE_CHANNEL_STATE, 0)));

  // op_exit gets the same key as op_init, and it is timed like op_receive.
  t0 = GetTickCount();
  std::printf("exit=%lu\n",
              static_cast<unsigned long>(driver_call(host, CODE_EXIT, 0, key_word(key))));
  std::printf("exit_ms=%lu\n", GetTickCount() - t0);
  t0 = GetTickCount();
  // Calls op_receive once more after op_exit to show what it answers then.
  std::printf("receive_after_exit=%s\n", driver_call(host, CODE_RECEIVE) != 0 ? "ptr" : "null");
  std::printf("receive_after_exit_ms=%lu\n", GetTickCount() - t0);
  settings_key_print(key, "reg.");
  RegCloseKey(key);
  return 0;
}

// ---- dialog ------------------------------------------------------------------------

const int MODE_BUTTONS[] = {1000, 1001, 1002, 1003, 1004, 1008, 1009};
// Set by cmd_dialog before the user thread starts; that thread only reads it.
const char* go_file = nullptr;

// Prints the caption, the checked mode buttons as comma-separated IDs in MODE_BUTTONS order (for
// example marked=1001), and the three edit fields; text longer than 63 characters is cut.
void print_dialog(HWND dlg, const char* prefix) {
  char text[64];
  GetWindowTextA(dlg, text, sizeof text);
  std::printf("%scaption=\"%s\"\n%smarked=", prefix, text, prefix);
  const char* sep = "";
  for (int id : MODE_BUTTONS) {
    if (IsDlgButtonChecked(dlg, id) == BST_CHECKED) {
      std::printf("%s%d", sep, id);
      sep = ",";
    }
  }
  std::printf("\n");
  for (int id : {1005, 1006, 1007}) {
    GetDlgItemTextA(dlg, id, text, sizeof text);
    std::printf("%sedit%d=\"%s\"\n", prefix, id, text);
  }
}

// Stands in for the user: polls for up to 1000 × 10 ms for a standard dialog-class window with the
// caption "Nubix Configuration", then prints it before and after the changes.
DWORD WINAPI dialog_user(void*) {
  HWND dlg = nullptr;
  for (int i = 0; i < 1000 && dlg == nullptr; ++i) {
    dlg = FindWindowA("#32770", "Nubix Configuration");
    if (dlg == nullptr) Sleep(10);
  }
  if (dlg == nullptr) {
    std::printf("dialog_found=0\n");
    return 1;
  }
  print_dialog(dlg, "open.");
  std::printf("dialog_open=1\n");
  // Waits up to about 10 s for GO_FILE to exist, then goes on even if it never appears.
  for (int i = 0; i < 1000 && GetFileAttributesA(go_file) == INVALID_FILE_ATTRIBUTES; ++i)
    Sleep(10);
  // As a user would: the click goes through the dialog manager's radio group.
  SendDlgItemMessageA(dlg, 1001, BM_CLICK, 0, 0);
  SetDlgItemTextA(dlg, 1005, "300");
  print_dialog(dlg, "changed.");
  // Posted rather than sent, so this thread does not wait for the dialog's own thread to handle
  // OK.
  PostMessageA(dlg, WM_COMMAND, IDOK, 0);
  return 0;
}

// argv[0] is MODE and argv[1] is GO_FILE; with fewer than two it returns 1 before touching the
// driver.
int cmd_dialog(int argc, char** argv) {
  if (argc < 2) return 1;
  go_file = argv[1];
  HKEY key = fresh_key("NubixDialog");
  if (key == nullptr) return 2;
  // Base 0 lets MODE be written in decimal or as 0x hex.
  const DWORD mode = std::strtoul(argv[0], nullptr, 0);
  RegSetValueExA(key, "Mode", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mode), sizeof mode);
  driver_call(host, CODE_INIT, 0, 0, key_word(key));
  print_string("label_before", driver_call(host, CODE_CHANNEL_LABEL, 0));

  // The dialog call returns only once the dialog is closed, so the simulated user must already be
  // running on its own thread.
  HANDLE user = CreateThread(nullptr, 0, dialog_user, nullptr, 0, nullptr);
  const auto result = static_cast<std::int32_t>(driver_call(host, CODE_CONFIG_DIALOG, 0, 0));
  // Waits at most 15 s for the user thread before closing its handle.
  WaitForSingleObject(user, 15000);
  CloseHandle(user);
  std::printf("dialog_result=%ld\n", static_cast<long>(result));
  print_string("label_after", driver_call(host, CODE_CHANNEL_LABEL, 0));
  driver_call(host, CODE_EXIT, 0, key_word(key));
  settings_key_print(key, "reg.");
  RegCloseKey(key);
  return 0;
}

// ---- template ------------------------------------------------------------------------

// Reads the parts of a classic dialog template in order.
struct reader {
  // Read cursor; each read advances it past the part just read.
  const BYTE* p;
  WORD word() {
    WORD w;
    // memcpy reads the value even when p is not aligned.
    std::memcpy(&w, p, 2);
    p += 2;
    return w;
  }
  DWORD dword() {
    DWORD d;
    std::memcpy(&d, p, 4);
    p += 4;
    return d;
  }
  short coord() { return static_cast<short>(word()); }
  std::string text() {
    std::string s;
    // Reads UTF-16 units up to the terminating 0; units of 128 or more print as '?'.
    for (WORD c = word(); c != 0; c = word()) s += c < 128 ? static_cast<char>(c) : '?';
    return s;
  }
  // A string, or 0xFFFF and an ordinal.
  std::string name_or_ordinal() {
    // Peeks at the first word without advancing: 0xFFFF followed by 0x0080 gives "#128", and
    // anything else is read as a quoted string.
    WORD first;
    std::memcpy(&first, p, 2);
    if (first != 0xFFFF) return "\"" + text() + "\"";
    word();
    return "#" + std::to_string(word());
  }
  // Moves to the next 4-byte boundary counted from the template start, where each item begins;
  // offset 46 becomes 48.
  void align(const BYTE* base) {
    while ((p - base) % 4 != 0) ++p;
  }
};

// Prints each language the dialog exists in; returning TRUE keeps the enumeration going.
BOOL CALLBACK print_language(HMODULE, LPCSTR, LPCSTR, WORD language, LONG_PTR) {
  std::printf("language=%u\n", language);
  return TRUE;
}

int cmd_template(int, char**) {
  // Resource type 5 is RT_DIALOG; every language version of dialog 101 is listed first.
  EnumResourceLanguagesA(host.module, MAKEINTRESOURCEA(5), MAKEINTRESOURCEA(101), print_language,
                         0);
  // Only the German (1031) version is decoded.
  HRSRC res = FindResourceExA(host.module, MAKEINTRESOURCEA(5), MAKEINTRESOURCEA(101),
                              MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN));
  if (res == nullptr) {
    std::printf("error=no dialog 101 in language 1031\n");
    return 2;
  }
  const BYTE* base = static_cast<const BYTE*>(LockResource(LoadResource(host.module, res)));
  reader r{base};
  const DWORD style = r.dword();
  const DWORD exstyle = r.dword();
  const WORD items = r.word();
  const short x = r.coord(), y = r.coord(), cx = r.coord(), cy = r.coord();
  const std::string menu = r.name_or_ordinal();
  const std::string cls = r.name_or_ordinal();
  const std::string caption = r.text();
  std::printf(
      "dialog style=0x%08lX exstyle=0x%lX pos=%d,%d size=%dx%d menu=%s class=%s caption=\"%s\"",
      style, exstyle, x, y, cx, cy, menu.c_str(), cls.c_str(), caption.c_str());
  // Point size and face follow the caption only when the style has DS_SETFONT.
  if (style & DS_SETFONT) {
    const WORD points = r.word();
    const std::string face = r.text();
    std::printf(" font=%u,\"%s\"", points, face.c_str());
  }
  std::printf(" items=%u\n", items);
  for (WORD i = 0; i < items; ++i) {
    r.align(base);
    const DWORD istyle = r.dword();
    const DWORD iexstyle = r.dword();
    const short ix = r.coord(), iy = r.coord(), icx = r.coord(), icy = r.coord();
    const WORD id = r.word();
    const std::string icls = r.name_or_ordinal();
    const std::string itext = r.name_or_ordinal();
    // Skips the item's creation data, which is counted in bytes; the next align call re-aligns the
    // cursor.
    const WORD extra = r.word();
    r.p += extra;
    std::printf("item %u id=%u class=%s style=0x%08lX exstyle=0x%lX pos=%d,%d size=%dx%d text=%s\n",
                i + 1, id, icls.c_str(), istyle, iexstyle, ix, iy, icx, icy, itext.c_str());
  }
  return 0;
}

// Maps a command name to its handler, which gets the arguments after the command.
struct command {
  const char* name;
  int (*run)(int argc, char** argv);
};
const command COMMANDS[] = {
    {"no-device", cmd_no_device}, {"dialog", cmd_dialog}, {"template", cmd_template}};

}  // namespace

int main(int argc, char** argv) {
  // Binary mode keeps "\n" from becoming "\r\n", and the lack of buffering writes each line at
  // once.
  _setmode(_fileno(stdout), _O_BINARY);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 3) return 1;
  std::string error;
  if (!driver_load(&host, argv[1], &error)) {
    std::printf("error=%s\n", error.c_str());
    return 2;
  }
  int rc = 1;
  // An unknown command leaves rc at 1; a handler gets argc − 3 and argv + 3.
  for (const command& c : COMMANDS)
    if (std::strcmp(c.name, argv[2]) == 0) rc = c.run(argc - 3, argv + 3);
  driver_unload(&host);
  return rc;
}
