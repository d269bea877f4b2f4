/*
 * Tests the first-failure error latch, the registry DWORD helpers, the error box and the location
 * names, all against the simulated platform. record_error keeps only the first code, which is its
 * location plus the error number, in the global debug_code. Each test starts from a reset
 * simulator and a cleared latch.
 */
#include <gtest/gtest.h>

#include <thread>

#include "frame/error_latch.h"
#include "frame/locations.h"
#include "platform/sim/sim.h"

namespace {

class Latch : public ::testing::Test {
 protected:
  // debug_code outlives each test, and a code left latched would keep every later record_error
  // from showing.
  void SetUp() override {
    sim::reset();
    debug_code = 0;
  }
};

TEST_F(Latch, FirstFailureWinsWithItsErrorNumberAdded) {
  // 87 is 0x57, so OPEN_SET_STATE plus 87 gives 0x20040057; the second call's code is dropped
  // because one is already latched.
  record_error(serial_loc::OPEN_SET_STATE, 87);
  record_error(serial_loc::OPEN_SET_TIMEOUTS, 5);
  EXPECT_EQ(debug_code.load(), 0x20040057u);

  // A number wider than 16 bits carries into the location.
  debug_code = 0;
  // The number is added, not masked: 0x20010000 plus 0x12345 gives 0x20022345.
  record_error(nubix_loc::BIND_LOAD, 0x12345);
  EXPECT_EQ(debug_code.load(), 0x20022345u);
}

// Fifty rounds of two racing threads; the latch must hold exactly one whole code, never a mix or a
// sum of the two.
TEST_F(Latch, ConcurrentFailuresLatchExactlyOne) {
  for (int round = 0; round < 50; ++round) {
    debug_code = 0;
    std::thread a([] { record_error(0x23010000, 1); });
    std::thread b([] { record_error(0x25010000, 2); });
    a.join();
    b.join();
    const std::uint32_t v = debug_code.load();
    EXPECT_TRUE(v == 0x23010001u || v == 0x25010002u) << std::hex << v;
  }
}

// Only a REG_DWORD of exactly four bytes answers true; the wrong type, the wrong size, a missing
// value, an invalid key and a null key all answer false.
TEST_F(Latch, ReadDwordSettingAnswersAbsentForAnythingButAFourByteDword) {
  sim::registry_key key;
  key.set_dword("Port", 3);
  key.set_raw("Text", plat::REG_SZ, {'3', 0});
  key.set_raw("Wide", plat::REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0});
  key.set_raw("WideDword", plat::REG_DWORD, {1, 0, 0, 0, 0, 0, 0, 0});
  key.set_raw("Binary", plat::REG_BINARY, {1, 0, 0, 0});
  key.set_raw("ShortDword", plat::REG_DWORD, {3, 0});

  std::uint32_t v = 0;
  EXPECT_TRUE(read_dword_setting(&key, "Port", &v));
  EXPECT_EQ(v, 3u);
  for (const char* absent : {"Missing", "Text", "Wide", "WideDword", "Binary", "ShortDword"})
    EXPECT_FALSE(read_dword_setting(&key, absent, &v)) << absent;

  sim::registry_key broken;
  broken.valid = false;
  broken.set_dword("Port", 3);
  EXPECT_FALSE(read_dword_setting(&broken, "Port", &v));
  EXPECT_FALSE(read_dword_setting(nullptr, "Port", &v));
  EXPECT_EQ(debug_code.load(), 0u);  // reading never latches
}

// A write replaces a value of another type, while an invalid key or a failing RegSetValueExA
// leaves things as they were without latching a code.
TEST_F(Latch, WriteDwordSettingStoresADwordAndIgnoresFailures) {
  sim::registry_key key;
  key.set_raw("Port", plat::REG_SZ, {'x', 0});
  write_dword_setting(&key, "Port", 0x01020304);
  std::uint32_t v = 0;
  ASSERT_TRUE(key.get_dword("Port", &v));
  EXPECT_EQ(v, 0x01020304u);

  sim::registry_key broken;
  broken.valid = false;
  write_dword_setting(&broken, "Port", 1);
  sim::fail_call("RegSetValueExA", 1, 5);
  write_dword_setting(&key, "Port", 9);
  ASSERT_TRUE(key.get_dword("Port", &v));
  EXPECT_EQ(v, 0x01020304u);
  EXPECT_FALSE(broken.has("Port"));
  EXPECT_EQ(debug_code.load(), 0u);
}

TEST_F(Latch, ErrorBoxIsOwnerlessWarningWithCaptionError) {
  show_error_box("Failed to load HID.DLL.");
  auto boxes = sim::message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].owner, nullptr);
  EXPECT_EQ(boxes[0].text, "Failed to load HID.DLL.");
  EXPECT_EQ(boxes[0].caption, "Error");
  EXPECT_EQ(boxes[0].type, plat::MB_OK | plat::MB_ICONEXCLAMATION);
}

TEST_F(Latch, EveryLocationHasAName) {
  for (std::uint32_t loc : {serial_loc::OPEN_CREATE_FILE, serial_loc::STATE_MODEM_STATUS,
                            serial_loc::TX_BUFFER_STATUS, serial_loc::SEND_WRITE})
    EXPECT_NE(serial_location_name(loc + 87), nullptr);
  for (std::uint32_t loc : {nubix_loc::BIND_LOAD, nubix_loc::READER_FAILED})
    EXPECT_NE(nubix_location_name(loc), nullptr);
  EXPECT_EQ(serial_location_name(0x20020000), nullptr);  // unused in the serial drivers
}

}  // namespace
