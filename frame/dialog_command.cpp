/*
 * Ends a settings dialog on OK or Cancel, storing its fields first on OK, and reads a typed number
 * from a field through one small fixed buffer.
 */
#include "frame/dialog_command.h"

#include <cstdlib>

std::intptr_t answer_dialog_command(plat::window dialog, std::uintptr_t wparam,
                                    void (*store_fields)(plat::window dialog)) {
  switch (wparam & 0xFFFF) {
    case plat::IDOK:
      store_fields(dialog);
      plat::end_dialog(dialog, 1);
      return 1;
    case plat::IDCANCEL:
      plat::end_dialog(dialog, 0);
      return 1;
    default:
      return 0;
  }
}

std::uint32_t read_dialog_number(plat::window dialog, int id) {
  char text[DIALOG_TEXT_BUFFER] = {};
  plat::get_dlg_item_text(dialog, id, text, sizeof text);
  // Text with no digits gives 0.
  return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 0));
}
