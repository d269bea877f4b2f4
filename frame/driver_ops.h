// The operations each driver library provides behind flexnet_driver.
// rel_channel is passed only where the two driver families answer a wrong
// channel differently; the common channel tests are made by the dispatcher.
#pragma once

#include <cstdint>

#include "frame/host_contract.h"

const char* drv_ident();
const char* drv_version();
std::intptr_t drv_config_dialog(plat::window parent);
const char* drv_channel_label(std::uint8_t rel_channel);
std::uint32_t drv_init(plat::reg_key key);
void drv_exit(plat::reg_key key);
bool drv_channel_ready();          // rel_channel 0 only
std::uint16_t drv_speed_code();    // rel_channel 0 only
std::uint8_t drv_channel_state();  // rel_channel 0 only
host_frame* drv_receive();
host_frame* drv_tx_buffer();  // rel_channel 0 only
bool drv_send();
std::uint8_t drv_get_txdelay(std::uint8_t rel_channel);
std::uint16_t drv_bitrate(std::uint8_t rel_channel);
void drv_set_txdelay(std::uint8_t rel_channel, std::uint8_t value);
// Back to the loaded state (tests only).
void drv_reset_loaded();
