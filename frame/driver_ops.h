// The one contract between the dispatcher and a driver library: the table of
// the driver's operations behind flexnet_driver. rel_channel is passed only
// where the two driver families answer a wrong channel differently; the
// common channel tests are made by the dispatcher, and so is the run: the
// stop and the gate around op_init and op_exit (frame/run.h).
#pragma once

#include <cstdint>

#include "frame/host_contract.h"

struct driver_ops {
  const char* (*ident)();
  const char* (*version)();
  std::intptr_t (*config_dialog)(plat::window parent);
  const char* (*channel_label)(std::uint8_t rel_channel);
  // The run is stopped (the gate closed and empty) before each of these.
  // close_run closes whatever a run opened; it also runs before the first
  // start and after a stop that found nothing open.
  void (*close_run)();
  // Loads the settings and prepares a new run; answers op_init. The gate
  // opens once it returns; the stop event is already the new run's.
  std::uint32_t (*start_run)(plat::reg_key key);
  // op_exit's save, after close_run; only once a start has loaded settings.
  void (*save)(plat::reg_key key);
  bool (*channel_ready)();          // rel_channel 0 only
  std::uint16_t (*speed_code)();    // rel_channel 0 only
  std::uint8_t (*channel_state)();  // rel_channel 0 only
  host_frame* (*receive)();         // inside the gate
  // How long an op_receive refused by a stopped run pauses before it answers
  // null: Nubix keeps a host that calls again at once from spinning, serial
  // answers at once.
  std::uint32_t refused_receive_pause_ms;
  host_frame* (*tx_buffer)();  // rel_channel 0 only
  bool (*send)();              // inside the gate
  std::uint8_t (*get_txdelay)(std::uint8_t rel_channel);
  std::uint16_t (*bitrate)(std::uint8_t rel_channel);
  void (*set_txdelay)(std::uint8_t rel_channel, std::uint8_t value);
  // The driver's own state back to the loaded one (tests only).
  void (*reset_loaded)();
};

// Defined by each driver library.
extern const driver_ops driver;

// The whole library back to the loaded state: the run, the driver, the latch
// (tests only; no thread may run).
void drv_reset_loaded();
