#include "frame/dialog_command.h"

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
