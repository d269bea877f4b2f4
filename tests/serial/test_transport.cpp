// The port: probing, opening with the line reset, receiving, sending, channel
// state, and every failure location.
#include <algorithm>
#include <future>
#include <string>

#include "frame/locations.h"
#include "serial/serial_driver.h"
#include "serial_fixture.h"

namespace {

class transport_test : public serial_test {};

std::vector<std::string> line_commands(const std::vector<sim::port_event>& events) {
  std::vector<std::string> out;
  for (const sim::port_event& e : events)
    if (e.what.size() == 6 && (e.what.rfind("SET", 0) == 0 || e.what.rfind("CLR", 0) == 0))
      out.push_back(e.what);
  return out;
}

const sim::port_event* find_event(const std::vector<sim::port_event>& events,
                                  const std::string& what) {
  for (const sim::port_event& e : events)
    if (e.what == what) return &e;
  return nullptr;
}

TEST_F(transport_test, probe_records_the_ports_that_open_and_closes_them) {
  init();
  EXPECT_EQ(port_table[0], 1);
  EXPECT_EQ(port_table[1], 0);
  EXPECT_EQ(port_table[2], 3);
  EXPECT_EQ(port_table[3], 0);
  EXPECT_FALSE(port_open(1));
  EXPECT_FALSE(port_open(3));
  EXPECT_EQ(sim::com(1).opens(), 1);
  // Nothing is opened for good before the first op_receive.
  EXPECT_EQ(channel_state(), 0);
  EXPECT_EQ(tx_buffer(), nullptr);
  EXPECT_EQ(send(payload(3), 0), 0u);
}

TEST_F(transport_test, open_resets_the_line_for_one_second_then_raises_dtr_then_rts) {
  init();
  ASSERT_NE(open_with_frame(), nullptr);
  const auto events = sim::com(1).events();
  const std::vector<std::string> sequence = {"CLRRTS", "CLRDTR", "SETDTR", "SETRTS"};
  EXPECT_EQ(line_commands(events), sequence);
  const sim::port_event* low = find_event(events, "CLRDTR");
  const sim::port_event* high = find_event(events, "SETDTR");
  ASSERT_TRUE(low && high);
  EXPECT_GE(high->at_ms - low->at_ms, 1000u);
  EXPECT_LT(high->at_ms - low->at_ms, 1100u);
  EXPECT_TRUE(sim::com(1).dtr());
  EXPECT_TRUE(sim::com(1).rts());
  // The one-second wait (cut short only by op_exit) stands between the two pairs in the machine
  // trace.
  const auto trace = sim::trace_log();
  const auto at = [&trace](const std::string& s) {
    return std::find(trace.begin(), trace.end(), s) - trace.begin();
  };
  EXPECT_LT(at("COM1 CLRDTR"), at("wait 1000"));
  EXPECT_LT(at("COM1 purge 15"), at("wait 1000"));
  EXPECT_LT(at("wait 1000"), at("COM1 SETDTR"));
  EXPECT_LT(at("COM1 SETDTR"), at("COM1 SETRTS"));
  EXPECT_LT(at("COM1 SETRTS"), static_cast<long>(trace.size()));

  host_exit();
  EXPECT_EQ(line_commands(sim::com(1).events()),
            (std::vector<std::string>{"CLRRTS", "CLRDTR", "SETDTR", "SETRTS", "CLRRTS", "CLRDTR"}));
  EXPECT_FALSE(port_open());
}

TEST_F(transport_test, line_settings_keep_only_the_named_bits_as_read) {
  struct start {
    std::uint32_t flags_read;
    std::uint32_t flags_written;
  };
  // Bits 0, 2, 7 and 15-31 stay as read; then bits 0 and 2 are set.
  const start cases[] = {{0xFFFFFFFF, 0xFFFF8085},
                         {0x00000000, 0x00000005},
                         {0x00007F7A, 0x00000005},
                         {0x12348080, 0x12348085}};
  for (const start& c : cases) {
    plat::comm_dcb before{};
    before.length = 28;
    before.baud_rate = 1234;
    before.flags = c.flags_read;
    before.xon_lim = 11;
    before.xoff_lim = 22;
    before.byte_size = 7;
    before.parity = 2;
    before.stop_bits = 2;
    before.xon_char = 0x11;
    before.eof_char = 0x1A;
    sim::com(1).set_dcb(before);
    key.set_dword("Baudrate", VORNO ? 38400 : 4800);
    init();
    ASSERT_NE(open_with_frame(), nullptr);
    const plat::comm_dcb d = sim::com(1).dcb();
    EXPECT_EQ(d.flags, c.flags_written) << std::hex << c.flags_read;
    EXPECT_EQ(d.baud_rate, VORNO ? 38400u : 4800u);
    EXPECT_EQ(d.byte_size, 8);
    EXPECT_EQ(d.parity, plat::NOPARITY);
    EXPECT_EQ(d.stop_bits, plat::ONESTOPBIT);
    EXPECT_EQ(d.xon_lim, 11);
    EXPECT_EQ(d.xoff_lim, 22);
    EXPECT_EQ(d.xon_char, 0x11);
    EXPECT_EQ(d.eof_char, 0x1A);
    const plat::comm_timeouts t = sim::com(1).timeouts();
    EXPECT_EQ(t.read_interval | t.read_total_constant | t.read_total_multiplier |
                  t.write_total_constant | t.write_total_multiplier,
              0u);
    EXPECT_EQ(sim::com(1).in_queue_size(), 4096u);
    EXPECT_EQ(sim::com(1).out_queue_size(), 4096u);
    host_exit();
  }
}

TEST_F(transport_test, unreadable_line_settings_are_built_on_a_cleared_record) {
  plat::comm_dcb before{};
  before.baud_rate = 9600;
  before.flags = 0xFFFFFFFF;
  before.xon_lim = 11;
  before.byte_size = 8;
  sim::com(1).set_dcb(before);
  init();
  sim::fail_call("GetCommState", 1, 31);
  ASSERT_NE(open_with_frame(), nullptr);
  const plat::comm_dcb d = sim::com(1).dcb();
  EXPECT_EQ(d.flags, 0x00000005u);
  EXPECT_EQ(d.xon_lim, 0);
  EXPECT_EQ(d.length, 28u);
  host_exit();
  EXPECT_EQ(saved("Debug"), 0x20030000u + 31);
}

// How a failure location is reached.
enum class path { open, close, poll, send, tx_buffer, state };

struct failure {
  const char* function;
  int nth;  // counted from the start of the path
  path where;
  std::uint32_t location;
};

// Runs one path with the fault armed at its start; answers the "Debug" value
// that op_exit saves.
class location_test : public serial_test {
 protected:
  std::uint32_t run(const failure& f, std::uint32_t error) {
    init();
    const auto arm = [&] { sim::fail_call(f.function, f.nth, error); };
    if (f.where == path::open) arm();
    EXPECT_NE(open_with_frame(payload(20)), nullptr) << f.function;
    sim::com(1).inject({0x55});  // decoder rests in START, input waiting
    switch (f.where) {
      case path::open:
        break;
      case path::close:
        arm();
        break;
      case path::poll: {
        arm();
        // A failed read loses what it took; the modem's next frame arrives.
        auto receiving = std::async(std::launch::async, [this] { return receive(); });
        sim::com(1).inject(modem_frame(KISS_SMACK, payload(30)));
        EXPECT_TRUE(eventually([] { return debug_code.load() != 0; }));
        sim::com(1).inject(modem_frame(KISS_SMACK, payload(30)));
        EXPECT_NE(receiving.get(), nullptr) << "the poll goes on after " << f.function;
        break;
      }
      case path::send:
        arm();
        EXPECT_EQ(send(payload(5), 1), 1u) << "sent all the same";
        break;
      case path::tx_buffer:
        arm();
        EXPECT_NE(tx_buffer(), nullptr) << "the previous counts decide";
        break;
      case path::state:
        // The byte waiting shows; CTS is high.
        EXPECT_EQ(channel_state(), STATE_RX_PENDING);
        arm();
        EXPECT_EQ(channel_state(), STATE_RX_PENDING) << "the previous counts decide";
        break;
    }
    host_exit();
    EXPECT_FALSE(port_open());
    return saved("Debug");
  }
};

TEST_F(location_test, every_failure_is_latched_with_its_error_and_saved_by_exit) {
  const failure cases[] = {
      {"GetCommState", 1, path::open, 0x20030000},
      {"SetCommState", 1, path::open, 0x20040000},
      {"SetCommTimeouts", 1, path::open, 0x20050000},
      {"EscapeCommFunction", 1, path::open, 0x20060000},
      {"EscapeCommFunction", 2, path::open, 0x20070000},
      {"SetupComm", 1, path::open, 0x20080000},
      {"PurgeComm", 1, path::open, 0x20090000},
      {"EscapeCommFunction", 3, path::open, 0x200A0000},
      {"EscapeCommFunction", 4, path::open, 0x200B0000},
      {"EscapeCommFunction", 1, path::close, 0x21010000},
      {"EscapeCommFunction", 2, path::close, 0x21020000},
      {"PurgeComm", 1, path::close, 0x21030000},
      {"ClearCommError", 1, path::poll, 0x23010000},
      {"ReadFile", 1, path::poll, 0x23020000},
      {"GetOverlappedResult", 1, path::poll, 0x23020000},
      {"PurgeComm", 1, path::send, 0x24010000},
      {"ClearCommError", 1, path::tx_buffer, 0x25010000},
      {"ClearCommError", 1, path::state, 0x28010000},
      {"GetCommModemStatus", 1, path::state, 0x28020000},
  };
  for (bool pend : {false, true}) {
    for (const failure& f : cases) {
      // Wine-style reads fail through GetOverlappedResult; Windows-style
      // reads of a waiting byte never call it.
      if (std::string(f.function) == "GetOverlappedResult" && !pend) continue;
      SetUp();
      sim::com(1).set_reads_always_pend(pend);
      EXPECT_EQ(run(f, 87), f.location + 87)
          << f.function << " #" << f.nth << (pend ? " (reads pend)" : "");
    }
  }
  // An error number above 16 bits carries into the location.
  SetUp();
  EXPECT_EQ(run({"SetupComm", 1, path::open, 0}, 0x1FFFF), 0x20080000u + 0x1FFFF);
}

TEST_F(transport_test, port_that_cannot_open_latches_create_file_and_returns_null_each_time) {
  struct unopenable {
    std::uint32_t port;
    std::uint32_t injected;  // CreateFileA fails with this; 0: the port's own answer
    std::uint32_t error;
  };
  const unopenable cases[] = {
      {2, 0, plat::ERR_FILE_NOT_FOUND},                       // COM2 is absent
      {0, 0, plat::ERR_FILE_NOT_FOUND},                       // "COM0" fails the same way
      {1, plat::ERR_ACCESS_DENIED, plat::ERR_ACCESS_DENIED},  // in use by another program
  };
  for (const unopenable& c : cases) {
    SCOPED_TRACE(c.port);
    init(c.port);
    if (c.injected != 0) sim::fail_always("CreateFileA", c.injected);
    const int tries = sim::calls("CreateFileA");
    // Every call tries the open once, then waits a poll step: a host that
    // calls again at once does not spin.
    for (int i = 0; i < 3; ++i) {
      const std::uint64_t t0 = sim::now_ms();
      EXPECT_EQ(receive(), nullptr);
      EXPECT_GE(sim::now_ms() - t0, 10u);
    }
    EXPECT_EQ(sim::calls("CreateFileA") - tries, 3);
    EXPECT_EQ(debug_code.load(), 0x20010000u + c.error);
    host_exit();
    EXPECT_EQ(saved("Debug"), 0x20010000u + c.error);
    // Stopped: null at once, no open tried.
    const std::uint64_t t0 = sim::now_ms();
    EXPECT_EQ(receive(), nullptr);
    EXPECT_LT(sim::now_ms() - t0, 5u);
    EXPECT_EQ(sim::calls("CreateFileA") - tries, 3);
    sim::clear_faults();
  }
}

TEST_F(transport_test, first_failure_stays_until_the_next_init_which_saves_it_once_more) {
  init();
  sim::fail_call("SetCommState", 1, 87);
  sim::fail_call("SetCommTimeouts", 1, 5);
  ASSERT_NE(open_with_frame(), nullptr);
  host_exit();
  EXPECT_EQ(saved("Debug"), 0x20040000u + 87);
  init();
  EXPECT_EQ(saved("Debug"), 0x20040000u + 87);
  EXPECT_EQ(debug_code.load(), 0u);
  host_exit();
  EXPECT_EQ(saved("Debug"), 0u);
}

class receive_test : public serial_test, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    serial_test::SetUp();
    sim::com(1).set_reads_always_pend(GetParam());
  }
};

