// The host's threads racing each other's calls on the simulated machine. Each
// test repeats a short scene many times so that the scheduler tries many
// interleavings; run them with --gtest_repeat (and under TSan) for more.
#include <future>

#include "serial/serial_driver.h"
#include "serial_fixture.h"
#include "tests/two_receivers.h"

namespace {

class race_test : public serial_test {
 protected:
  void SetUp() override {
    serial_test::SetUp();
    sim::set_jitter(400);
  }

  // Starts fn on n threads at (nearly) the same moment.
  template <typename Fn>
  static void together(int n, Fn fn) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&ready, n, fn, i] {
        ready.fetch_add(1);
        while (ready.load() < n) std::this_thread::yield();
        fn(i);
      });
    for (std::thread& t : threads) t.join();
  }

  // Waits until the receive thread has dropped what it staged before the
  // last send's purge: a poll that begins after the send returned takes the
  // send's discard request before its status query. (Bytes read between the
  // purge and that moment are dropped with the rest.)
  void discard_taken() {
    const int polls = sim::calls("ClearCommError");
    ASSERT_TRUE(eventually([polls] { return sim::calls("ClearCommError") > polls + 1; }));
  }

  // The wire bytes of one transmission of tx_frame as filled by fill_tx.
  static bytes one_transmission() { return modem_frame(KISS_SMACK, payload(30, 7)); }
  static void fill_tx() {
    tx_frame.length = 30;
    tx_frame.txdelay = 0;
    const bytes d = payload(30, 7);
    std::copy(d.begin(), d.end(), tx_frame.data);
  }
};

TEST_F(race_test, two_senders_with_cts_low_get_one_transmission_out) {
  init();
  ASSERT_NE(open_with_frame(), nullptr);
  fill_tx();
  // The TXDELAY frame goes out with the first transmission only.
  ASSERT_EQ(host(CODE_SEND), 1u);
  sim::com(1).take_received();
  for (int round = 0; round < 300; ++round) {
    sim::com(1).set_cts(false);
    std::atomic<int> sent{0};
    together(2, [&sent](int) { sent += static_cast<int>(host(CODE_SEND)); });
    ASSERT_EQ(sent.load(), 1) << "round " << round << ": one write fills the slot";
    ASSERT_EQ(sim::com(1).overlapped_misuse(), 0) << "round " << round;
    sim::com(1).set_cts(true);
    ASSERT_EQ(sim::com(1).take_received(), one_transmission()) << "round " << round;
  }
}

TEST_F(race_test, tx_buffer_and_channel_state_only_ask_while_a_sender_writes) {
  init();
  ASSERT_NE(open_with_frame(), nullptr);
  fill_tx();
  ASSERT_EQ(host(CODE_SEND), 1u);
  sim::com(1).take_received();
  for (int round = 0; round < 300; ++round) {
    // The line stops taking bytes at some moment amid the calls.
    std::atomic<int> sent{0};
    together(4, [&sent, round](int i) {
      if (i == 3) {
        std::this_thread::sleep_for(std::chrono::microseconds(round % 10 * 50));
        sim::com(1).set_cts(false);
        return;
      }
      for (int k = 0; k < 5; ++k) {
        if (i == 0) sent += static_cast<int>(host(CODE_SEND));
        // The transport itself: the dispatcher's pending pair belongs to the
        // one host thread that sends.
        if (i == 1) op_tx_buffer();
        if (i == 2) host(CODE_CHANNEL_STATE);
      }
    });
    ASSERT_EQ(sim::com(1).overlapped_misuse(), 0) << "round " << round;
    sim::com(1).set_cts(true);
    // Every transmission answered 1 arrives whole, and no other.
    bytes expected;
    for (int k = 0; k < sent.load(); ++k) {
      const bytes t = one_transmission();
      expected.insert(expected.end(), t.begin(), t.end());
    }
    ASSERT_EQ(sim::com(1).take_received(), expected) << "round " << round;
    // Asked through the channel state, which only looks: the next round then
    // starts right after a write that ran until CTS came back.
    ASSERT_TRUE(eventually([] { return (host(CODE_CHANNEL_STATE) & STATE_TX_BUSY) == 0; }))
        << "round " << round;
  }
}

