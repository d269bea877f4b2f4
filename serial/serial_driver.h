// Module state and operations of the serial driver (Vorno and Kelba).
#pragma once

#include <atomic>
#include <cstdint>

#include "frame/host_contract.h"
#include "platform/platform.h"

// The five operating settings. The dialog, the sender and the receive thread
// each read and write them one whole word at a time, so a reader sees the old
// or the new value of a field, never a mix; a group of changes is not a unit.
struct serial_settings {
  std::atomic<std::uint32_t> port{0};  // 1..4, 0 = none chosen
  std::atomic<std::uint32_t> baudrate{0};
  std::atomic<std::uint32_t> kiss_variant{0};  // stored as read, only 0 and 1 mean something
  std::atomic<std::uint32_t> bitrate_hundreds{0};
  std::atomic<std::uint32_t> txdelay{0};  // 10 ms units
};
extern serial_settings settings;
// The next op_send sends a TXDELAY parameter frame first.
extern std::atomic<bool> txdelay_pending;

constexpr int PORT_COUNT = 4;
// Entry n-1 is n when COMn could be opened at op_init, else 0.
extern std::uint16_t port_table[PORT_COUNT];

void load_serial_settings(plat::reg_key key);
void save_serial_settings(plat::reg_key key);

const char* op_channel_label(std::uint8_t rel_channel);
std::uint16_t op_speed_code();
bool op_channel_ready();
std::uint8_t op_get_txdelay(std::uint8_t rel_channel);
std::uint16_t op_bitrate(std::uint8_t rel_channel);
void op_set_txdelay(std::uint8_t rel_channel, std::uint8_t value);

// The run as the dispatcher starts and stops it (frame/driver_ops.h).
void serial_close_run();
std::uint32_t serial_start_run(plat::reg_key key);
host_frame* op_receive();
host_frame* op_tx_buffer();
bool op_send();
std::uint8_t op_channel_state();

// Largest input-queue count seen since op_init, saved as "RxBuffer".
std::uint32_t serial_rx_queue_peak();

void probe_ports();
bool port_open();
void port_close();
enum class poll_result { nothing, frame, port_lost };
// A frame stands in rx_frame when it answers frame.
poll_result port_poll();

std::intptr_t PLAT_API serial_dialog_proc(plat::window dialog, std::uint32_t message,
                                          std::uintptr_t wparam, std::intptr_t lparam);
std::intptr_t op_config_dialog(plat::window parent);

void serial_settings_reset_loaded();
void serial_transport_reset_loaded();
