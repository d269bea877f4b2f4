// KISS data frames as a modem sends them, written apart from the driver's
// encoder so that a fault there cannot hide itself in the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame/kiss.h"

// Appends a data frame in the given variant to out; good = false spoils the
// check. The fuzzer calls it for every input, so it reuses the caller's buffer.
inline void append_modem_frame(std::vector<std::uint8_t>& out, std::uint32_t variant,
                               const std::uint8_t* data, std::size_t count, bool good = true) {
  const bool rmnc = variant == KISS_RMNC;
  std::uint16_t crc = rmnc ? RMNC_PRESET : SMACK_PRESET;
  out.push_back(FEND);
  out.push_back(rmnc ? KISS_CMD_RMNC : KISS_CMD_SMACK);
  auto put = [&out](std::uint8_t b) {
    if (b == FEND || b == FESC) {
      out.push_back(FESC);
      out.push_back(b == FEND ? TFEND : TFESC);
    } else {
      out.push_back(b);
    }
  };
  for (std::size_t i = 0; i < count; ++i) {
    crc = rmnc ? rmnc_crc_update(crc, data[i]) : smack_crc_update(crc, data[i]);
    put(data[i]);
  }
  if (!good) crc ^= 0x0100;
  put(static_cast<std::uint8_t>(rmnc ? crc >> 8 : crc));
  put(static_cast<std::uint8_t>(rmnc ? crc : crc >> 8));
  out.push_back(FEND);
}

// A data frame in the given variant; good = false spoils the check.
inline std::vector<std::uint8_t> modem_frame(std::uint32_t variant,
                                             const std::vector<std::uint8_t>& data,
                                             bool good = true) {
  std::vector<std::uint8_t> out;
  append_modem_frame(out, variant, data.data(), data.size(), good);
  return out;
}