TEST_F(race_test, init_while_exit_is_stopping_with_frames_flowing) {
  init();
  std::atomic<bool> done{false};
  std::thread modem([&done] {
    std::uint8_t seed = 0;
    while (!done.load()) {
      sim::com(1).inject(modem_frame(KISS_SMACK, payload(20, seed++)));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // The host's receive thread keeps calling op_receive whatever it answers.
  std::atomic<int> frames{0};
  std::thread receiver([&done, &frames] {
    while (!done.load())
      if (host(CODE_RECEIVE) != 0) ++frames;
  });
  for (int round = 0; round < 40; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 4 * 5));
    together(2, [this](int i) {
      if (i == 0) host_exit();
      if (i == 1) host(CODE_INIT, 0, 0, key_word());
    });
    ASSERT_EQ(sim::com(1).overlapped_misuse(), 0) << "round " << round;
  }
  // Whatever the order was, a last op_init leaves a working driver.
  host(CODE_INIT, 0, 0, key_word());
  const int before = frames.load();
  EXPECT_TRUE(eventually([&] { return frames.load() > before; }, 5000));
  host_exit();
  done = true;
  receiver.join();
  modem.join();
  EXPECT_FALSE(port_open());
}

// A host fault: two threads call op_receive. The port is opened once, and
// every frame the modem sends is answered once, whichever thread gets it.
TEST_F(race_test, two_receive_threads_open_the_port_once_and_get_each_frame_once) {
  init();
  const int opens = sim::com(1).opens();  // the probe's included
  two_receivers receivers([this] { return receive(); });
  ASSERT_TRUE(wait_line_up());
  constexpr int BURSTS = 30;
  for (int burst = 0; burst < BURSTS; ++burst) {
    for (int i = 0; i < 3; ++i)
      sim::com(1).inject(modem_frame(KISS_SMACK, payload(20, static_cast<std::uint8_t>(i))));
    ASSERT_TRUE(eventually([&] { return receivers.answered() >= 3 * (burst + 1); }))
        << "burst " << burst;
  }
  // Nothing answered twice, nothing more to come.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(receivers.answered(), 3 * BURSTS);
  EXPECT_EQ(stats_record()->rx_frames, 3u * BURSTS);
  receivers.stop([this] { host_exit(); });
  EXPECT_EQ(sim::com(1).opens(), opens + 1);
  EXPECT_EQ(debug_code.load(), 0u) << std::hex << debug_code.load();
}

TEST_F(race_test, exit_from_the_receive_thread_itself) {
  for (int round = 0; round < 20; ++round) {
    init();
    auto receiving = std::async(std::launch::async, [this] {
      host_frame* f = nullptr;
      while (f == nullptr) f = receive();
      const std::uint64_t t0 = sim::now_ms();
      host_exit();
      return sim::now_ms() - t0;
    });
    ASSERT_TRUE(wait_line_up());
    sim::com(1).inject(modem_frame(KISS_SMACK, payload(20)));
    ASSERT_EQ(receiving.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LT(receiving.get(), 100u);
    EXPECT_FALSE(port_open());
    EXPECT_EQ(receive(), nullptr);
  }
}

// A send finds a frame coming in and has the decoder reset while the receive
// thread decodes. Sent before the rest arrives, the reset drops that frame
// for certain; sent while the rest arrives, the frame comes whole or not at
// all. Either way the receiver goes on with the frames that follow.
TEST_F(race_test, a_senders_decoder_reset_while_the_receiver_decodes_drops_only_that_frame) {
  init();
  start_receiver();
  ASSERT_TRUE(wait_line_up());
  const bytes a = payload(40, 0x10), b = payload(30, 0x60), c = payload(20, 0x90);
  const bytes wire_a = modem_frame(KISS_SMACK, a);
  const bytes rest(wire_a.begin() + 8, wire_a.end());
  for (int round = 0; round < 60; ++round) {
    const bool racing = round % 2 == 1;
    const std::size_t before = received_count();
    sim::com(1).inject(bytes(wire_a.begin(), wire_a.begin() + 8));
    // Read, then fed before the next status query: a frame is in progress.
    ASSERT_TRUE(eventually([] { return sim::com(1).in_queue() == 0; }));
    const int polls = sim::calls("ClearCommError");
    ASSERT_TRUE(eventually([polls] { return sim::calls("ClearCommError") > polls; }));
    if (racing) {
      together(2, [this, &rest, &b](int i) {
        if (i == 0) send(payload(5), 0);
        if (i == 1) {
          sim::com(1).inject(rest);
          sim::com(1).inject(modem_frame(KISS_SMACK, b));
        }
      });
      discard_taken();
    } else {
      ASSERT_EQ(send(payload(5), 0), 1u) << "round " << round;
      discard_taken();
      sim::com(1).inject(rest);
      sim::com(1).inject(modem_frame(KISS_SMACK, b));
    }
    // The send may have purged what came with it, never what comes after.
    sim::com(1).inject(modem_frame(KISS_SMACK, c));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> g(rx.lock);
      return rx.frames.size() > before && rx.frames.back() == c;
    })) << "round "
        << round;
    std::lock_guard<std::mutex> g(rx.lock);
    const std::vector<bytes> got(rx.frames.begin() + static_cast<std::ptrdiff_t>(before),
                                 rx.frames.end() - 1);
    if (!racing) {
      EXPECT_EQ(got, std::vector<bytes>{b}) << "round " << round;
    } else {
      for (const bytes& f : got) EXPECT_TRUE(f == a || f == b) << "round " << round;
    }
  }
}

}  // namespace
