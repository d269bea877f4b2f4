// The Nubix settings dialog with any settings before it and any user: input
// is the four settings as 32-bit words (mode, then the 9600, 4800 and 1200 TX
// delays), then actions until the input ends, each a byte choosing one: click
// any mode button, type any text into any TX-delay field, or press any
// command id. OK is pressed when the input ends with the dialog still open.
//
// After OK the mode is that of the marked button, 0 to 6, and each TX delay
// the typed number capped at 255. After Cancel nothing has changed.
#include "frame/driver_ops.h"
#include "frame/host_contract.h"
#include "platform/sim/sim.h"
#include "resources/nubix_resource.h"
#include "tests/fuzz/fuzz_input.h"
#include "usb/nubix.h"

namespace {

struct button {
  int id;
  std::uint32_t mode;
};
const button BUTTONS[7] = {
    {IDC_MODE_9696, MODE_9696},
    {IDC_MODE_4848, MODE_4848},
    {IDC_MODE_1212, MODE_1212},
    {IDC_MODE_9612, MODE_9612},
    {IDC_MODE_1296, MODE_1296},
    {IDC_MODE_POCSAG, MODE_POCSAG},
    {IDC_MODE_POCSAG_INV, MODE_POCSAG_INV},
};
const std::vector<int> GROUP = {IDC_MODE_9696, IDC_MODE_4848,   IDC_MODE_1212,      IDC_MODE_9612,
                                IDC_MODE_1296, IDC_MODE_POCSAG, IDC_MODE_POCSAG_INV};
const int FIELDS[3] = {IDC_TXD9600, IDC_TXD4800, IDC_TXD1200};

struct snapshot {
  std::uint32_t mode, txd9600, txd4800, txd1200;
  bool operator==(const snapshot& o) const {
    return mode == o.mode && txd9600 == o.txd9600 && txd4800 == o.txd4800 && txd1200 == o.txd1200;
  }
};

snapshot current() {
  return {usb_settings.usb_mode.load(), usb_settings.txd9600.load(), usb_settings.txd4800.load(),
          usb_settings.txd1200.load()};
}

// What the user sees when pressing: the field texts and the marked button's
// mode (0 when none is marked).
struct screen {
  std::string texts[3];
  std::uint32_t mode = MODE_9696;
};

screen look(sim::dialog& d) {
  screen s;
  for (int i = 0; i < 3; ++i) s.texts[i] = d.item(FIELDS[i]).text;
  for (const button& b : BUTTONS)
    if (d.item(b.id).check == plat::BST_CHECKED) s.mode = b.mode;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_input in(data, size);
  drv_reset_loaded();
  frame_reset_loaded();
  usb_settings.usb_mode.store(in.word());
  usb_settings.txd9600.store(in.word());
  usb_settings.txd4800.store(in.word());
  usb_settings.txd1200.store(in.word());
  const snapshot before = current();

  screen seen;
  sim::set_dialog_script([&in, &seen](sim::dialog& d) {
    while (!in.empty() && !d.ended()) {
      const std::uint8_t action = in.byte();
      if (action % 3 == 0) {
        d.click_radio(BUTTONS[(action / 3) % 7].id, GROUP);
      } else if (action % 3 == 1) {
        d.type(FIELDS[(action / 3) % 3], in.text());
      } else {
        seen = look(d);
        d.press(static_cast<int>(in.word()));
      }
    }
    if (!d.ended()) {
      seen = look(d);
      d.press(plat::IDOK);
    }
  });
  const auto result = static_cast<std::intptr_t>(flexnet_driver(CODE_CONFIG_DIALOG, 0, 0x1234, 0));
  sim::set_dialog_script(nullptr);

  const snapshot after = current();
  if (result == 0) {
    FUZZ_REQUIRE(after == before, "Cancel changed the settings");
    return 0;
  }
  FUZZ_REQUIRE(result == 1, "dialog result %ld", static_cast<long>(result));
  FUZZ_REQUIRE(after.mode == seen.mode, "mode %u with the button of mode %u marked", after.mode,
               seen.mode);
  const std::uint32_t txd[3] = {after.txd9600, after.txd4800, after.txd1200};
  for (int i = 0; i < 3; ++i)
    FUZZ_REQUIRE(txd[i] == dialog_number(seen.texts[i], 255), "TX delay %u from \"%s\"", txd[i],
                 seen.texts[i].c_str());
  return 0;
}
