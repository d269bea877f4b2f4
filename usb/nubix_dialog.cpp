// The Nubix settings dialog: mode radio buttons and the three TX delays. It
// edits the settings in memory only; op_exit saves them.
#include <cstdio>

#include "frame/dialog_command.h"
#include "resources/nubix_resource.h"
#include "usb/nubix.h"

namespace {

struct mode_button {
  int id;
  std::uint32_t mode;
};

// The order in which OK tests the buttons; a later marked button wins. 1000
// (9k6) is not among them: it is what remains when none of these is marked.
const mode_button tested_buttons[] = {
    {IDC_MODE_4848, MODE_4848},     {IDC_MODE_1212, MODE_1212},
    {IDC_MODE_9612, MODE_9612},     {IDC_MODE_1296, MODE_1296},
    {IDC_MODE_POCSAG, MODE_POCSAG}, {IDC_MODE_POCSAG_INV, MODE_POCSAG_INV},
};

int button_of_mode(std::uint32_t mode) {
  for (const mode_button& b : tested_buttons)
    if (b.mode == mode) return b.id;
  return IDC_MODE_9696;
}

void show_txdelay(plat::window dialog, int id, const std::atomic<std::uint32_t>& value) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", static_cast<int>(value.load(std::memory_order_relaxed)));
  plat::set_dlg_item_text(dialog, id, text);
}

std::uint32_t read_txdelay(plat::window dialog, int id) {
  const std::uint32_t v = read_dialog_number(dialog, id);
  return v > TXDELAY_MAX ? TXDELAY_MAX : v;
}

void store_dialog(plat::window dialog) {
  usb_settings.txd9600.store(read_txdelay(dialog, IDC_TXD9600), std::memory_order_relaxed);
  usb_settings.txd4800.store(read_txdelay(dialog, IDC_TXD4800), std::memory_order_relaxed);
  usb_settings.txd1200.store(read_txdelay(dialog, IDC_TXD1200), std::memory_order_relaxed);
  std::uint32_t mode = MODE_9696;
  for (const mode_button& b : tested_buttons)
    if (plat::is_dlg_button_checked(dialog, b.id) == plat::BST_CHECKED) mode = b.mode;
  usb_settings.usb_mode.store(mode, std::memory_order_relaxed);
}

}  // namespace

std::intptr_t PLAT_API usb_dialog_proc(plat::window dialog, std::uint32_t message,
                                       std::uintptr_t wparam, std::intptr_t) {
  if (message == plat::WM_INITDIALOG) {
    plat::set_window_text(dialog, "Nubix Configuration");
    plat::check_dlg_button(dialog,
                           button_of_mode(usb_settings.usb_mode.load(std::memory_order_relaxed)),
                           plat::BST_CHECKED);
    show_txdelay(dialog, IDC_TXD9600, usb_settings.txd9600);
    show_txdelay(dialog, IDC_TXD4800, usb_settings.txd4800);
    show_txdelay(dialog, IDC_TXD1200, usb_settings.txd1200);
    return 1;  // the dialog manager focuses the first tab stop, OK
  }
  if (message != plat::WM_COMMAND) return 0;
  return answer_dialog_command(dialog, wparam, store_dialog);
}

std::intptr_t op_config_dialog(plat::window parent) {
  return plat::dialog_box_param(plat::library_module, IDD_CONFIG, parent, usb_dialog_proc, 0);
}
