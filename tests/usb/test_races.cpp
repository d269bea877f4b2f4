// Nubix under the host's threads: a modem that stops taking reports, a start
// issued while a stop is still under way, and the ring emptied while the
// receive thread takes from it.
#include "tests/two_receivers.h"
#include "tests/usb/nubix_fixture.h"

namespace nubix_test {
namespace {

using Races = NubixTest;

// Runs f on a thread of its own and waits up to limit_ms for it. When it does
// not come back, release() is called so that the thread can end at all (the
// test has failed by then).
template <typename F, typename R>
std::int64_t bounded(F f, R release, int limit_ms) {
  std::atomic<bool> done{false};
  const auto start = clock::now();
  std::thread t([&] {
    f();
    done = true;
  });
  const bool ended = eventually([&] { return done.load(); }, limit_ms);
  const std::int64_t took = ms_since(start);
  if (!ended) release();
  t.join();
  EXPECT_TRUE(ended) << "still blocked after " << limit_ms << " ms";
  return took;
}

TEST_F(Races, AModemThatStopsTakingReportsEndsTheSendWithinASecondAndTheDriverReconnects) {
  auto modem = sim::hid_add_nubix();
  init();
  receiver.start();
  ASSERT_TRUE(send(payload(3), 7));
  auto release = [&] { modem->hold_writes(false); };

  // A data report the modem holds back.
  modem->hold_writes(true);
  bool answer = true;
  std::int64_t took = bounded([&] { answer = send(payload(30), 7); }, release, 3000);
  EXPECT_FALSE(answer);
  EXPECT_GE(took, 900);
  EXPECT_LT(took, 2000);
  EXPECT_EQ(debug_code, 0x24030000u + plat::ERR_TIMEOUT);
  EXPECT_FALSE(dev.write_handle.is_open());
  // The write was cancelled and collected: nothing of it is left with the modem.
  EXPECT_EQ(modem->writes_waiting(), 0u);
  EXPECT_EQ(call(CODE_TX_BUFFER), reinterpret_cast<host_word>(&tx_frame));

  // The modem takes reports again: the next send reconnects on its own.
  modem->hold_writes(false);
  modem->clear_records();
  ASSERT_TRUE(send(payload(3), 7));
  auto records = modem->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].kind, sim::hid_record::FEATURE);
  EXPECT_EQ(records[1].bytes[2], KISS_CMD_RMNC);
  // Reception goes on over the new connection.
  modem->push_stream(rmnc_frame(payload(20)));
  EXPECT_TRUE(eventually([&] { return receiver.frame_count() == 1; }));

  // A TX-delay report held back: the next send with the same byte repeats it.
  debug_code = 0;
  modem->hold_writes(true);
  answer = true;
  took = bounded([&] { answer = send(payload(3), 9); }, release, 3000);
  EXPECT_FALSE(answer);
  EXPECT_LT(took, 2000);
  EXPECT_EQ(debug_code, 0x24020000u + plat::ERR_TIMEOUT);
  modem->hold_writes(false);
  modem->clear_records();
  ASSERT_TRUE(send(payload(3), 9));
  records = modem->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].bytes[2], KISS_CMD_TXDELAY);
  EXPECT_EQ(records[1].bytes[3], 9);

  // op_exit while a send hangs on the modem returns, and so does the send.
  modem->hold_writes(true);
  std::thread sender([&] { answer = send(payload(30), 9); });
  ASSERT_TRUE(modem->wait_writes_waiting(1, 3000));
  took = bounded([&] { exit_driver(); }, release, 3000);
  sender.join();
  EXPECT_LT(took, 2000);
  EXPECT_FALSE(answer);
  receiver.join();
  EXPECT_EQ(modem->open_handles(), 0u);
  EXPECT_EQ(saved("Debug"), 0x24020000u + plat::ERR_TIMEOUT);
}

