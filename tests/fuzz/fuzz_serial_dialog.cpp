// The serial settings dialog (built once per model) with any settings before
// it and any user: input is a byte of present ports (bits 0-3 for COM1-COM4),
// the five settings as 32-bit words, then actions until the input ends, each a
// byte choosing one: pick any list position (out-of-range ones included) in
// any list, type any text into the TX delay, or press any command id. OK is
// pressed when the input ends with the dialog still open.
//
// After OK every setting is in its accepted set: the port one of those found
// (1 when none was), speed and bit rate from the model's lists, the variant 0
// or 1, the TX delay the typed number capped at the limit. After Cancel
// nothing has changed.
#include "frame/driver_ops.h"
#include "frame/host_contract.h"
#include "platform/sim/sim.h"
#include "resources/serial_resource.h"
#include "serial/serial_driver.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

#if defined(SERIAL_PROFILE_VORNO)
const std::vector<std::uint32_t> BAUD_RATES = {19200, 38400, 76800};
const std::vector<std::uint32_t> BITRATES = {3, 12, 24, 48, 96, 192};
constexpr std::uint32_t TXDELAY_LIMIT = 21;
#else
const std::vector<std::uint32_t> BAUD_RATES = {4800, 9600, 19200};
const std::vector<std::uint32_t> BITRATES = {3, 12, 24};
constexpr std::uint32_t TXDELAY_LIMIT = 255;
#endif

const int LISTS[4] = {IDC_PORT, IDC_BAUDRATE, IDC_MODE, IDC_BITRATE};

bool one_of(std::uint32_t v, const std::vector<std::uint32_t>& accepted) {
  for (std::uint32_t a : accepted)
    if (a == v) return true;
  return false;
}

struct snapshot {
  std::uint32_t port, baudrate, kiss_variant, bitrate_hundreds, txdelay;
  bool operator==(const snapshot& o) const {
    return port == o.port && baudrate == o.baudrate && kiss_variant == o.kiss_variant &&
           bitrate_hundreds == o.bitrate_hundreds && txdelay == o.txdelay;
  }
};

snapshot current() {
  return {settings.port.load(), settings.baudrate.load(), settings.kiss_variant.load(),
          settings.bitrate_hundreds.load(), settings.txdelay.load()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_input in(data, size);
  drv_reset_loaded();
  frame_reset_loaded();
  const std::uint8_t present = in.byte();
  bool any_port = false;
  for (int n = 0; n < PORT_COUNT; ++n) {
    port_table[n] = (present >> n) & 1 ? static_cast<std::uint16_t>(n + 1) : 0;
    any_port = any_port || port_table[n] != 0;
  }
  settings.port.store(in.word());
  settings.baudrate.store(in.word());
  settings.kiss_variant.store(in.word());
  settings.bitrate_hundreds.store(in.word());
  settings.txdelay.store(in.word());
  const snapshot before = current();

  std::string txdelay_text;  // the field's text when the dialog ended
  sim::set_dialog_script([&in, &txdelay_text](sim::dialog& d) {
    while (!in.empty() && !d.ended()) {
      const std::uint8_t action = in.byte();
      if (action % 3 == 0) {
        d.select(LISTS[(action / 3) % 4], static_cast<std::int8_t>(in.byte()));
      } else if (action % 3 == 1) {
        d.type(IDC_TXDELAY, in.text());
      } else {
        txdelay_text = d.item(IDC_TXDELAY).text;
        d.press(static_cast<int>(in.word()));
      }
    }
    if (!d.ended()) {
      txdelay_text = d.item(IDC_TXDELAY).text;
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
  if (any_port) {
    FUZZ_REQUIRE(after.port >= 1 && after.port <= 4 && port_table[after.port - 1] != 0,
                 "port %u not among those found (mask %u)", after.port, present);
  } else {
    FUZZ_REQUIRE(after.port == 1, "port %u with no port found", after.port);
  }
  FUZZ_REQUIRE(one_of(after.baudrate, BAUD_RATES), "baudrate %u", after.baudrate);
  FUZZ_REQUIRE(after.kiss_variant <= 1, "variant %u", after.kiss_variant);
  FUZZ_REQUIRE(one_of(after.bitrate_hundreds, BITRATES), "bit rate %u", after.bitrate_hundreds);
  FUZZ_REQUIRE(after.txdelay == dialog_number(txdelay_text, TXDELAY_LIMIT),
               "TX delay %u from \"%s\"", after.txdelay, txdelay_text.c_str());
  return 0;
}
