#include "serial/model_profile.h"

#if defined(SERIAL_PROFILE_VORNO)
const model_profile profile = {
    "Vorno",
    "1.0a",
    "Vorno Configuration",
    "Vorno.DLL v1.0a",
    {19200, 38400, 76800},
    19200,
    {3, 12, 24, 48, 96, 192},
    6,
    96,
    12,
    21,
    // 21 x 12 = 252 is the last multiple that fits the parameter byte; longer
    // delays saturate at 255 instead of wrapping.
    12,
    21,
};
#elif defined(SERIAL_PROFILE_KELBA)
const model_profile profile = {
    "Kelba",
    "1.0a",
    "Kelba Configuration",
    "Kelba.DLL v1.0a",
    {4800, 9600, 19200},
    19200,
    {3, 12, 24},
    3,
    12,
    25,
    255,
    1,
    255,
};
#else
#error "build the serial driver with SERIAL_PROFILE_VORNO or SERIAL_PROFILE_KELBA"
#endif

std::uint8_t txdelay_param(std::uint8_t d) {
  if (d > profile.txdelay_scaled_max) return 255;
  return static_cast<std::uint8_t>(d * profile.txdelay_scale);
}
