// Settings of the serial driver: load with correction, save, and the host
// codes that only read or write them.
#include "frame/error_latch.h"
#include "frame/rebuild.h"
#include "serial/model_profile.h"
#include "serial/serial_driver.h"

serial_settings settings;
std::atomic<bool> txdelay_pending{false};

namespace {

const char* const port_labels[PORT_COUNT] = {"COM1", "COM2", "COM3", "COM4"};

bool accepted(const std::uint32_t* list, std::size_t count, std::uint32_t v) {
  for (std::size_t i = 0; i < count; ++i)
    if (list[i] == v) return true;
  return false;
}

}  // namespace

void load_serial_settings(plat::reg_key key) {
  std::uint32_t port = read_setting_or(key, "Port", 0);
  if (port < 1 || port > PORT_COUNT) port = 0;
  settings.port.store(port, std::memory_order_relaxed);

  std::uint32_t baud = read_setting_or(key, "Baudrate", profile.baud_default);
  if (!accepted(profile.baud_rates, BAUD_RATE_COUNT, baud)) baud = profile.baud_default;
  settings.baudrate.store(baud, std::memory_order_relaxed);

  settings.kiss_variant.store(read_setting_or(key, "Mode", 0), std::memory_order_relaxed);

  // The key holds bit/s; anything within the same hundred counts as that rate.
  std::uint32_t hundreds = read_setting_or(key, "Bitrate", profile.bitrate_default * 100) / 100;
  if (!accepted(profile.bitrates, profile.bitrate_count, hundreds))
    hundreds = profile.bitrate_default;
  settings.bitrate_hundreds.store(hundreds, std::memory_order_relaxed);

  std::uint32_t txdelay = read_setting_or(key, "TxDelay", profile.txdelay_default);
  if (txdelay > profile.txdelay_limit) txdelay = profile.txdelay_default;
  settings.txdelay.store(txdelay, std::memory_order_relaxed);

  // Written back at once, so that after every start the key holds every value
  // in its corrected form.
  save_serial_settings(key);
}

void save_serial_settings(plat::reg_key key) {
  write_dword_setting(key, "Port", settings.port.load(std::memory_order_relaxed));
  write_dword_setting(key, "Baudrate", settings.baudrate.load(std::memory_order_relaxed));
  write_dword_setting(key, "Mode", settings.kiss_variant.load(std::memory_order_relaxed));
  write_dword_setting(key, "Bitrate",
                      settings.bitrate_hundreds.load(std::memory_order_relaxed) * 100);
  write_dword_setting(key, "TxDelay", settings.txdelay.load(std::memory_order_relaxed));
  write_dword_setting(key, "Debug", debug_code.load(std::memory_order_relaxed));
  write_dword_setting(key, "RxBuffer", serial_rx_queue_peak());
}

const char* op_channel_label(std::uint8_t rel_channel) {
  const std::uint32_t port = settings.port.load(std::memory_order_relaxed);
  if (rel_channel != 0 || port < 1 || port > PORT_COUNT) return "";
  return port_labels[port - 1];
}

std::uint16_t op_speed_code() {
  // Before op_init there is no bit rate to divide by.
  const std::uint32_t hundreds = settings.bitrate_hundreds.load(std::memory_order_relaxed);
  if (hundreds == 0) return 0;
  return static_cast<std::uint16_t>(6144u / hundreds);
}

bool op_channel_ready() { return settings.port.load(std::memory_order_relaxed) != 0; }

// The serial driver answers the TX delay and the bit rate on every channel.
std::uint8_t op_get_txdelay(std::uint8_t) {
  return static_cast<std::uint8_t>(settings.txdelay.load(std::memory_order_relaxed));
}

std::uint16_t op_bitrate(std::uint8_t) {
  return static_cast<std::uint16_t>(settings.bitrate_hundreds.load(std::memory_order_relaxed));
}

void op_set_txdelay(std::uint8_t, std::uint8_t value) {
  // No limit test: the host may ask for any delay a byte can carry.
  settings.txdelay.store(value, std::memory_order_relaxed);
  txdelay_pending.store(true, std::memory_order_release);
}

void serial_settings_reset_loaded() {
  rebuild(settings);
  txdelay_pending.store(false, std::memory_order_relaxed);
}