TEST_F(Races, InitIssuedWhileExitIsStoppingWaitsForItAndStartsAfresh) {
  auto modem = sim::hid_add_nubix();
  init();
  receiver.start();
  ASSERT_TRUE(modem->wait_reader_idle(3000));
  std::atomic<bool> flowing{true};
  std::thread feeder([&] {
    for (std::uint8_t i = 0; flowing; ++i) {
      modem->push_stream(rmnc_frame(payload(20, i)));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  ASSERT_TRUE(eventually([&] { return receiver.frame_count() >= 3; }));

  // A send the modem holds back keeps op_exit waiting; op_init comes then.
  modem->hold_writes(true);
  std::thread sender([&] { send(payload(30), 0); });
  ASSERT_TRUE(modem->wait_writes_waiting(1, 3000));
  std::atomic<bool> exited{false}, started{false};
  std::thread stopper([&] {
    exit_driver();
    exited = true;
  });
  ASSERT_TRUE(eventually([&] { return stopping(); }));
  std::thread starter([&] {
    EXPECT_EQ(init(), 1u);
    started = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(exited);
  EXPECT_FALSE(started);
  modem->hold_writes(false);
  sender.join();
  stopper.join();
  starter.join();

  // Started after the stop, not undone by it.
  EXPECT_NE(run_stop_event(), nullptr);
  EXPECT_EQ(call(CODE_CHANNEL_READY), 1u);
  const std::size_t before = receiver.frame_count();
  EXPECT_TRUE(eventually([&] { return receiver.frame_count() >= before + 3; }));
  EXPECT_TRUE(send(payload(3)));
  flowing = false;
  feeder.join();

  // And it stops again in the ordinary way, the reader on the stop.
  const auto start = clock::now();
  exit_driver();
  EXPECT_LT(ms_since(start), 1000);
  receiver.join();
  EXPECT_EQ(saved("Debug"), 0u);
  EXPECT_EQ(modem->open_handles(), 0u);
}

TEST_F(Races, EmptyingTheRingWhileTheReceiveThreadTakesDeliversNoStaleOrMisplacedByte) {
  // Each "connection" puts 24 bytes: its number (mod 8) in the top three
  // bits, the byte's place in the low five. The connection's owner empties
  // the ring between two connections, with no reader running, as
  // close_device and discover_device do.
  constexpr int connections = 40000;
  constexpr std::uint8_t per_connection = 24;
  std::atomic<bool> running{true};
  std::atomic<int> faults{0};
  std::thread consumer([&] {
    int last_epoch = -1, last_place = -1;
    std::uint8_t b = 0;
    while (running) {
      if (!rx_ring_take(&b)) continue;
      const int epoch = b >> 5, place = b & 0x1F;
      // The same connection goes on in order; a new one starts at its first byte.
      const bool ok = place == 0 || (epoch == last_epoch && place == last_place + 1);
      if (!ok && faults++ < 5)
        ADD_FAILURE() << "byte " << epoch << "/" << place << " after " << last_epoch << "/"
                      << last_place;
      last_epoch = epoch;
      last_place = place;
    }
  });
  for (int c = 0; c < connections && faults == 0; ++c) {
    for (std::uint8_t i = 0; i < per_connection; ++i)
      rx_ring_put(static_cast<std::uint8_t>((c % 8) << 5 | i));
    rx_ring_clear();
  }
  running = false;
  consumer.join();
  EXPECT_EQ(faults, 0);
}

// A send finds a frame coming in and has the decoder reset while the receive
// thread decodes. Sent before the rest arrives, the reset drops that frame
// for certain; sent while the rest arrives, the frame comes whole or not at
// all. Either way the receiver goes on with the frames that follow, each
// within a step of its last report.
TEST_F(Races, ASendersDecoderResetWhileTheReceiverDecodesDropsOnlyThatFrame) {
  auto modem = sim::hid_add_nubix();
  init();
  receiver.start();
  ASSERT_TRUE(send(payload(3)));
  const bytes a = payload(40, 0x10), b = payload(30, 0x60), c = payload(20, 0x90);
  const bytes wire_a = rmnc_frame(a);
  // The first part fills one report exactly: no padding ends it.
  const bytes first(wire_a.begin(), wire_a.begin() + 8);
  bytes rest_and_b(wire_a.begin() + 8, wire_a.end());
  const bytes wire_b = rmnc_frame(b);
  rest_and_b.insert(rest_and_b.end(), wire_b.begin(), wire_b.end());
  for (int round = 0; round < 60; ++round) {
    const bool racing = round % 2 == 1;
    const std::size_t before = receiver.frame_count();
    modem->push_stream(first);
    // Every byte taken from the ring, the first ones fed: a frame is in
    // progress.
    ASSERT_TRUE(modem->wait_reader_idle(2000));
    ASSERT_TRUE(eventually([] { return rx_ring_fill() == 0; }));
    if (racing) {
      std::thread modem_side([&] { modem->push_stream(rest_and_b); });
      send(payload(5));
      modem_side.join();
    } else {
      ASSERT_TRUE(send(payload(5))) << "round " << round;
      modem->push_stream(rest_and_b);
    }
    modem->push_stream(rmnc_frame(c));
    const auto pushed = clock::now();
    ASSERT_TRUE(eventually([&] {
      return receiver.frame_count() > before && receiver.frame(receiver.frame_count() - 1) == c;
    })) << "round "
        << round;
    // Woken by the reports, not by the end of a long wait.
    EXPECT_LT(ms_since(pushed), 500) << "round " << round;
    std::vector<bytes> got;
    for (std::size_t i = before; i + 1 < receiver.frame_count(); ++i)
      got.push_back(receiver.frame(i));
    if (!racing) {
      EXPECT_EQ(got, std::vector<bytes>{b}) << "round " << round;
    } else {
      for (const bytes& f : got) EXPECT_TRUE(f == a || f == b) << "round " << round;
    }
  }
}

// The receive thread's first open publishes the write handle while it is
// still setting the connection up; a sender that sees it open must neither
// write without the connection's write event nor before the modem has its
// mode.
TEST_F(Races, ASenderDuringTheReceiveThreadsOpenWritesOnlyAfterTheModeReport) {
  auto modem = sim::hid_add_nubix();
  sim::set_jitter(300);
  for (int round = 0; round < 40; ++round) {
    modem->clear_records();
    ASSERT_EQ(init(), 1u);
    std::atomic<bool> sent{false};
    std::thread sender([&] {
      const auto start = clock::now();
      while (!sent && ms_since(start) < 3000) {
        // Only once the receive thread has the device open, so that this
        // thread never opens it itself.
        if (!dev.write_handle.is_open()) {
          sim::preempt();
          continue;
        }
        if (call(CODE_TX_BUFFER) != 0 && send(payload(12), 3)) sent = true;
      }
    });
    receiver.start();
    sender.join();
    exit_driver();
    receiver.join();
    ASSERT_TRUE(sent) << "round " << round;
    const auto records = modem->records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].kind, sim::hid_record::FEATURE) << "round " << round;
    EXPECT_EQ(debug_code, 0u) << "round " << round;
  }
}

// A host fault: two threads call op_receive. Every frame the modem sends is
// answered once, whichever thread gets it.
TEST_F(Races, TwoReceiveThreadsGetEachFrameOnce) {
  sim::set_jitter(200);
  auto modem = sim::hid_add_nubix();
  ASSERT_EQ(init(5), 1u);
  two_receivers receivers([this] { return receive(); });
  ASSERT_TRUE(eventually([&] { return modem->pending_reads() == 1; }));
  constexpr int BURSTS = 30;
  for (int burst = 0; burst < BURSTS; ++burst) {
    for (int i = 0; i < 3; ++i) modem->push_stream(rmnc_frame(payload(20)));
    ASSERT_TRUE(eventually([&] { return receivers.answered() >= 3 * (burst + 1); })) << burst;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(receivers.answered(), 3 * BURSTS);
  EXPECT_EQ(stats_record()->rx_frames, 3u * BURSTS);
  receivers.stop([this] { exit_driver(); });
  EXPECT_EQ(debug_code, 0u) << std::hex << debug_code;
}

// A second caller of op_receive while the first is connecting waits one poll
// step and answers null without touching the connection; the first then
// receives as if alone.
TEST_F(Races, ASecondReceiveCallWhileTheFirstConnectsWaitsAStepAndTouchesNothing) {
  auto modem = sim::hid_add_nubix();
  ASSERT_EQ(init(), 1u);
  sim::hold_next_call("SetupDiGetClassDevsA");
  std::vector<std::uint8_t> got;
  std::thread owner([&] {
    host_frame* f = receive();
    if (f != nullptr) got.assign(f->data, f->data + f->length);
  });
  ASSERT_TRUE(sim::wait_call_held(2000));
  const int lists = sim::calls("SetupDiGetClassDevsA");
  const int opens = sim::calls("CreateFileA");
  const std::uint64_t t0 = sim::now_ms();
  host_frame* answer = nullptr;
  // Should it wait for the connection instead, the stop ends both calls.
  bounded([&] { answer = receive(); },
          [this] {
            sim::release_held_call();
            exit_driver();
          },
          1000);
  EXPECT_EQ(answer, nullptr);
  EXPECT_GE(sim::now_ms() - t0, 10u) << "a host that calls again at once does not spin";
  EXPECT_EQ(sim::calls("SetupDiGetClassDevsA"), lists);
  EXPECT_EQ(sim::calls("CreateFileA"), opens);
  sim::release_held_call();
  EXPECT_TRUE(eventually([&] { return modem->pending_reads() == 1; }));
  modem->push_stream(rmnc_frame(payload(20)));
  owner.join();
  EXPECT_EQ(got, payload(20));
  EXPECT_EQ(modem->open_handles(), 3u);
}

// A send counts itself in before it reads the stop request: one paused
// between the two keeps op_exit from closing the device, then sees the stop
// and writes nothing.
TEST_F(Races, ASendPausedAtTheGateKeepsExitWaitingThenSeesTheStop) {
  auto modem = sim::hid_add_nubix();
  ASSERT_EQ(init(), 1u);
  ASSERT_TRUE(send(payload(3)));
  modem->clear_records();
  sim::hold_next_call("call_gate::enter");
  std::atomic<bool> sent{true};
  std::thread sending([&] { sent = send(payload(5)); });
  ASSERT_TRUE(sim::wait_call_held(2000));
  std::atomic<bool> exited{false};
  std::thread exiting([&] {
    exit_driver();
    exited = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_FALSE(exited.load()) << "op_exit did not wait for the call it counted";
  EXPECT_EQ(modem->open_handles(), 3u);
  sim::release_held_call();
  sending.join();
  exiting.join();
  EXPECT_FALSE(sent.load());
  EXPECT_TRUE(modem->outputs().empty());
  EXPECT_EQ(modem->open_handles(), 0u);
}

// Three senders asking for the buffer, restarts from another thread and
// TX-delay changes from a fourth, all at once: every report sequence the
// modem gets decodes into whole frames, each one a frame a sender was told
// went out. The record is filled once; the senders take turns at op_send,
// as they must with one record (op_send stamps its channel).
TEST_F(Races, SendersRestartsAndTxdelayChangesLeaveEveryReportSequenceWhole) {
  sim::set_jitter(300);
  auto modem = sim::hid_add_nubix();
  ASSERT_EQ(init(), 1u);
  receiver.start();
  const bytes data = payload(60, 0xB0);  // crosses FEND and FESC
  std::atomic<bool> run{true};
  std::atomic<int> sent{0};
  std::atomic<std::int64_t> longest_exit{0};
  std::copy(data.begin(), data.end(), tx_frame.data);
  tx_frame.length = static_cast<std::int16_t>(data.size());
  tx_frame.txdelay = 20;
  std::mutex sending;
  std::vector<std::thread> threads;
  for (int s = 0; s < 3; ++s)
    threads.emplace_back([&] {
      while (run) {
        if (call(CODE_TX_BUFFER) == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        std::lock_guard<std::mutex> turn(sending);
        if (call(CODE_SEND) == 1) ++sent;
      }
    });
  threads.emplace_back([&] {
    for (std::uint8_t t = 0; run; ++t) {
      call(CODE_SET_TXDELAY, 0, t);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; run; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + i % 4 * 20));
      const auto t0 = clock::now();
      exit_driver();
      longest_exit = std::max<std::int64_t>(longest_exit, ms_since(t0));
      init();
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  run = false;
  for (std::thread& t : threads) t.join();
  exit_driver();
  receiver.join();

  const bytes wire = rmnc_frame(data);
  const bytes body(wire.begin() + 1, wire.end() - 1);
  int frames = 0, delays = 0;
  std::vector<bytes> broken;
  bytes segment;
  for (std::uint8_t b : modem->output_stream()) {
    if (b != 0xC0) {
      segment.push_back(b);
      continue;
    }
    if (segment.empty()) continue;
    if (segment == body) {
      ++frames;
    } else if (segment[0] == KISS_CMD_TXDELAY && segment.size() == 2) {
      ++delays;
    } else {
      broken.push_back(segment);
    }
    segment.clear();
  }
  EXPECT_TRUE(broken.empty()) << broken.size() << " broken, the first " << broken.front().size()
                              << " bytes from " << int{broken.front()[0]};
  EXPECT_TRUE(segment.empty()) << "a frame left open";
  EXPECT_EQ(frames, sent.load());
  EXPECT_GT(frames, 20);
  EXPECT_GT(delays, 0);
  EXPECT_LT(longest_exit.load(), 500) << "op_exit with senders calling in a loop";
}

}  // namespace
}  // namespace nubix_test
