// Nubix modes, the persistent settings and the mode feature report.
#include "frame/error_latch.h"
#include "frame/kiss.h"
#include "usb/nubix.h"

usb_settings_state usb_settings;

namespace {

enum txdelay_field { TXD_9600, TXD_4800, TXD_1200 };

struct mode_entry {
  const char* label;
  std::uint16_t bitrate;     // transmit rate, hundreds of bit/s
  std::uint16_t speed_code;  // 6144 / the slower rate in hundreds of bit/s
  txdelay_field txdelay;     // follows the transmit rate
};

// The POCSAG modes only receive; every rate question is answered as 1200.
const mode_entry modes[MODE_COUNT] = {
    {"USB 9696", 96, 64, TXD_9600},  {"USB 9612", 96, 512, TXD_9600},
    {"USB 1296", 12, 512, TXD_1200}, {"USB 1212", 12, 512, TXD_1200},
    {"USB 4848", 48, 128, TXD_4800}, {"USB POCS", 12, 512, TXD_1200},
    {"USB POCI", 12, 512, TXD_1200},
};

const mode_entry& current_mode() {
  const std::uint32_t m = usb_settings.usb_mode.load(std::memory_order_relaxed);
  return modes[m < MODE_COUNT ? m : MODE_9696];
}

// A value above max is not taken either.
std::uint32_t load_value(plat::reg_key key, const char* name, std::uint32_t max,
                         std::uint32_t fallback) {
  const std::uint32_t v = read_setting_or(key, name, fallback);
  return v > max ? fallback : v;
}

}  // namespace

void load_usb_settings(plat::reg_key key) {
  auto& s = usb_settings;
  s.usb_mode.store(load_value(key, "Mode", MODE_COUNT - 1, MODE_9696), std::memory_order_relaxed);
  s.txd9600.store(load_value(key, "TxD9600", TXDELAY_MAX, TXD9600_DEFAULT),
                  std::memory_order_relaxed);
  s.txd4800.store(load_value(key, "TxD4800", TXDELAY_MAX, TXD4800_DEFAULT),
                  std::memory_order_relaxed);
  s.txd1200.store(load_value(key, "TxD1200", TXDELAY_MAX, TXD1200_DEFAULT),
                  std::memory_order_relaxed);
}

void save_usb_settings(plat::reg_key key) {
  auto& s = usb_settings;
  write_dword_setting(key, "TxD1200", s.txd1200.load(std::memory_order_relaxed));
  write_dword_setting(key, "TxD4800", s.txd4800.load(std::memory_order_relaxed));
  write_dword_setting(key, "TxD9600", s.txd9600.load(std::memory_order_relaxed));
  write_dword_setting(key, "Debug", debug_code.load(std::memory_order_relaxed));
  write_dword_setting(key, "Mode", s.usb_mode.load(std::memory_order_relaxed));
  write_dword_setting(key, "RXbuffer", dev.rx_ring_peak.load(std::memory_order_relaxed));
  write_dword_setting(key, "Version", dev.device_version.load(std::memory_order_relaxed));
}

std::atomic<std::uint32_t>& active_txdelay() {
  switch (current_mode().txdelay) {
    case TXD_9600:
      return usb_settings.txd9600;
    case TXD_4800:
      return usb_settings.txd4800;
    default:
      return usb_settings.txd1200;
  }
}

const char* op_channel_label(std::uint8_t rel_channel) {
  return rel_channel == 0 ? current_mode().label : nullptr;
}

std::uint8_t op_get_txdelay(std::uint8_t rel_channel) {
  if (rel_channel != 0) return 0;
  return static_cast<std::uint8_t>(active_txdelay().load(std::memory_order_relaxed));
}

void op_set_txdelay(std::uint8_t rel_channel, std::uint8_t value) {
  if (rel_channel != 0) return;
  active_txdelay().store(value, std::memory_order_relaxed);
  life.txdelay_pending.store(1, std::memory_order_release);
}

std::uint16_t op_bitrate(std::uint8_t rel_channel) {
  return rel_channel == 0 ? current_mode().bitrate : 0;
}

std::uint16_t op_speed_code() { return current_mode().speed_code; }

namespace {

// Byte 1 of the mode report: the form in the high nibble, the mode within
// the form in the low one.
constexpr std::uint8_t MODE_REPORT_PACKET = 0x10;
constexpr std::uint8_t MODE_REPORT_POCSAG = 0x30;
// The fixed value the modem expects beside each TX delay in bytes 4, 5 and 7.
constexpr std::uint8_t MODE_REPORT_FILL = 0x02;

}  // namespace

void build_mode_report(std::uint8_t report[HID_REPORT_SIZE]) {
  const auto& s = usb_settings;
  const std::uint32_t mode = s.usb_mode.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < HID_REPORT_SIZE; ++i) report[i] = 0;
  if (mode < MODE_POCSAG) {
    report[1] = static_cast<std::uint8_t>(MODE_REPORT_PACKET | mode);
    // The modem takes all three delays in every report, in this byte order.
    report[2] = static_cast<std::uint8_t>(s.txd9600.load(std::memory_order_relaxed));
    report[3] = static_cast<std::uint8_t>(s.txd1200.load(std::memory_order_relaxed));
    report[4] = MODE_REPORT_FILL;
    report[5] = MODE_REPORT_FILL;
    report[6] = static_cast<std::uint8_t>(s.txd4800.load(std::memory_order_relaxed));
    report[7] = MODE_REPORT_FILL;
  } else {
    report[1] = static_cast<std::uint8_t>(MODE_REPORT_POCSAG | (mode - MODE_POCSAG));
  }
  report[HID_REPORT_SIZE - 1] = FEND;
}
