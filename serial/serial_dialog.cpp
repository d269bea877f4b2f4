// The settings dialog: edits the settings in memory only; op_exit saves them.
#include <cstdio>
#include <cstring>

#include "frame/dialog_command.h"
#include "frame/host_contract.h"
#include "resources/serial_resource.h"
#include "serial/model_profile.h"
#include "serial/serial_driver.h"

namespace {

const char* const port_names[PORT_COUNT] = {"COM1", "COM2", "COM3", "COM4"};

std::intptr_t add_item(plat::window dialog, int id, const char* text) {
  return plat::send_dlg_item_message(dialog, id, plat::CB_ADDSTRING, 0,
                                     reinterpret_cast<std::intptr_t>(text));
}

void select_item(plat::window dialog, int id, std::uintptr_t index) {
  plat::send_dlg_item_message(dialog, id, plat::CB_SETCURSEL, index, 0);
}

// Fills a list with the values times scale and selects the entry equal to
// shown, or the fallback value's entry when there is none.
void fill_numbers(plat::window dialog, int id, const std::uint32_t* values, std::size_t count,
                  std::uint32_t scale, std::uint32_t shown, std::uint32_t fallback) {
  std::size_t selected = count;
  std::size_t fallback_index = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t entry = values[i] * scale;
    char text[DIALOG_TEXT_BUFFER + 2];
    std::snprintf(text, sizeof text, "%d", static_cast<int>(entry));
    add_item(dialog, id, text);
    if (entry == shown && selected == count) selected = i;
    if (values[i] == fallback) fallback_index = i;
  }
  select_item(dialog, id, selected < count ? selected : fallback_index);
}

void init_dialog(plat::window dialog) {
  const std::uint32_t port = settings.port.load(std::memory_order_relaxed);
  for (int n = 0; n < PORT_COUNT; ++n)
    if (port_table[n] != 0) add_item(dialog, IDC_PORT, port_names[n]);
  // The configured port's position among the ports found; the first port
  // when it was not found or none is configured.
  std::uintptr_t position = 0;
  bool found = false;
  for (int n = 0; n < PORT_COUNT && !found; ++n) {
    if (port_table[n] == port) {
      found = true;
    } else if (port_table[n] != 0) {
      ++position;
    }
  }
  select_item(dialog, IDC_PORT, found && port != 0 ? position : 0);

  fill_numbers(dialog, IDC_BAUDRATE, profile.baud_rates, BAUD_RATE_COUNT, 1,
               settings.baudrate.load(std::memory_order_relaxed), profile.baud_default);

  add_item(dialog, IDC_MODE, "SMACK");
  add_item(dialog, IDC_MODE, "RMNC");
  // Unconverted: a stored variant other than 0 or 1 leaves no selection.
  select_item(dialog, IDC_MODE, settings.kiss_variant.load(std::memory_order_relaxed));

  fill_numbers(dialog, IDC_BITRATE, profile.bitrates, profile.bitrate_count, 100,
               settings.bitrate_hundreds.load(std::memory_order_relaxed) * 100,
               profile.bitrate_default);

  char text[DIALOG_TEXT_BUFFER + 2];
  std::snprintf(text, sizeof text, "%d",
                static_cast<int>(settings.txdelay.load(std::memory_order_relaxed)));
  plat::set_dlg_item_text(dialog, IDC_TXDELAY, text);
  plat::set_window_text(dialog, profile.dialog_title);
}

void read_text(plat::window dialog, int id, char* text) {
  text[0] = '\0';
  plat::get_dlg_item_text(dialog, id, text, DIALOG_TEXT_BUFFER);
}

// Each field is stored as soon as it is read; the lists offer only profile
// values, so only the typed TX delay needs a limit.
void store_fields(plat::window dialog) {
  char text[DIALOG_TEXT_BUFFER];
  read_text(dialog, IDC_PORT, text);
  std::uint32_t port = 1;
  if (std::strcmp(text, "COM4") == 0) {
    port = 4;
  } else if (std::strcmp(text, "COM3") == 0) {
    port = 3;
  } else if (std::strcmp(text, "COM2") == 0) {
    port = 2;
  }
  settings.port.store(port, std::memory_order_relaxed);

  settings.baudrate.store(read_dialog_number(dialog, IDC_BAUDRATE), std::memory_order_relaxed);

  read_text(dialog, IDC_MODE, text);
  settings.kiss_variant.store(std::strcmp(text, "RMNC") == 0 ? 1 : 0, std::memory_order_relaxed);

  settings.bitrate_hundreds.store(read_dialog_number(dialog, IDC_BITRATE) / 100,
                                  std::memory_order_relaxed);

  std::uint32_t txdelay = read_dialog_number(dialog, IDC_TXDELAY);
  // Clamped to the limit here, unlike the load, which falls back to the default.
  if (txdelay > profile.txdelay_limit) txdelay = profile.txdelay_limit;
  settings.txdelay.store(txdelay, std::memory_order_relaxed);
}

}  // namespace

std::intptr_t PLAT_API serial_dialog_proc(plat::window dialog, std::uint32_t message,
                                          std::uintptr_t wparam, std::intptr_t) {
  if (message == plat::WM_INITDIALOG) {
    init_dialog(dialog);
    return 1;  // the dialog manager focuses the first tab stop, OK
  }
  if (message != plat::WM_COMMAND) return 0;
  return answer_dialog_command(dialog, wparam, store_fields);
}

std::intptr_t op_config_dialog(plat::window parent) {
  return plat::dialog_box_param(plat::library_module, IDD_CONFIG, parent, serial_dialog_proc, 0);
}
