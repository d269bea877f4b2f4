// The constants in which the Vorno and Kelba builds differ. Everything else in
// serial/ is one source; the build picks the profile.
#pragma once

#include <cstddef>
#include <cstdint>

struct model_profile {
  const char* ident;
  const char* version;
  const char* dialog_title;
  const char* version_line;
  // Accepted serial speeds in bit/s and radio bit rates in hundreds of bit/s,
  // both in dialog order.
  std::uint32_t baud_rates[3];
  std::uint32_t baud_default;
  std::uint32_t bitrates[6];
  std::size_t bitrate_count;
  std::uint32_t bitrate_default;
  std::uint32_t txdelay_default;  // 10 ms units
  std::uint32_t txdelay_limit;
  // The modem's TXDELAY parameter is the TX delay times txdelay_scale up to
  // txdelay_scaled_max, and 255 above it.
  std::uint32_t txdelay_scale;
  std::uint32_t txdelay_scaled_max;
};

extern const model_profile profile;

constexpr std::size_t BAUD_RATE_COUNT = 3;

// TXDELAY parameter byte for a TX delay of d (0 to 255) in 10 ms units.
std::uint8_t txdelay_param(std::uint8_t d);