TEST_P(receive_test, frame_from_the_modem_reaches_the_host_with_base_channel) {
  for (std::uint32_t mode : {KISS_SMACK, KISS_RMNC}) {
    init(1, mode, 200);
    const bytes data = payload(40, 0xB0);  // includes 0xC0 and 0xDB
    bytes wire{FEND, FEND, FEND};
    const bytes frame = modem_frame(mode, data);
    wire.insert(wire.end(), frame.begin(), frame.end());
    host_frame* f = receive_after_open(wire);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f, &rx_frame);
    EXPECT_EQ(f->length, 40);
    EXPECT_EQ(frame_data(f), data);
    EXPECT_EQ(f->channel, 200);
    EXPECT_EQ(f->txdelay, 0);
    EXPECT_EQ(stats_record()->rx_frames, 1u);
    host_exit();
    EXPECT_EQ(saved("RxBuffer"), wire.size()) << "the whole burst was waiting at the first poll";
  }
}

TEST_P(receive_test, two_frames_in_one_burst_come_one_per_call) {
  init(1, KISS_SMACK, 200);
  bytes burst = modem_frame(KISS_SMACK, payload(15, 1));
  const bytes second = modem_frame(KISS_SMACK, payload(398, 2));
  burst.insert(burst.end(), second.begin() + 1, second.end());  // sharing one FEND
  const int reads = sim::calls("ReadFile");
  host_frame* f = receive_after_open(burst);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(frame_data(f), payload(15, 1));
  EXPECT_EQ(sim::calls("ReadFile") - reads, 1) << "everything waiting in one read";
  // The rest was read with it and waits in the driver: still input waiting.
  EXPECT_EQ(sim::com(1).in_queue(), 0u);
  EXPECT_EQ(channel_state(200), STATE_RX_PENDING);
  // The next call decodes it without polling the port or waiting a step.
  const int polls = sim::calls("ClearCommError");
  const std::uint64_t t0 = sim::now_ms();
  f = receive();
  EXPECT_EQ(sim::calls("ClearCommError"), polls);
  EXPECT_LT(sim::now_ms() - t0, 10u);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(frame_data(f), payload(398, 2));
  EXPECT_EQ(f->channel, 200);
  EXPECT_EQ(stats_record()->rx_frames, 2u);
}

