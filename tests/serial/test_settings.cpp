// Settings: load with correction, the write-back order, and the codes that
// answer from the settings.
#include <cstring>
#include <string>

#include "serial/serial_driver.h"
#include "serial_fixture.h"

namespace {

// Adds nothing to serial_test; the name only groups the settings cases.
class settings_test : public serial_test {};

// The value names in the order op_init and op_exit write them; comparing against write_log checks
// the order as well as which names appear.
const std::vector<std::string> SEVEN = {"Port",    "Baudrate", "Mode",    "Bitrate",
                                        "TxDelay", "Debug",    "RxBuffer"};

TEST_F(settings_test, empty_key_gets_all_seven_defaults_in_order) {
  ASSERT_EQ(host(CODE_INIT, 0, 0, key_word()), 1u);
  EXPECT_EQ(key.write_log, SEVEN);
  for (const std::string& name : SEVEN) {
    std::uint32_t type = 0;
    std::uint32_t v = 0;
    std::uint32_t size = 4;
    // A four-byte buffer fits a DWORD, so a zero return means the value exists and has that size.
    EXPECT_EQ(plat::reg_query_value(&key, name.c_str(), &type, &v, &size), 0) << name;
    EXPECT_EQ(type, plat::REG_DWORD) << name;
  }
  EXPECT_EQ(saved("Port"), 0u);
  EXPECT_EQ(saved("Baudrate"), 19200u);
  EXPECT_EQ(saved("Mode"), 0u);
  EXPECT_EQ(saved("Bitrate"), VORNO ? 9600u : 1200u);
  EXPECT_EQ(saved("TxDelay"), VORNO ? 12u : 25u);
  EXPECT_EQ(saved("Debug"), 0u);
  EXPECT_EQ(saved("RxBuffer"), 0u);
  // op_exit writes the same seven again, in the same order.
  key.write_log.clear();
  host_exit();
  EXPECT_EQ(key.write_log, SEVEN);
}

struct correction {
  const char* name;
  std::uint32_t stored;
  std::uint32_t vorno;  // value written back by op_init
  // The value op_init writes back when the build is not VORNO.
  std::uint32_t kelba;
};

TEST_F(settings_test, stored_values_are_corrected_per_profile) {
  // Read the rows as worked examples. A Port above 4 falls back to 0. Bitrate 9650 becomes 9600 on
  // Vorno and 1200 on Kelba, while 2499 becomes 2400 on both. A TxDelay of 22 becomes 12 on Vorno,
  // but Kelba keeps values up to 255 and turns 256 into 25.
  const correction cases[] = {
      {"Port", 4, 4, 4},
      {"Port", 5, 0, 0},
      {"Port", 0xFFFFFFFF, 0, 0},
      {"Baudrate", 38400, 38400, 19200},
      {"Baudrate", 9600, 19200, 9600},
      {"Baudrate", 76800, 76800, 19200},
      {"Baudrate", 4800, 19200, 4800},
      {"Mode", 7, 7, 7},
      {"Bitrate", 9650, 9600, 1200},
      {"Bitrate", 250, 9600, 1200},
      {"Bitrate", 19200, 19200, 1200},
      {"Bitrate", 2499, 2400, 2400},
      {"Bitrate", 300, 300, 300},
      {"TxDelay", 21, 21, 21},
      {"TxDelay", 22, 12, 22},
      {"TxDelay", 255, 12, 255},
      {"TxDelay", 256, 12, 25},
  };
  for (const correction& c : cases) {
    // Each row gets a fresh key, so the other six values start absent and nothing carries over
    // between rows.
    sim::registry_key k;
    k.set_dword(c.name, c.stored);
    host(CODE_INIT, 0, 0, reinterpret_cast<host_word>(&k));
    std::uint32_t v = 0;
    ASSERT_TRUE(k.get_dword(c.name, &v));
    EXPECT_EQ(v, VORNO ? c.vorno : c.kelba) << c.name << " stored as " << c.stored;
  }
}

TEST_F(settings_test, wrongly_typed_values_count_as_absent) {
  // Each of these four values has a wrong type or a wrong size, the last being a DWORD with no
  // bytes, and each must be replaced by its default.
  key.set_raw("Port", plat::REG_SZ, {'3', 0});
  key.set_raw("Baudrate", plat::REG_QWORD, {0x00, 0x96, 0, 0, 0, 0, 0, 0});
  key.set_raw("TxDelay", plat::REG_BINARY, {5, 0, 0, 0});
  key.set_raw("Bitrate", plat::REG_DWORD, {});
  host(CODE_INIT, 0, 0, key_word());
  EXPECT_EQ(saved("Port"), 0u);
  EXPECT_EQ(saved("Baudrate"), 19200u);
  EXPECT_EQ(saved("TxDelay"), VORNO ? 12u : 25u);
  EXPECT_EQ(saved("Bitrate"), VORNO ? 9600u : 1200u);
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  // Passing a null data pointer reads only the type, which shows that Port was rewritten as a
  // REG_DWORD.
  EXPECT_EQ(plat::reg_query_value(&key, "Port", &type, nullptr, &size), 0);
  EXPECT_EQ(type, plat::REG_DWORD);
}

TEST_F(settings_test, speed_code_and_bit_rate_answer_from_the_setting) {
  struct rate {
    std::uint32_t bits;
    std::uint16_t code;
  };
  // Code times bit rate is always 614400, so 9600 gives 64 and 19200 gives 32.
  const rate vorno_rates[] = {{300, 2048}, {1200, 512}, {2400, 256},
                              {4800, 128}, {9600, 64},  {19200, 32}};
  // Kelba rows stop at 2400, matching its correction table above.
  const rate kelba_rates[] = {{300, 2048}, {1200, 512}, {2400, 256}};
  const std::size_t count = VORNO ? 6 : 3;
  for (std::size_t i = 0; i < count; ++i) {
    const rate& r = VORNO ? vorno_rates[i] : kelba_rates[i];
    key.set_dword("Bitrate", r.bits);
    // The base channel is 7, so the speed code answers only there and gives 0 on channel 8.
    host(CODE_INIT, 7, 0, key_word());
    EXPECT_EQ(host(CODE_SPEED_CODE, 7), r.code) << r.bits;
    EXPECT_EQ(host(CODE_SPEED_CODE, 8), 0u);
    // Bit rate and TX delay answer on every channel.
    EXPECT_EQ(host(CODE_BITRATE, 8), r.bits / 100);
    EXPECT_EQ(host(CODE_GET_TXDELAY, 99), VORNO ? 12u : 25u);
  }
}

TEST_F(settings_test, speed_code_before_init_is_zero) {
  EXPECT_EQ(host(CODE_SPEED_CODE), 0u);
  EXPECT_EQ(host(CODE_BITRATE), 0u);
}

TEST_F(settings_test, set_txdelay_keeps_the_low_byte_on_any_channel_and_marks_a_resend) {
  init();
  txdelay_pending = false;
  // 300 does not fit a byte; only its low byte survives, 300 & 0xFF = 44.
  EXPECT_EQ(host(CODE_SET_TXDELAY, 5, 300), 0u);
  EXPECT_EQ(host(CODE_GET_TXDELAY, 0), 44u);
  EXPECT_TRUE(txdelay_pending);
  // No limit test: Vorno keeps 100 too, op_exit saves it, op_init corrects it.
  host(CODE_SET_TXDELAY, 0, 100);
  host_exit();
  EXPECT_EQ(saved("TxDelay"), 100u);
  host(CODE_INIT, 0, 0, key_word());
  // Vorno resets a reloaded 100 to 12 because it is above 21; Kelba keeps it because it is at most
  // 255.
  EXPECT_EQ(saved("TxDelay"), VORNO ? 12u : 100u);
}

TEST_F(settings_test, channel_label_names_the_port_and_is_never_null) {
  for (std::uint32_t port = 0; port <= 4; ++port) {
    key.set_dword("Port", port);
    // Ports 0 to 4 are tried; port 0 means none is chosen, giving an empty label and a channel
    // that is not ready.
    host(CODE_INIT, 10, 0, key_word());
    const char* label = reinterpret_cast<const char*>(host(CODE_CHANNEL_LABEL, 10));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(std::string(label), port == 0 ? "" : "COM" + std::to_string(port));
    // On a channel other than the base, the label is an empty string rather than null.
    const char* other = reinterpret_cast<const char*>(host(CODE_CHANNEL_LABEL, 11));
    ASSERT_NE(other, nullptr);
    EXPECT_STREQ(other, "");
    // Usable only with a port chosen.
    EXPECT_EQ(host(CODE_CHANNEL_READY, 10), port == 0 ? 0u : 1u);
  }
}

TEST_F(settings_test, identity_comes_from_the_profile) {
  EXPECT_STREQ(reinterpret_cast<const char*>(host(CODE_IDENT)), VORNO ? "Vorno" : "Kelba");
  EXPECT_STREQ(reinterpret_cast<const char*>(host(CODE_VERSION)), "1.0a");
}

}  // namespace
