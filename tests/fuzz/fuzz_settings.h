// Settings keys built from fuzz input, for the settings-loading targets.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/sim/sim.h"
#include "tests/fuzz/fuzz_input.h"

// What a value holds as the driver may read it: only a REG_DWORD of exactly
// four bytes counts.
struct stored_value {
  bool present = false;
  std::uint32_t value = 0;
};
using stored_values = std::map<std::string, stored_value>;

// Fills the key from records until the input ends: a name (one byte, an index
// into names), a type (one byte, so any type from 0 to 255), a size (one byte)
// and that many data bytes. A later record of a name replaces an earlier one.
inline stored_values fill_key(fuzz_input& in, sim::registry_key& key,
                              const std::vector<std::string>& names) {
  stored_values model;
  while (!in.empty()) {
    const std::string& name = names[in.byte() % names.size()];
    const std::uint32_t type = in.byte();
    const std::vector<std::uint8_t> data = in.bytes(in.byte());
    stored_value v;
    if (type == plat::REG_DWORD && data.size() == 4) {
      v.present = true;
      for (int i = 0; i < 4; ++i) v.value |= static_cast<std::uint32_t>(data[i]) << (8 * i);
    }
    model[name] = v;
    key.set_raw(name, type, data);
  }
  return model;
}

// The value as written back: a REG_DWORD of four bytes, or a finding.
inline std::uint32_t written(const sim::registry_key& key, const std::string& name) {
  std::uint32_t v = 0;
  FUZZ_REQUIRE(key.get_dword(name, &v), "\"%s\" not written back as a 4-byte REG_DWORD",
               name.c_str());
  return v;
}

inline bool one_of(std::uint32_t v, const std::vector<std::uint32_t>& accepted) {
  for (std::uint32_t a : accepted)
    if (a == v) return true;
  return false;
}
