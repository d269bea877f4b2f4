// Settings loading of the serial driver (built once per model) from a key
// whose values have any type and size; input as fill_key reads it. After
// op_init every value is written back as a 4-byte REG_DWORD, in its order;
// each setting is the stored value when that is accepted, else its default,
// except "Mode", which is kept as stored whatever it is.
#include "frame/driver_ops.h"
#include "frame/error_latch.h"
#include "frame/host_contract.h"
#include "frame/kiss.h"
#include "tests/fuzz/fuzz_settings.h"

namespace {

struct expected_profile {
  std::vector<std::uint32_t> baud_rates;
  std::uint32_t baud_default;
  std::vector<std::uint32_t> bitrates;  // hundreds of bit/s
  std::uint32_t bitrate_default;
  std::uint32_t txdelay_default;
  std::uint32_t txdelay_limit;
};

#if defined(SERIAL_PROFILE_VORNO)
const expected_profile model = {{19200, 38400, 76800}, 19200, {3, 12, 24, 48, 96, 192}, 96, 12, 21};
#else
const expected_profile model = {{4800, 9600, 19200}, 19200, {3, 12, 24}, 12, 25, 255};
#endif

const std::vector<std::string> SEVEN = {"Port",    "Baudrate", "Mode",    "Bitrate",
                                        "TxDelay", "Debug",    "RxBuffer"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sim::registry_key key;
  fuzz_input in(data, size);
  stored_values stored = fill_key(in, key, SEVEN);
  auto stored_or = [&stored](const char* name, std::uint32_t fallback) {
    const stored_value& v = stored[name];
    return v.present ? v.value : fallback;
  };

  drv_reset_loaded();
  frame_reset_loaded();
  const std::size_t handles = sim::open_handle_count();
  const host_word key_word = reinterpret_cast<host_word>(&key);
  FUZZ_REQUIRE(flexnet_driver(CODE_INIT, 0, 0, key_word) == 1, "op_init failed");
  FUZZ_REQUIRE(key.write_log == SEVEN, "%zu values written, not the seven in order",
               key.write_log.size());

  const std::uint32_t port = stored_or("Port", 0);
  FUZZ_REQUIRE(written(key, "Port") == (port >= 1 && port <= 4 ? port : 0), "Port %u -> %u", port,
               written(key, "Port"));
  const std::uint32_t baud = stored_or("Baudrate", model.baud_default);
  FUZZ_REQUIRE(
      written(key, "Baudrate") == (one_of(baud, model.baud_rates) ? baud : model.baud_default),
      "Baudrate %u -> %u", baud, written(key, "Baudrate"));
  FUZZ_REQUIRE(written(key, "Mode") == stored_or("Mode", 0), "Mode %u -> %u", stored_or("Mode", 0),
               written(key, "Mode"));
  const std::uint32_t hundreds = stored_or("Bitrate", model.bitrate_default * 100) / 100;
  const std::uint32_t bitrate =
      100 * (one_of(hundreds, model.bitrates) ? hundreds : model.bitrate_default);
  FUZZ_REQUIRE(written(key, "Bitrate") == bitrate, "Bitrate %u -> %u",
               stored_or("Bitrate", model.bitrate_default * 100), written(key, "Bitrate"));
  const std::uint32_t txdelay = stored_or("TxDelay", model.txdelay_default);
  FUZZ_REQUIRE(
      written(key, "TxDelay") == (txdelay <= model.txdelay_limit ? txdelay : model.txdelay_default),
      "TxDelay %u -> %u", txdelay, written(key, "TxDelay"));
  // Only written, never read: a fresh library has nothing to report.
  FUZZ_REQUIRE(written(key, "Debug") == 0 && written(key, "RxBuffer") == 0, "Debug %u, RxBuffer %u",
               written(key, "Debug"), written(key, "RxBuffer"));

  flexnet_driver(CODE_EXIT, 0, key_word, 0);
  FUZZ_REQUIRE(sim::open_handle_count() == handles, "a handle left open");
  return 0;
}
