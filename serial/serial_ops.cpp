// The serial driver behind the common dispatcher.
#include "frame/driver_ops.h"
#include "frame/error_latch.h"
#include "serial/model_profile.h"
#include "serial/serial_driver.h"

const char* drv_ident() { return profile.ident; }
const char* drv_version() { return profile.version; }
std::intptr_t drv_config_dialog(plat::window parent) { return op_config_dialog(parent); }
const char* drv_channel_label(std::uint8_t rel_channel) { return op_channel_label(rel_channel); }
std::uint32_t drv_init(plat::reg_key key) { return op_init(key); }
void drv_exit(plat::reg_key key) { op_exit(key); }
bool drv_channel_ready() { return settings.port.load(std::memory_order_relaxed) != 0; }
std::uint16_t drv_speed_code() { return op_speed_code(); }
std::uint8_t drv_channel_state() { return op_channel_state(); }
host_frame* drv_receive() { return op_receive(); }
host_frame* drv_tx_buffer() { return op_tx_buffer(); }
bool drv_send() { return op_send(); }
// The serial driver answers these on every channel.
std::uint8_t drv_get_txdelay(std::uint8_t) { return op_get_txdelay(); }
std::uint16_t drv_bitrate(std::uint8_t) { return op_bitrate(); }
void drv_set_txdelay(std::uint8_t, std::uint8_t value) { op_set_txdelay(value); }

void drv_reset_loaded() {
  serial_settings_reset_loaded();
  serial_transport_reset_loaded();
  debug_code.store(0);
}