TEST_P(receive_test, broken_frames_are_dropped_and_the_next_good_one_arrives) {
  init(1, KISS_RMNC);
  start_receiver();
  ASSERT_TRUE(wait_line_up());
  bytes noise = modem_frame(KISS_RMNC, payload(30), false);       // bad check
  const bytes short_frame = modem_frame(KISS_RMNC, payload(14));  // too short
  const bytes smack = modem_frame(KISS_SMACK, payload(30));       // other variant
  const bytes good = modem_frame(KISS_RMNC, payload(15, 9));
  for (const bytes* b : {&short_frame, &smack, &good})
    noise.insert(noise.end(), b->begin(), b->end());
  sim::com(1).inject(noise);
  ASSERT_TRUE(eventually([this] { return received_count() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop_receiver();
  ASSERT_EQ(rx.frames.size(), 1u);
  EXPECT_EQ(rx.frames[0], payload(15, 9));
}

INSTANTIATE_TEST_SUITE_P(reads, receive_test, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "pending" : "at_once"; });

TEST_F(transport_test, read_whose_byte_was_purged_is_cancelled_and_collected) {
  init();
  start_receiver();
  ASSERT_TRUE(wait_line_up());
  sim::com(1).inject({FEND});
  // Read, then fed before the next status query: the decoder has left HUNT.
  ASSERT_TRUE(eventually([] { return sim::com(1).in_queue() == 0; }));
  const int polls = sim::calls("ClearCommError");
  ASSERT_TRUE(eventually([polls] { return sim::calls("ClearCommError") > polls; }));
  // The receiver counts a byte waiting; op_send purges it before the read.
  sim::hold_next_call("ReadFile");
  sim::com(1).inject({KISS_CMD_SMACK});
  ASSERT_TRUE(sim::wait_call_held(2000));
  EXPECT_EQ(send(payload(3), 0), 1u);
  EXPECT_EQ(sim::com(1).in_queue(), 0u);
  sim::release_held_call();
  ASSERT_TRUE(eventually([] { return debug_code.load() != 0; }));
  EXPECT_EQ(debug_code.load(), 0x23020000u + plat::ERR_OPERATION_ABORTED);
  // The receiver is still alive and takes the next frame.
  sim::com(1).inject(modem_frame(KISS_SMACK, payload(20, 3)));
  ASSERT_TRUE(eventually([this] { return received_count() == 1; }));
  const auto t0 = sim::now_ms();
  stop_receiver();
  EXPECT_LT(sim::now_ms() - t0, 100u);
}

TEST_F(transport_test, status_failure_ends_the_poll_so_the_stop_is_still_seen) {
  init();
  start_receiver();
  ASSERT_TRUE(wait_line_up());
  sim::com(1).inject({FEND, KISS_CMD_SMACK, 1, 2, 3});
  sim::fail_always("ClearCommError", plat::ERR_GEN_FAILURE);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const auto t0 = sim::now_ms();
  stop_receiver();
  EXPECT_LT(sim::now_ms() - t0, 100u);
  EXPECT_TRUE(rx.finished);
  EXPECT_EQ(saved("Debug"), 0x23010000u + plat::ERR_GEN_FAILURE);
}

// Wire bytes of each transmission; the TXDELAY parameter follows the profile.
struct transmission {
  std::uint32_t mode;
  int set_txdelay;  // op_set_txdelay before the send, -1 for none
  std::uint8_t txdelay;
  bytes data;
  bytes vorno;
  bytes kelba;
};

TEST_F(transport_test, transmissions_carry_the_txdelay_parameter_when_due) {
  const bytes abc = {0x61, 0x62, 0x63};
  const bytes smack_abc = {0xC0, 0x80, 0x61, 0x62, 0x63, 0x11, 0x57, 0xC0};
  const bytes rmnc_abc = {0xC0, 0x20, 0x61, 0x62, 0x63, 0xDB, 0xDD, 0x54, 0xC0};
  auto with = [](bytes head, const bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // Starts right after op_init: "TxDelay" is 12 on Vorno, 25 on Kelba.
  const transmission script[] = {
      // The first send carries the parameter even for the stored delay.
      {KISS_SMACK, -1, VORNO ? std::uint8_t{12} : std::uint8_t{25}, abc,
       with({0xC0, 0x01, 0x90}, smack_abc), with({0xC0, 0x01, 0x19}, smack_abc)},
      {KISS_SMACK, -1, VORNO ? std::uint8_t{12} : std::uint8_t{25}, abc, smack_abc, smack_abc},
      {KISS_SMACK, -1, 16, abc, with({0xC0, 0x01, 0xDB, 0xDC}, smack_abc),
       with({0xC0, 0x01, 0x10}, smack_abc)},
      {KISS_SMACK, -1, 21, abc, with({0xC0, 0x01, 0xFC}, smack_abc),
       with({0xC0, 0x01, 0x15}, smack_abc)},
      {KISS_SMACK, -1, 22, abc, with({0xC0, 0x01, 0xFF}, smack_abc),
       with({0xC0, 0x01, 0x16}, smack_abc)},
      {KISS_SMACK, -1, 192, abc, with({0xC0, 0x01, 0xFF}, smack_abc),
       with({0xC0, 0x01, 0xDB, 0xDC}, smack_abc)},
      {KISS_SMACK, -1, 0, abc, with({0xC0, 0x01, 0x00}, smack_abc),
       with({0xC0, 0x01, 0x00}, smack_abc)},
      // op_set_txdelay marks a resend; the frame's own byte is what goes out.
      {KISS_SMACK, 7, 0, abc, with({0xC0, 0x01, 0x00}, smack_abc),
       with({0xC0, 0x01, 0x00}, smack_abc)},
      {KISS_RMNC, -1, 0, abc, rmnc_abc, rmnc_abc},
      {KISS_RMNC, -1, 0, {}, {0xC0, 0x20, 0xDE, 0xFD, 0xC0}, {0xC0, 0x20, 0xDE, 0xFD, 0xC0}},
      {KISS_SMACK, -1, 0, {}, {0xC0, 0x80, 0x01, 0xA0, 0xC0}, {0xC0, 0x80, 0x01, 0xA0, 0xC0}},
      // The check is taken over C0 DB, not over the escaped bytes.
      {KISS_SMACK,
       -1,
       0,
       {0xC0, 0xDB},
       {0xC0, 0x80, 0xDB, 0xDC, 0xDB, 0xDD, 0x11, 0xB3, 0xC0},
       {0xC0, 0x80, 0xDB, 0xDC, 0xDB, 0xDD, 0x11, 0xB3, 0xC0}},
  };
  init();
  ASSERT_NE(open_with_frame(), nullptr);
  int n = 0;
  for (const transmission& t : script) {
    ++n;
    settings.kiss_variant = t.mode;
    if (t.set_txdelay >= 0) host(CODE_SET_TXDELAY, 0, static_cast<host_word>(t.set_txdelay));
    ASSERT_NE(tx_buffer(), nullptr) << "send " << n;
    EXPECT_EQ(send(t.data, t.txdelay), 1u) << "send " << n;
    EXPECT_EQ(sim::com(1).take_received(), VORNO ? t.vorno : t.kelba) << "send " << n;
    // The delay sent becomes the stored one.
    EXPECT_EQ(host(CODE_GET_TXDELAY), t.txdelay) << "send " << n;
  }
}

TEST_F(transport_test, send_after_a_received_frame_discards_unread_input) {
  init();
  ASSERT_NE(open_with_frame(), nullptr);
  sim::com(1).inject({1, 2, 3, 4});
  EXPECT_EQ(send(payload(3), 0), 1u);
  EXPECT_EQ(sim::com(1).in_queue(), 0u);
  // With the decoder hunting again the next send purges nothing.
  sim::com(1).inject({1, 2, 3, 4});
  EXPECT_EQ(send(payload(3), 0), 1u);
  EXPECT_EQ(sim::com(1).in_queue(), 4u);
}

TEST_F(transport_test, tx_buffer_and_send_stamp_the_pending_channel) {
  init(1, KISS_SMACK, 50);
  ASSERT_NE(open_with_frame(), nullptr);
  tx_frame.channel = 0x77;
  ASSERT_EQ(tx_buffer(50), &tx_frame);
  EXPECT_EQ(tx_buffer(51), nullptr);
  EXPECT_EQ(send(payload(3), 0), 1u);
  EXPECT_EQ(tx_frame.channel, 0x77) << "no pending frame, no stamp";
  EXPECT_FALSE(sim::com(1).take_received().empty());
  ASSERT_EQ(tx_buffer(50), &tx_frame);
  EXPECT_EQ(send(payload(3), 0), 1u);
  EXPECT_EQ(tx_frame.channel, 0);
  // Above 400 bytes, or below 0, the frame is declined whole.
  for (const std::int16_t length : {401, -1, -32768}) {
    ASSERT_EQ(tx_buffer(50), &tx_frame);
    sim::com(1).take_received();
    tx_frame.length = length;
    EXPECT_EQ(host(CODE_SEND), 0u) << length;
    EXPECT_TRUE(sim::com(1).take_received().empty()) << length;
  }
  EXPECT_EQ(send(payload(3), 0), 1u) << "the next good frame goes out";
}

TEST_F(transport_test, held_output_makes_the_transmitter_busy_until_cts_returns) {
  // Windows counts the held bytes in the output queue; Wine counts none, and
  // then only the pending write tells.
  for (const bool count_hidden : {false, true}) {
    SCOPED_TRACE(count_hidden ? "output count hidden" : "output counted");
    init();
    ASSERT_NE(open_with_frame(), nullptr);
    sim::com(1).set_output_count_hidden(count_hidden);
    sim::com(1).set_cts(false);
    ASSERT_EQ(send(payload(10), 0), 1u);
    EXPECT_GT(sim::com(1).out_queue(), 0u);
    sim::com(1).inject({1, 2, 3});
    // Output queued: busy alone, whatever CTS and the input say.
    EXPECT_EQ(channel_state(), STATE_TX_BUSY);
    EXPECT_EQ(tx_buffer(), nullptr);
    // The write still owns its buffer and record: nothing new starts.
    EXPECT_EQ(send(payload(10, 0x40), 0), 0u);
    EXPECT_TRUE(sim::com(1).take_received().empty());
    sim::com(1).set_cts(true);
    // The first transmission as it was encoded, and nothing of the refused one.
    bytes first{0xC0, 0x01, 0x00};
    const bytes frame = modem_frame(KISS_SMACK, payload(10));
    first.insert(first.end(), frame.begin(), frame.end());
    EXPECT_EQ(sim::com(1).take_received(), first);
    EXPECT_EQ(channel_state(), STATE_RX_PENDING);
    EXPECT_EQ(tx_buffer(), &tx_frame);
    EXPECT_EQ(sim::com(1).overlapped_misuse(), 0);
    host_exit();
  }
}

TEST_F(transport_test, channel_state_reports_dcd_and_waiting_input_when_idle) {
  init(1, KISS_SMACK, 9);
  EXPECT_EQ(channel_state(9), 0) << "port not open yet";
  EXPECT_EQ(channel_state(10), STATE_WRONG_CHANNEL);
  ASSERT_NE(open_with_frame(), nullptr);
  EXPECT_EQ(channel_state(9), 0);
  EXPECT_EQ(channel_state(10), STATE_WRONG_CHANNEL);
  sim::com(1).inject({1, 2, 3});
  sim::com(1).set_cts(false);
  EXPECT_EQ(channel_state(9), STATE_DCD | STATE_RX_PENDING);
  // An unreadable modem status does not report the channel busy.
  sim::fail_call("GetCommModemStatus", 1, plat::ERR_NOT_SUPPORTED);
  EXPECT_EQ(channel_state(9), STATE_RX_PENDING);
  EXPECT_EQ(debug_code.load(), 0x28020000u + plat::ERR_NOT_SUPPORTED);
  host_exit();
  EXPECT_EQ(channel_state(9), 0) << "closed after stop";
}

// Receiving at line rate: what one read took waits in the driver, and the
// stop, the sender's purge and the channel state see it as waiting input.
class staged_test : public serial_test {};

TEST_F(staged_test, send_mid_frame_discards_the_staged_bytes_with_the_queued_ones) {
  init();
  ASSERT_NE(open_with_frame(), nullptr);
  const bytes second = modem_frame(KISS_SMACK, payload(40, 2));
  const bytes third = modem_frame(KISS_SMACK, payload(20, 3));
  // The first frame and half of the second come in one read.
  bytes burst = modem_frame(KISS_SMACK, payload(20, 1));
  burst.insert(burst.end(), second.begin(), second.begin() + 20);
  sim::com(1).inject(burst);
  ASSERT_NE(receive(), nullptr);
  ASSERT_EQ(sim::com(1).in_queue(), 0u);
  ASSERT_EQ(channel_state(), STATE_RX_PENDING);
  sim::com(1).inject({1, 2, 3});
  // The receiver rests in START: the send throws away the port's input and,
  // through the receive thread, the staged half frame.
  EXPECT_EQ(send(payload(3), 0), 1u);
  EXPECT_EQ(sim::com(1).in_queue(), 0u);
  EXPECT_EQ(channel_state(), 0) << "nothing waits any more";
  bytes rest(second.begin() + 20, second.end());
  rest.insert(rest.end(), third.begin(), third.end());
  sim::com(1).inject(rest);
  host_frame* f = receive();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(frame_data(f), payload(20, 3)) << "the half frame was not completed";
}

// Staged bytes are decoded without a wait; once they are used up without a
// frame, the call polls the port in steps again.
TEST_F(staged_test, half_a_frame_left_staged_is_decoded_at_once_then_the_port_polled_in_steps) {
  init();
  ASSERT_NE(open_with_frame(), nullptr);
  const bytes second = modem_frame(KISS_SMACK, payload(20, 2));
  bytes burst = modem_frame(KISS_SMACK, payload(20, 1));
  burst.insert(burst.end(), second.begin(), second.begin() + 10);
  sim::com(1).inject(burst);
  host_frame* f = receive();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(frame_data(f), payload(20, 1));
  const int polls = sim::calls("ClearCommError");
  const std::uint64_t t0 = sim::now_ms();
  auto receiving = std::async(std::launch::async, [this] { return frame_data(receive()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int made = sim::calls("ClearCommError") - polls;
  const std::uint64_t elapsed = sim::now_ms() - t0;
  EXPECT_LE(static_cast<std::uint64_t>(made), elapsed / 10 + 2) << "polls without a step between";
  sim::com(1).inject(bytes(second.begin() + 10, second.end()));
  EXPECT_EQ(receiving.get(), payload(20, 2));
}

TEST_F(staged_test, stop_is_seen_between_frames_of_one_read) {
  init();
  ASSERT_NE(open_with_frame(), nullptr);
  bytes burst;
  for (std::uint8_t i = 0; i < 40; ++i) {
    const bytes f = modem_frame(KISS_SMACK, payload(20, i));
    burst.insert(burst.end(), f.begin(), f.end());
  }
  sim::com(1).inject(burst);
  start_receiver();
  ASSERT_TRUE(eventually([this] { return received_count() >= 1; }));
  const std::uint64_t t0 = sim::now_ms();
  stop_receiver();
  EXPECT_LT(sim::now_ms() - t0, 100u);
  EXPECT_TRUE(rx.finished);
  // Frames of the same read in order, none twice.
  for (std::size_t i = 0; i < rx.frames.size(); ++i)
    EXPECT_EQ(rx.frames[i], payload(20, static_cast<std::uint8_t>(i)));
}

TEST_F(staged_test, short_frames_back_to_back_beyond_100_a_second_arrive_all) {
  // 20-byte frames at 300 a second of simulated time, paced by the
  // simulated clock: three per 10 ms poll step.
  constexpr int FRAMES = 600;
  init();
  start_receiver();
  ASSERT_TRUE(wait_line_up());
  const std::uint64_t t0 = sim::now_ms();
  std::thread modem([t0] {
    int sent = 0;
    while (sent < FRAMES) {
      const int due = static_cast<int>((sim::now_ms() - t0) * 3 / 10) + 1;
      bytes wire;
      for (; sent < due && sent < FRAMES; ++sent) {
        const bytes f = modem_frame(KISS_SMACK, payload(20, static_cast<std::uint8_t>(sent)));
        wire.insert(wire.end(), f.begin(), f.end());
      }
      if (!wire.empty()) sim::com(1).inject(wire);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  modem.join();
  const std::uint64_t sent_in = sim::now_ms() - t0;
  ASSERT_TRUE(eventually([this] { return received_count() == FRAMES; }, 10000))
      << received_count() << " of " << FRAMES;
  const std::uint64_t all_in = sim::now_ms() - t0;
  stop_receiver();
  for (int i = 0; i < FRAMES; ++i)
    ASSERT_EQ(rx.frames[static_cast<std::size_t>(i)], payload(20, static_cast<std::uint8_t>(i)));
  // Delivered as fast as they came (within one step), far above 100 a second.
  EXPECT_LT(all_in, sent_in + 50);
  EXPECT_GT(FRAMES * 1000 / all_in, 200u);
}

TEST_F(transport_test, write_that_fails_at_once_is_not_reported_sent) {
  init();
  ASSERT_NE(open_with_frame(), nullptr);
  sim::fail_call("WriteFile", 1, plat::ERR_GEN_FAILURE);
  EXPECT_EQ(send(payload(5), 0), 0u);
  EXPECT_EQ(debug_code.load(), 0x24020000u + plat::ERR_GEN_FAILURE);
  // Nothing runs, though the failed call left the write's event reset (as
  // Windows does): the transmitter is free and the next send goes out.
  EXPECT_EQ(tx_buffer(), &tx_frame);
  EXPECT_EQ(channel_state() & STATE_TX_BUSY, 0);
  ASSERT_EQ(send(payload(5), 0), 1u);
  EXPECT_EQ(sim::com(1).take_received().back(), FEND);
}

// The port is taken for gone after three failed poll steps in a row; a good
// step between failures (an empty port, or a read) starts the count afresh.
TEST_F(transport_test, scattered_poll_failures_keep_a_healthy_port) {
  struct scatter {
    const char* what;
    bool frame_waiting;         // the third status query finds it and it is read
    std::vector<int> failures;  // which status queries fail, counted from the start
  } const cases[] = {
      {"a read between", true, {1, 2, 4}},
      {"an empty port between", false, {1, 2, 4, 5}},
  };
  for (const scatter& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    init();
    ASSERT_NE(open_with_frame(), nullptr);
    const int opens = sim::com(1).opens();
    if (c.frame_waiting) sim::com(1).inject(modem_frame(KISS_SMACK, payload(20, 1)));
    const int queries = sim::calls("ClearCommError");
    sim::fail_calls("ClearCommError", c.failures, plat::ERR_GEN_FAILURE);
    start_receiver();
    ASSERT_TRUE(eventually([queries] { return sim::calls("ClearCommError") >= queries + 7; }));
    sim::com(1).inject(modem_frame(KISS_SMACK, payload(20, 2)));
    ASSERT_TRUE(eventually([this, &c] { return received_count() == (c.frame_waiting ? 2u : 1u); }));
    EXPECT_EQ(rx.frames.back(), payload(20, 2));
    EXPECT_EQ(sim::com(1).opens(), opens) << "the port was dropped";
    EXPECT_EQ(debug_code.load(), 0x23010000u + plat::ERR_GEN_FAILURE);
    stop_receiver();
    rx.frames.clear();
  }
}

// Three failed status queries in a row are a port gone: the third closes it
// and the receive call answers null.
TEST_F(transport_test, third_failed_poll_in_a_row_closes_the_port) {
  init();
  ASSERT_NE(open_with_frame(), nullptr);
  const int queries = sim::calls("ClearCommError");
  sim::fail_calls("ClearCommError", {1, 2, 3}, plat::ERR_GEN_FAILURE);
  start_receiver();
  ASSERT_TRUE(eventually([this] { return rx.finished.load(); }));
  EXPECT_EQ(sim::calls("ClearCommError") - queries, 3);
  EXPECT_FALSE(port_open());
  EXPECT_EQ(debug_code.load(), 0x23010000u + plat::ERR_GEN_FAILURE);
}

// While the port is gone, a name that still opens without a port behind it
// (Wine) is closed again at once: every call tries one open and answers null
// after one poll step.
TEST_F(transport_test, each_try_to_reopen_a_gone_port_costs_one_step) {
  init();
  ASSERT_NE(open_with_frame(), nullptr);
  sim::com(1).set_opens_when_absent(true);
  sim::com(1).set_present(false);
  EXPECT_EQ(receive(), nullptr) << "the call that finds it gone";
  EXPECT_FALSE(port_open());
  const int tries = sim::calls("CreateFileA");
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t t0 = sim::now_ms();
    EXPECT_EQ(receive(), nullptr);
    const std::uint64_t took = sim::now_ms() - t0;
    EXPECT_GE(took, 10u);
    EXPECT_LT(took, 20u);
  }
  EXPECT_EQ(sim::calls("CreateFileA") - tries, 3);
  EXPECT_EQ(sim::open_handle_count(), handles_at_start + 3) << "only the three events";
}

// The receive thread closes a port that has gone away only once no sender or
// asker is inside with its handle.
TEST_F(transport_test, port_that_goes_away_is_closed_after_the_asker_using_it_leaves) {
  init();
  start_receiver();
  ASSERT_TRUE(wait_line_up());
  sim::hold_next_call("GetCommModemStatus");
  auto asking = std::async(std::launch::async, [this] { return channel_state(); });
  ASSERT_TRUE(sim::wait_call_held(2000));
  const std::size_t handles = sim::open_handle_count();
  const int queries = sim::calls("ClearCommError");
  sim::com(1).set_present(false);
  ASSERT_TRUE(eventually([queries] { return sim::calls("ClearCommError") >= queries + 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(sim::open_handle_count(), handles) << "closed under the asker";
  EXPECT_FALSE(rx.finished.load());
  sim::release_held_call();
  asking.get();
  EXPECT_TRUE(eventually([this] { return rx.finished.load(); }));
  EXPECT_EQ(sim::open_handle_count(), handles - 1);
}

// From the moment the receive thread starts closing a port that went away,
// senders and askers find no port: none writes to a handle being closed.
TEST_F(transport_test, senders_keep_off_a_gone_port_while_it_is_closed) {
  init();
  start_receiver();
  ASSERT_TRUE(wait_line_up());
  sim::hold_next_call("serial::port_close");
  sim::com(1).set_present(false);
  ASSERT_TRUE(sim::wait_call_held(2000));
  const std::vector<std::string> port_calls = {"ClearCommError", "GetCommModemStatus", "WriteFile"};
  const auto before = sim::call_counts(port_calls);
  EXPECT_EQ(tx_buffer(), nullptr);
  EXPECT_EQ(send(payload(20), 12), 0u);
  EXPECT_EQ(channel_state(), 0u);
  EXPECT_EQ(sim::call_counts(port_calls), before);
  sim::release_held_call();
  EXPECT_TRUE(eventually([this] { return rx.finished.load(); }));
}

// A second caller of op_receive while the first is inside, opening the port
// or polling it, waits one poll step and answers null, and makes no call on
// the port: the owner's frame stays the owner's.
TEST_F(transport_test, second_receive_call_waits_a_step_and_leaves_the_port_to_the_first) {
  struct held_in {
    const char* function;
    bool port_open_before;
  } const cases[] = {{"SetCommState", false}, {"ClearCommError", true}};
  for (const held_in& c : cases) {
    SCOPED_TRACE(c.function);
    SetUp();
    init();
    const int opens = sim::com(1).opens();  // the probe's included
    if (c.port_open_before) {
      ASSERT_NE(open_with_frame(), nullptr);
    }
    sim::com(1).inject(modem_frame(KISS_SMACK, payload(20, 9)));
    sim::hold_next_call(c.function);
    auto owner = std::async(std::launch::async, [this] {
      host_frame* f = receive();
      return f != nullptr ? frame_data(f) : bytes{};
    });
    ASSERT_TRUE(sim::wait_call_held(2000));
    const std::vector<std::string> port_calls = {"CreateFileA", "ClearCommError", "ReadFile",
                                                 "PurgeComm"};
    const auto before = sim::call_counts(port_calls);
    const std::uint64_t t0 = sim::now_ms();
    EXPECT_EQ(receive(), nullptr);
    EXPECT_GE(sim::now_ms() - t0, 10u) << "a host that calls again at once does not spin";
    EXPECT_EQ(sim::call_counts(port_calls), before);
    sim::release_held_call();
    if (!c.port_open_before) {
      // The open's purge took the frame; the modem sends it again.
      ASSERT_TRUE(wait_line_up());
      sim::com(1).inject(modem_frame(KISS_SMACK, payload(20, 9)));
    }
    EXPECT_EQ(owner.get(), payload(20, 9));
    EXPECT_EQ(sim::com(1).opens(), opens + 1);
    EXPECT_EQ(debug_code.load(), 0u) << std::hex << debug_code.load();
    host_exit();
  }
}

TEST_F(transport_test, port_that_goes_away_is_closed_and_reopened_when_it_returns) {
  init();
  // The host's receive thread: calls op_receive over and over, nulls too.
  std::atomic<bool> done{false};
  std::mutex lock;
  std::vector<bytes> frames;
  std::thread receiver([&] {
    while (!done.load())
      if (host_frame* f = receive()) {
        std::lock_guard<std::mutex> g(lock);
        frames.push_back(frame_data(f));
      }
  });
  const auto count = [&] {
    std::lock_guard<std::mutex> g(lock);
    return frames.size();
  };
  ASSERT_TRUE(wait_line_up());
  sim::com(1).inject(modem_frame(KISS_SMACK, payload(20, 1)));
  ASSERT_TRUE(eventually([&] { return count() == 1; }));
  // Unplugged; meanwhile a reopen finds the name but no port behind it (as
  // under Wine), and the driver keeps trying.
  sim::com(1).set_opens_when_absent(true);
  const int line_reads = sim::calls("GetCommState");
  sim::com(1).set_present(false);
  ASSERT_TRUE(eventually([line_reads] { return sim::calls("GetCommState") >= line_reads + 3; }));
  EXPECT_EQ(debug_code.load(), 0x23010000u + plat::ERR_NOT_READY);
  EXPECT_EQ(tx_buffer(), nullptr);
  EXPECT_EQ(send(payload(5), 0), 0u);
  EXPECT_EQ(channel_state(), 0);
  // Every failed reopen closed what it opened.
  EXPECT_TRUE(eventually([this] { return sim::open_handle_count() == handles_at_start + 3; }))
      << "only the three events";
  // Back: the next try opens it, and frames flow again.
  const int opens = sim::com(1).opens();
  sim::com(1).set_present(true);
  ASSERT_TRUE(eventually([opens] { return sim::com(1).opens() > opens; }));
  ASSERT_TRUE(wait_line_up());
  sim::com(1).inject(modem_frame(KISS_SMACK, payload(20, 2)));
  ASSERT_TRUE(eventually([&] { return count() == 2; }));
  EXPECT_EQ(frames[1], payload(20, 2));
  ASSERT_TRUE(eventually([this] { return tx_buffer() != nullptr; }));
  EXPECT_EQ(send(payload(5), 0), 1u);
  done = true;
  host_exit();
  receiver.join();
}

}  // namespace
