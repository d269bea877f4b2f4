// Start and stop: op_exit in every state, repeated init and exit, and the
// dispatcher's channel rules as the serial driver answers them.
#include <future>

#include "serial/serial_driver.h"
#include "serial_fixture.h"

namespace {

class lifecycle_test : public serial_test {
 protected:
  // Runs op_exit and answers how long it took in simulated milliseconds.
  std::uint64_t timed_exit() {
    const std::uint64_t t0 = sim::now_ms();
    host_exit();
    return sim::now_ms() - t0;
  }
};

TEST_F(lifecycle_test, exit_before_init_saves_nothing_and_touches_no_port) {
  key.set_dword("Port", 2);
  key.set_dword("Baudrate", 38400);
  key.set_dword("Mode", 1);
  EXPECT_LT(timed_exit(), 100u);
  EXPECT_TRUE(key.write_log.empty()) << "the stored settings stay";
  EXPECT_EQ(saved("Port"), 2u);
  EXPECT_EQ(saved("Baudrate"), 38400u);
  EXPECT_EQ(saved("Mode"), 1u);
  EXPECT_EQ(sim::com(1).opens(), 0);
  EXPECT_EQ(receive(), nullptr) << "stopped until the next op_init";
  EXPECT_EQ(sim::com(1).opens(), 0);
}

TEST_F(lifecycle_test, exit_in_ready_returns_at_once) {
  init();
  EXPECT_LT(timed_exit(), 100u);
  EXPECT_EQ(sim::com(1).opens(), 1) << "only the probe";
}

TEST_F(lifecycle_test, exit_while_the_receive_thread_waits_returns_after_its_next_step) {
  init();
  start_receiver();
  ASSERT_TRUE(wait_line_up());
  std::this_thread::sleep_for(std::chrono::milliseconds(25));
  // Bounded by the receive thread's steps, not by the clock: an idle step
  // polls the port once, and the step after the stop request polls no more.
  // (A wall-clock bound would also measure how long a loaded machine leaves
  // that thread unscheduled.)
  const int polls = sim::calls("ClearCommError");
  EXPECT_LT(timed_exit(), 1000u);
  EXPECT_LE(sim::calls("ClearCommError") - polls, 2);
  EXPECT_TRUE(eventually([this] { return rx.finished.load(); }, 100));
  EXPECT_FALSE(port_open());
  EXPECT_FALSE(sim::com(1).rts());
  EXPECT_FALSE(sim::com(1).dtr());
  rx.thread.join();
  // From now on op_receive answers null at once and opens nothing.
  const int opens = sim::com(1).opens();
  EXPECT_EQ(receive(), nullptr);
  EXPECT_EQ(sim::com(1).opens(), opens);
}

TEST_F(lifecycle_test, exit_during_a_port_open_waits_for_the_open_then_closes) {
  init();
  sim::hold_next_call("SetCommState");
  start_receiver();
  ASSERT_TRUE(sim::wait_call_held(2000));
  auto exiting = std::async(std::launch::async, [this] {
    host_exit();
    return sim::now_ms();
  });
  EXPECT_EQ(exiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "op_exit must not close the port under the open";
  const std::uint64_t released = sim::now_ms();
  sim::release_held_call();
  ASSERT_EQ(exiting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  // The stop cuts the open's one-second line reset short: one step, not a
  // second.
  EXPECT_LT(exiting.get() - released, 100u);
  EXPECT_TRUE(eventually([this] { return rx.finished.load(); }, 100));
  rx.thread.join();
  EXPECT_FALSE(port_open());
  EXPECT_EQ(sim::com(1).overlapped_misuse(), 0);
}

TEST_F(lifecycle_test, no_frame_is_taken_before_the_port_is_set_up_and_purged) {
  init();
  // Held at the purge that discards whatever was queued before the open.
  sim::hold_next_call("PurgeComm");
  start_receiver();
  ASSERT_TRUE(sim::wait_call_held(2000));
  EXPECT_EQ(tx_buffer(), nullptr);
  EXPECT_EQ(send(payload(20), 3), 0u);
  EXPECT_EQ(host(CODE_CHANNEL_STATE), 0u);
  sim::release_held_call();
  ASSERT_TRUE(wait_line_up());
  ASSERT_TRUE(eventually([this] { return tx_buffer() != nullptr; }));
  EXPECT_EQ(send(payload(20), 3), 1u);
  EXPECT_FALSE(sim::com(1).take_received().empty());
  stop_receiver();
}

TEST_F(lifecycle_test, exit_with_the_port_open_and_no_receive_thread_closes_it_itself) {
  init();
  ASSERT_NE(open_with_frame(), nullptr);
  EXPECT_TRUE(port_open());
  EXPECT_LT(timed_exit(), 100u);
  EXPECT_FALSE(port_open());
}

TEST_F(lifecycle_test, exit_with_a_write_held_by_cts_cancels_it) {
  init();
  ASSERT_NE(open_with_frame(), nullptr);
  sim::com(1).set_cts(false);
  ASSERT_EQ(send(payload(50), 0), 1u);
  ASSERT_GT(sim::com(1).out_queue(), 0u);
  EXPECT_LT(timed_exit(), 100u);
  EXPECT_FALSE(port_open());
  EXPECT_EQ(sim::com(1).out_queue(), 0u);
}

TEST_F(lifecycle_test, send_that_finds_the_stop_after_encoding_writes_nothing) {
  init();
  ASSERT_NE(open_with_frame(), nullptr);  // decoder rests in START: op_send purges
  sim::hold_next_call("PurgeComm");
  auto sending = std::async(std::launch::async, [this] { return send(payload(5), 3); });
  ASSERT_TRUE(sim::wait_call_held(2000));
  auto exiting = std::async(std::launch::async, [this] { return timed_exit(); });
  EXPECT_EQ(exiting.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  sim::release_held_call();
  EXPECT_EQ(sending.get(), 0u);
  EXPECT_LT(exiting.get(), 100u);
  EXPECT_TRUE(sim::com(1).take_received().empty());
  EXPECT_FALSE(port_open());
}

// A call counts itself in before it reads the stop request: one paused
// between the two keeps op_exit from closing the port, then sees the stop
// and sends nothing.
TEST_F(lifecycle_test, call_paused_at_the_gate_keeps_exit_waiting_then_sees_the_stop) {
  init();
  ASSERT_NE(open_with_frame(), nullptr);
  sim::com(1).take_received();
  sim::hold_next_call("call_gate::enter");
  auto sending = std::async(std::launch::async, [this] { return send(payload(5), 3); });
  ASSERT_TRUE(sim::wait_call_held(2000));
  auto exiting = std::async(std::launch::async, [this] { return timed_exit(); });
  EXPECT_EQ(exiting.wait_for(std::chrono::milliseconds(40)), std::future_status::timeout);
  EXPECT_TRUE(port_open());
  sim::release_held_call();
  EXPECT_EQ(sending.get(), 0u);
  exiting.get();
  EXPECT_TRUE(sim::com(1).take_received().empty());
  EXPECT_FALSE(port_open());
}

TEST_F(lifecycle_test, second_init_while_open_and_second_exit_leave_nothing_open) {
  init();
  start_receiver();
  ASSERT_TRUE(wait_line_up());
  // op_init again without op_exit: the old run stops (the receive thread
  // gets null), the port is free and probed again, and a new receive thread
  // opens it anew.
  init();
  EXPECT_EQ(port_table[0], 1) << "COM1 was closed before the probe";
  ASSERT_TRUE(eventually([this] { return rx.finished.load(); }));
  rx.thread.join();
  start_receiver();
  ASSERT_TRUE(eventually([] { return sim::com(1).opens() == 4; }));
  ASSERT_TRUE(wait_line_up());
  sim::com(1).inject(modem_frame(KISS_SMACK, payload(20)));
  ASSERT_TRUE(eventually([this] { return received_count() == 1; }));
  stop_receiver();
  const int closes = sim::calls("CloseHandle");
  host_exit();
  EXPECT_EQ(sim::calls("CloseHandle"), closes) << "a second op_exit closes nothing";
  EXPECT_EQ(sim::open_handle_count(), handles_at_start);
}

TEST_F(lifecycle_test, init_clears_all_statistics_and_reset_clears_the_first_24_bytes) {
  init();
  auto* raw = reinterpret_cast<std::uint8_t*>(stats_record());
  ASSERT_NE(open_with_frame(), nullptr);
  EXPECT_EQ(stats_record()->rx_frames, 1u);
  // A reset flag of 0x100 has a low byte of 0: nothing is cleared.
  EXPECT_EQ(host(CODE_STATISTICS, 0, 0x100), reinterpret_cast<host_word>(raw));
  EXPECT_EQ(stats_record()->rx_frames, 1u);
  EXPECT_EQ(host(CODE_STATISTICS, 1, 1), 0u) << "wrong channel: null, nothing cleared";
  EXPECT_EQ(stats_record()->rx_frames, 1u);
  host(CODE_STATISTICS, 0, 1);
  EXPECT_EQ(stats_record()->rx_frames, 0u);
  sim::com(1).inject(modem_frame(KISS_SMACK, payload(20)));
  ASSERT_NE(receive(), nullptr);
  EXPECT_EQ(stats_record()->rx_frames, 1u) << "counts again from 0";
  host_exit();
  // The driver never writes bytes 24-39 but op_init clears them.
  for (int i = 24; i < 40; ++i) raw[i] = 0xAA;
  init();
  for (int i = 0; i < 40; ++i) EXPECT_EQ(raw[i], 0) << i;
}

TEST_F(lifecycle_test, channel_300_becomes_base_44_and_other_channels_get_their_answers) {
  host(CODE_SET_CHANNEL_WORD, 0, 0, 0x12345);
  init(3, KISS_SMACK, 300);
  EXPECT_EQ(host(CODE_GET_CHANNEL_WORD, 99), 0x2345u) << "the word survives op_init";
  EXPECT_EQ(host(CODE_CHANNEL_READY, 44), 1u);
  EXPECT_EQ(host(CODE_CHANNEL_READY, 300), 1u);
  EXPECT_EQ(host(CODE_CHANNEL_READY, 45), 0u);
  EXPECT_EQ(host(CODE_SET_CHANNEL_WORD, 45, 0, 7), 0u);
  EXPECT_EQ(host(CODE_GET_CHANNEL_WORD, 45), 0x2345u);
  EXPECT_EQ(host(CODE_SET_CHANNEL_WORD, 300, 0, 7), 1u);
  EXPECT_EQ(host(CODE_GET_CHANNEL_WORD, 1), 7u);
  EXPECT_STREQ(reinterpret_cast<const char*>(host(CODE_CHANNEL_LABEL, 300)), "COM3");
  EXPECT_STREQ(reinterpret_cast<const char*>(host(CODE_CHANNEL_LABEL, 45)), "");
  EXPECT_EQ(host(CODE_CHANNEL_STATE, 45), 5u);
  EXPECT_EQ(host(CODE_SPEED_CODE, 45), 0u);
  EXPECT_EQ(host(CODE_TX_BUFFER, 45), 0u);
  host(CODE_SET_TXDELAY, 45, 9);
  EXPECT_EQ(host(CODE_GET_TXDELAY, 45), 9u);
  EXPECT_EQ(host(CODE_BITRATE, 45), host(CODE_BITRATE, 44));
  for (std::uint32_t code : {0u, 14u, 15u, 23u, 24u, 1000u}) EXPECT_EQ(host(code, 44, 1, 1), 0u);
  EXPECT_EQ(host(CODE_INTERFACE, 9), 1u);
  EXPECT_EQ(host(CODE_CHANNEL_COUNT, 9), 1u);
}

// A receive call pausing between polls is outside the gate, so a stop need
// not wait for it. Should a new run begin before the pause ends, the call
// belongs to the run that was stopped: it answers null and touches nothing of
// the new one (no poll of the port, nothing latched).
TEST_F(lifecycle_test,
       a_receive_call_paused_across_a_restart_answers_null_and_leaves_the_new_run_alone) {
  init();
  ASSERT_NE(open_with_frame(), nullptr);
  sim::hold_next_call("call_gate::pause_outside");
  auto receiving = std::async(std::launch::async, [this] { return receive(); });
  ASSERT_TRUE(sim::wait_call_held(2000));
  host_exit();
  init();
  const int polls = sim::calls("ClearCommError");
  sim::release_held_call();
  EXPECT_EQ(receiving.get(), nullptr);
  EXPECT_EQ(sim::calls("ClearCommError"), polls);
  EXPECT_EQ(debug_code, 0u);
  // The new run's own receive thread opens the port and gets its frames.
  EXPECT_NE(open_with_frame(), nullptr);
}

}  // namespace
