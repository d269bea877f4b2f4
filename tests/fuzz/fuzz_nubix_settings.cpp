// Settings loading of Nubix from a key whose values have any type and size;
// input as fill_key reads it. After op_init all seven values are written back
// as 4-byte REG_DWORDs, in their order; each setting is the stored value when
// it lies in its range, else its default.
#include "frame/driver_ops.h"
#include "frame/error_latch.h"
#include "frame/host_contract.h"
#include "frame/kiss.h"
#include "platform/sim/sim_hid.h"
#include "tests/fuzz/fuzz_settings.h"

namespace {

const std::vector<std::string> NAMES = {"Mode",  "TxD9600",  "TxD4800", "TxD1200",
                                        "Debug", "RXbuffer", "Version"};
const std::vector<std::string> SAVE_ORDER = {"TxD1200", "TxD4800",  "TxD9600", "Debug",
                                             "Mode",    "RXbuffer", "Version"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sim::reset();
  sim::hid_reset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sim::registry_key key;
  fuzz_input in(data, size);
  stored_values stored = fill_key(in, key, NAMES);
  // The stored value when present and at most max, else the default.
  auto expect = [&stored](const char* name, std::uint32_t max, std::uint32_t fallback) {
    const stored_value& v = stored[name];
    return v.present && v.value <= max ? v.value : fallback;
  };

  drv_reset_loaded();
  frame_reset_loaded();
  const std::size_t handles = sim::open_handle_count();
  const host_word key_word = reinterpret_cast<host_word>(&key);
  FUZZ_REQUIRE(flexnet_driver(CODE_INIT, 0, 0, key_word) == 1, "op_init failed");
  FUZZ_REQUIRE(key.write_log == SAVE_ORDER, "%zu values written, not the seven in order",
               key.write_log.size());

  struct range {
    const char* name;
    std::uint32_t max;
    std::uint32_t fallback;
  };
  for (const range& r : {range{"Mode", 6, 0}, range{"TxD9600", 255, 12}, range{"TxD4800", 255, 16},
                         range{"TxD1200", 255, 25}}) {
    FUZZ_REQUIRE(written(key, r.name) == expect(r.name, r.max, r.fallback), "%s stored %s%u -> %u",
                 r.name, stored[r.name].present ? "" : "(absent) ", stored[r.name].value,
                 written(key, r.name));
  }
  // Only written, never read: HID.DLL bound, nothing received, no device.
  for (const char* name : {"Debug", "RXbuffer", "Version"})
    FUZZ_REQUIRE(written(key, name) == 0, "%s %u", name, written(key, name));

  flexnet_driver(CODE_EXIT, 0, key_word, 0);
  FUZZ_REQUIRE(sim::open_handle_count() == handles, "a handle left open");
  FUZZ_REQUIRE(sim::loaded_library_count() == 0, "HID.DLL still loaded");
  return 0;
}
