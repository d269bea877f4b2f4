// Dialogs and the message box (user32).
#include "platform/win32/win32_layout.h"

namespace {

// A plain static_cast: a window is a pointer of the same width, as the layout header checks.
HWND sys(plat::window w) { return static_cast<HWND>(w); }

}  // namespace

namespace plat {

// Shows a modal dialog and returns only when it is closed. The result is the value passed to
// end_dialog, or -1 when the dialog could not be created. param reaches the procedure as
// WM_INITDIALOG's lParam.
std::intptr_t dialog_box_param(module m, int template_id, window parent, dialog_proc proc,
                               std::intptr_t param) {
  // Same calling convention and widths as DLGPROC.
  return DialogBoxParamA(static_cast<HINSTANCE>(m), MAKEINTRESOURCEA(template_id), sys(parent),
                         reinterpret_cast<DLGPROC>(proc), param);
}

// result becomes dialog_box_param's return value; the dialog closes once the procedure returns.
bool end_dialog(window dialog, std::intptr_t result) {
  return EndDialog(sys(dialog), result) != FALSE;
}

// Returns the control's raw answer, for example the new index for CB_ADDSTRING.
std::intptr_t send_dlg_item_message(window dialog, int id, std::uint32_t message,
                                    std::uintptr_t wparam, std::intptr_t lparam) {
  return SendDlgItemMessageA(sys(dialog), id, message, wparam, lparam);
}

// Copies at most size - 1 characters plus a terminator and returns the count copied.
std::uint32_t get_dlg_item_text(window dialog, int id, char* buf, int size) {
  return GetDlgItemTextA(sys(dialog), id, buf, size);
}

bool set_dlg_item_text(window dialog, int id, const char* text) {
  return SetDlgItemTextA(sys(dialog), id, text) != FALSE;
}

bool set_window_text(window w, const char* text) { return SetWindowTextA(sys(w), text) != FALSE; }

bool check_dlg_button(window dialog, int id, std::uint32_t state) {
  return CheckDlgButton(sys(dialog), id, state) != FALSE;
}

// Returns the button's BST_ state rather than a bool.
std::uint32_t is_dlg_button_checked(window dialog, int id) {
  return IsDlgButtonChecked(sys(dialog), id);
}

// Returns the id of the button pressed, or 0 on failure.
int message_box(window owner, const char* text, const char* caption, std::uint32_t type) {
  return MessageBoxA(sys(owner), text, caption, type);
}

}  // namespace plat
