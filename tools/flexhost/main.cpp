// flexhost: a station test tool for the FlexNet modem drivers. It talks to a
// driver only through flexnet_driver, the way the FlexNet host does, so that
// an operator can tell whether driver, cable and modem work without starting
// the host.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame/host_contract.h"
#include "tools/flexhost/ax25.h"
#include "tools/flexhost/cli.h"
#include "tools/flexhost/host_os.h"
#include "tools/flexhost/key_values.h"
#include "tools/flexhost/kiss_server.h"
#include "tools/flexhost/link.h"
#include "tools/flexhost/loop_tally.h"
#include "tools/flexhost/session.h"

namespace {

// Replaced in main by program_name(argv[0]); serve's error messages use it.
std::string g_program = "flexhost";  // as the user called it, for messages

// USAGE for a bad command line or unknown command, DRIVER when the DLL, its interface or the
// settings key fails, FAILED when a run does not pass or a file cannot be written, NETWORK when
// sockets or the listening port cannot be opened.
enum exit_code { EXIT_OK = 0, EXIT_USAGE = 1, EXIT_DRIVER = 2, EXIT_FAILED = 3, EXIT_NETWORK = 4 };

// ---- output ----------------------------------------------------------------

// A status line at the foot of a terminal, rewritten in place; plain lines
// when the output goes to a file or pipe.
class console {
 public:
  explicit console(bool live) : live_(live) {}
  bool live() const { return live_; }

  // Erases the status line, prints s, then redraws the status under it, keeping the status as the
  // last line.
  void line(const std::string& s) {
    clear();
    std::printf("%s\n", s.c_str());
    if (live_ && !status_.empty()) draw();
    std::fflush(stdout);
  }
  void status(const std::string& s) {
    // Plain output shows no status at all; only line() reaches it.
    if (!live_) return;
    status_ = s;
    draw();
  }
  void done() {
    clear();
    status_.clear();
  }

 private:
  void draw() {
    std::printf("\r%s", status_.c_str());
    // A shorter status is padded with blanks over the old tail: 30 characters shown and 24 new
    // gives 6 blanks.
    if (shown_ > status_.size()) std::printf("%*s", static_cast<int>(shown_ - status_.size()), "");
    shown_ = status_.size();
    std::fflush(stdout);
  }
  void clear() {
    if (shown_ == 0) return;
    // Overwrites what was shown with blanks and returns to column 0 for the next print.
    std::printf("\r%*s\r", static_cast<int>(shown_), "");
    shown_ = 0;
  }

  bool live_;
  std::string status_;
  std::size_t shown_ = 0;
};

// One number through a printf format; results over 63 characters are cut.
std::string format(const char* fmt, double a) {
  char b[64];
  std::snprintf(b, sizeof b, fmt, a);
  return b;
}

// The key=value lines of --report, written at the end.
struct report {
  std::vector<std::string> lines;
  void add(const std::string& k, const std::string& v) { lines.push_back(k + "=" + v); }
  void add(const std::string& k, unsigned long v) { add(k, std::to_string(v)); }
  bool write(const std::string& path) const {
    // No report path: nothing to write, and that counts as success.
    if (path.empty()) return true;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    for (const std::string& l : lines) std::fprintf(f, "%s\n", l.c_str());
    // fclose is checked because buffered lines may fail only when flushed.
    return std::fclose(f) == 0;
  }
};

// The driver answers text as the address of a NUL-terminated string in a word; 0 reads as
// "(none)".
std::string text_at(word answer) {
  const char* s = reinterpret_cast<const char*>(answer);
  return s == nullptr ? "(none)" : s;
}

std::string state_text(unsigned bits) {
  if (bits == 0) return "idle";
  std::string s;
  if (bits & STATE_DCD) s += " DCD";
  if (bits & STATE_TX_BUSY) s += " TX-busy";
  if (bits & STATE_RX_PENDING) s += " RX-pending";
  if (bits & ~(STATE_DCD | STATE_TX_BUSY | STATE_RX_PENDING)) s += " other:" + std::to_string(bits);
  // Each name starts with a blank that substr drops: DCD with TX busy gives "DCD TX-busy"; unknown
  // bits add the whole value in decimal.
  return s.substr(1);
}

// ---- one run --------------------------------------------------------------

struct driver_facts {
  std::string ident, version;
  driver_family family = driver_family::unknown;
};

class run {
 public:
  // The live console is used only by the commands that run a while, when o.plain is not set and
  // stdout is a terminal.
  run(const options& o, const driver_facts& d)
      : o_(o),
        d_(d),
        out_(o.command != "info" && o.command != "config" && !o.plain && os::stdout_is_terminal()),
        s_(o.channel) {}

  int go();

 private:
  int info();
  int config();
  int monitor();
  int send();
  int loop();
  int serve();

  std::uint32_t start(bool receiving);
  void settle();
  void stop();
  void print_settings(const char* heading);
  void print_frame(const char* what, const os::received_frame& f, double t0);
  // A given TX delay wins; otherwise the driver's current value, read through the session.
  std::uint8_t txdelay() {
    return o_.txdelay_given ? o_.txdelay : static_cast<std::uint8_t>(s_.call(CODE_GET_TXDELAY));
  }

  // Held by reference: main keeps the options and driver facts alive for the whole run.
  const options& o_;
  const driver_facts& d_;
  console out_;
  session s_;
  report r_;
  // Filled by stop() from the Debug value op_exit leaves in the key; print_settings shows it only
  // once known.
  std::uint32_t debug_ = 0;
  bool debug_known_ = false;
  // Set by start(); settle() and serve's sender measure the serial port's open time from it.
  double started_at_ = 0;
};

std::uint32_t run::start(bool receiving) {
  const std::uint32_t answer = s_.init(key_word());
  r_.add("init", answer);
  // Any answer but 1 is reported and the command still goes on.
  if (answer != 1) {
    out_.line("op_init answered " + std::to_string(answer) +
              (d_.family == driver_family::usb ? ": HID.DLL could not be bound" : "") +
              "; the driver is not usable");
  }
  // Only the listening commands start the receive thread.
  if (receiving && !s_.start_receiving()) out_.line("the receive thread cannot be started");
  started_at_ = os::now_ms();
  return answer;
}

// A serial driver opens its port on the first op_receive: it clears both
// directions and holds the modem lines low for a second. It hands out the
// transmit frame during that time already, and a frame sent then, or its
// answer, can be lost; so the first transmission waits for the open.
void run::settle() {
  constexpr double SERIAL_OPEN_MS = 1500;
  if (d_.family != driver_family::serial) return;
  while (os::now_ms() - started_at_ < SERIAL_OPEN_MS && !os::interrupted()) os::sleep_ms(10);
}

void run::stop() {
  // op_exit comes first since it saves the settings; the key read after it shows what the driver
  // left.
  s_.exit(key_word());
  for (const key_value& v : key_read()) {
    std::uint32_t n = 0;
    if (v.dword(&n)) r_.add("setting." + v.name, n);
    if (v.name == "Debug" && v.dword(&n)) {
      debug_ = n;
      debug_known_ = true;
    }
  }
}

void run::print_settings(const char* heading) {
  std::printf("%s %s:\n", heading, key_name().c_str());
  for (const key_value& v : key_read()) std::printf("  %s\n", describe_value(v, d_.family).c_str());
  if (debug_known_) {
    // The low 16 bits are looked up as a system error code.
    const std::string text = system_error_text(debug_ & 0xFFFF);
    std::printf("Debug of this run: %s%s\n", describe_debug(debug_, d_.family).c_str(),
                debug_ != 0 && !text.empty() ? (" (" + text + ")").c_str() : "");
    r_.add("debug", debug_);
    r_.add("debug_text", describe_debug(debug_, d_.family));
  }
}

void run::print_frame(const char* what, const os::received_frame& f, double t0) {
  out_.line(format("%8.3f s  ", (f.at_ms - t0) / 1000) + what + " " +
            ax25::describe(f.data.data(), f.data.size()));
}

int run::info() {
  const std::uint32_t init = start(false);
  const word ch = o_.channel;
  const std::string label = text_at(s_.call(CODE_CHANNEL_LABEL));
  // Each answer is masked to the width it is shown with, a byte or 16 bits.
  const unsigned ready = s_.call(CODE_CHANNEL_READY) & 0xFF;
  const unsigned speed = s_.call(CODE_SPEED_CODE) & 0xFFFF;
  const unsigned bitrate = s_.call(CODE_BITRATE) & 0xFFFF;
  const unsigned txd = s_.call(CODE_GET_TXDELAY) & 0xFF;
  // The channel count goes straight to the driver with the option's channel, not through the
  // session.
  const unsigned count = link_call(CODE_CHANNEL_COUNT, ch) & 0xFFFF;
  stop();
  std::printf("op_init     %u on channel %u\n", init, static_cast<unsigned>(ch));
  std::printf("channels    %u\n", count);
  std::printf("channel     %s, %s\n", label.empty() ? "(no port chosen)" : label.c_str(),
              ready ? "ready" : "not ready (no port chosen or driver not usable)");
  std::printf("speed code  %u\n", speed);
  // The bit rate answer is in hundreds, so 96 shows as 9600 bit/s; the TX delay is in 10 ms steps,
  // so 25 shows as 250 ms.
  std::printf("bit rate    %u bit/s\n", bitrate * 100);
  std::printf("TX delay    %u (%u ms)\n", txd, txd * 10);
  print_settings("settings held in");
  const std::string warning = mode_warning(key_read(), d_.family);
  if (!warning.empty()) std::printf("%s\n", warning.c_str());
  r_.add("label", label);
  r_.add("ready", ready);
  r_.add("speed_code", speed);
  r_.add("bitrate", bitrate * 100);
  r_.add("txdelay", txd);
  // info passes or fails on op_init alone.
  return init == 1 ? EXIT_OK : EXIT_FAILED;
}

int run::config() {
  start(false);
  const word parent = dialog_parent(o_);
  // Read signed: -1 means no dialog could be shown, 1 means OK, anything else cancelled.
  const auto answer = static_cast<std::int32_t>(s_.call(CODE_CONFIG_DIALOG, parent));
  stop();
  r_.add("dialog", std::to_string(answer));
  if (answer == -1) {
    std::printf("the settings dialog cannot be shown\n");
    return EXIT_FAILED;
  }
  std::printf("%s\n", answer == 1 ? "OK: op_exit saved the settings"
                                  : "cancelled: the key keeps the settings as op_init left them");
  print_settings("settings held in");
  return EXIT_OK;
}

int run::monitor() {
  const double t0 = os::now_ms();
  start(true);
  out_.line("monitoring " + d_.ident + " on " + text_at(s_.call(CODE_CHANNEL_LABEL)) +
            (o_.seconds > 0 ? format(" for %g s", o_.seconds) : std::string(" until Ctrl-C")));
  // last_state 0x100 lies outside the masked byte, so the first state read is always printed.
  unsigned heard = 0, last_state = 0x100;
  unsigned nulls_seen = 0;
  double next_state = 0;
  // seconds <= 0 runs until interrupted.
  while (!os::interrupted() && (o_.seconds <= 0 || os::now_ms() - t0 < o_.seconds * 1000)) {
    os::received_frame f;
    if (s_.next_frame(&f, 50)) {
      ++heard;
      print_frame("heard", f, t0);
    }
    const double now = os::now_ms();
    // State and status are refreshed at most every 100 ms; next_state 0 makes the first pass
    // refresh at once.
    if (now >= next_state) {
      next_state = now + 100;
      const unsigned state = s_.call(CODE_CHANNEL_STATE) & 0xFF;
      if (state != last_state) {
        out_.line(format("%8.3f s  ", (now - t0) / 1000) + "state " + state_text(state));
        last_state = state;
      }
      if (s_.receive_nulls() > nulls_seen) {
        // The explanation is printed on the first null only; later ones just raise the count.
        if (nulls_seen == 0)
          out_.line("op_receive answered null: the modem cannot be opened (see Debug below)");
        nulls_seen = s_.receive_nulls();
      }
      out_.status(format("  %.1f s", (now - t0) / 1000) + "  heard " + std::to_string(heard) +
                  format(" (%.2f/s)", heard * 1000.0 / (now - t0 + 1)) + "  state " +
                  state_text(state));
    }
  }
  out_.done();
  stop();
  std::printf("heard %u frame(s)\n", heard);
  r_.add("heard", heard);
  r_.add("receive_nulls", s_.receive_nulls());
  print_settings("settings saved to");
  return EXIT_OK;
}

int run::send() {
  const double t0 = os::now_ms();
  start(true);
  const std::uint8_t t = txdelay();
  settle();
  session::send_result result = session::send_result::busy;
  // Up to three attempts, retried only on refused; busy already means a 5 s wait for a transmit
  // frame.
  for (int attempt = 0; attempt < 3; ++attempt) {
    result = s_.send(o_.frame, t, 5000);
    if (result != session::send_result::refused) break;
    os::sleep_ms(100);
  }
  const std::string shown = ax25::describe(o_.frame.data(), o_.frame.size());
  if (result == session::send_result::sent) {
    out_.line(format("%8.3f s  ", (os::now_ms() - t0) / 1000) + "sent  " + shown + " (" +
              std::to_string(o_.frame.size()) + " bytes, TX delay " + std::to_string(t) + ")");
  } else {
    out_.line(std::string("not sent: ") +
              (result == session::send_result::busy ? "op_tx_buffer handed out no frame in 5 s"
                                                    : "op_send answered 0") +
              " (see Debug below)");
  }
  // The serial drivers hand the frame to an overlapped write and return; the
  // transmitter is done when the channel state says so.
  for (int i = 0; i < 200 && (s_.call(CODE_CHANNEL_STATE) & STATE_TX_BUSY); ++i) os::sleep_ms(10);
  unsigned heard = 0;
  // The listen time counts from after the transmitter wait, so answers to the frame are heard.
  const double end = os::now_ms() + o_.listen * 1000;
  while (!os::interrupted() && os::now_ms() < end) {
    os::received_frame f;
    if (s_.next_frame(&f, 20)) {
      ++heard;
      print_frame("heard", f, t0);
    }
  }
  stop();
  r_.add("sent", result == session::send_result::sent ? 1 : 0);
  r_.add("heard", heard);
  r_.add("frame", ax25::hex(o_.frame.data(), o_.frame.size()));
  print_settings("settings saved to");
  // send passes on the frame being sent alone; heard frames do not change the exit code.
  return result == session::send_result::sent ? EXIT_OK : EXIT_FAILED;
}

int run::loop() {
  start(true);
  const std::uint8_t t = txdelay();
  std::string path = o_.from + ">" + o_.to;
  for (const std::string& v : o_.via) path += "," + v;
  out_.line("loop: " + std::to_string(o_.count) + " frames " + path + " on " +
            text_at(s_.call(CODE_CHANNEL_LABEL)) + ", TX delay " + std::to_string(t) +
            ", waiting up to " + std::to_string(o_.timeout_ms) + " ms for each to come back");
  loop_tally tally(o_.count);
  unsigned refusals = 0, other = 0;
  // Frame 0 is only timed, never tallied.
  double first_back = -1;  // when frame 0 came back
  double t0 = os::now_ms();

  // Takes at most one frame, waiting up to wait_ms: untagged frames count as other and are
  // printed, tag 0 only marks first_back, and other tags go to the tally, which sorts first
  // copies, duplicates and unknowns.
  auto take = [&](unsigned wait_ms) {
    os::received_frame f;
    if (!s_.next_frame(&f, wait_ms)) return;
    unsigned seq = 0;
    if (!parse_loop_tag(f.data.data(), f.data.size(), o_.count, &seq)) {
      ++other;
      print_frame("heard", f, t0);
    } else if (seq == 0) {
      if (first_back < 0) first_back = f.at_ms;
    } else {
      tally.received(seq, f.at_ms);
    }
  };
  // Sends frame seq; false when the driver would not take it.
  auto send_frame = [&](unsigned seq, double* sent_at) {
    const std::vector<std::uint8_t> frame = loop_frame(o_, seq);
    // Refusals are retried every 50 ms for about 5 s; each send may itself wait 5 s for a transmit
    // frame.
    const double deadline = os::now_ms() + 5000;
    session::send_result result;
    for (;;) {
      result = s_.send(frame, t, 5000, sent_at);
      if (result != session::send_result::refused || os::now_ms() > deadline) break;
      ++refusals;
      os::sleep_ms(50);
    }
    if (result == session::send_result::sent) return true;
    out_.line("  frame " + std::to_string(seq) + ": not sent (" +
              (result == session::send_result::busy ? "no transmit frame" : "op_send answered 0") +
              ")");
    return false;
  };
  auto progress = [&](unsigned seq, bool back, double rtt) {
    const double elapsed = (os::now_ms() - t0) / 1000;
    // Live output updates the status line; plain output prints one line per frame.
    if (out_.live()) {
      out_.status("  sent " + std::to_string(tally.sent_count()) + "  back " +
                  std::to_string(tally.received_count()) + "  lost " +
                  std::to_string(tally.lost()) +
                  format("  %.1f frames/s", tally.sent_count() / (elapsed + 1e-9)));
    } else {
      out_.line("  frame " + std::to_string(seq) +
                (back ? format(": back after %.1f ms", rtt) : std::string(": no answer")));
    }
  };

  double sent_at = 0;
  settle();
  // A failed frame 0 is reported by send_frame, and the loop goes on without the warm-up wait.
  if (send_frame(0, &sent_at)) {
    while (first_back < 0 && os::now_ms() - sent_at < o_.timeout_ms && !os::interrupted())
      take(static_cast<unsigned>(o_.timeout_ms - (os::now_ms() - sent_at)) + 1);
    out_.line(first_back < 0
                  ? std::string("  frame 0 (not counted): no answer; going on")
                  : format("  frame 0 (not counted): back after %.1f ms", first_back - sent_at));
  }
  // Restarted so that times and rates leave frame 0 out.
  t0 = os::now_ms();

  for (unsigned seq = 1; seq <= o_.count && !os::interrupted(); ++seq) {
    // seq - 1 counted frames have gone before this one.
    const std::string note = world_between_frames(o_, seq - 1);
    if (!note.empty()) out_.line("  " + note);
    // A frame not sent never reaches tally.sent, so it is reported as unsent rather than lost.
    if (!send_frame(seq, &sent_at)) continue;
    tally.sent(seq, sent_at);
    // Waits for this frame only; answers to earlier frames arriving meanwhile are still tallied by
    // take.
    while (!tally.came_back(seq) && os::now_ms() - sent_at < o_.timeout_ms && !os::interrupted())
      take(static_cast<unsigned>(o_.timeout_ms - (os::now_ms() - sent_at)) + 1);
    progress(seq, tally.came_back(seq), tally.rtt_ms(seq));
  }
  // Measured before the trailing wait so that the wait does not lower the rate.
  const double seconds = (os::now_ms() - t0) / 1000;
  // Answers still on their way after the last frame's wait are counted too.
  for (int i = 0; i < 5 && tally.lost() > 0; ++i) take(10);
  out_.done();
  stop();

  std::printf("loop result: %u of %u came back, %u lost (%.1f %%)", tally.received_count(),
              tally.sent_count(), tally.lost(), tally.loss_percent());
  if (tally.received_count() > 0)
    std::printf(", round trip min %.1f / avg %.1f / max %.1f ms", tally.rtt_min_ms(),
                tally.rtt_avg_ms(), tally.rtt_max_ms());
  // A zero duration divides by 1 instead.
  std::printf(", %.1f frames/s\n", tally.sent_count() / (seconds > 0 ? seconds : 1));
  if (tally.sent_count() != o_.count)
    std::printf("  %u frame(s) could not be sent\n", o_.count - tally.sent_count());
  if (refusals + tally.duplicates() + tally.unknown() + other > 0)
    std::printf("  op_send refusals %u, duplicates %u, unknown tags %u, other frames %u\n",
                refusals, tally.duplicates(), tally.unknown(), other);
  r_.add("count", o_.count);
  r_.add("sent", tally.sent_count());
  r_.add("received", tally.received_count());
  r_.add("lost", tally.lost());
  r_.add("duplicates", tally.duplicates());
  r_.add("refusals", refusals);
  r_.add("other_frames", other);
  r_.add("receive_nulls", s_.receive_nulls());
  r_.add("rtt_min_ms", format("%.1f", tally.rtt_min_ms()));
  r_.add("rtt_avg_ms", format("%.1f", tally.rtt_avg_ms()));
  r_.add("rtt_max_ms", format("%.1f", tally.rtt_max_ms()));
  r_.add("seconds", format("%.2f", seconds));
  print_settings("settings saved to");
  // Passes only when every frame was sent and came back; duplicates, unknown tags and refusals
  // that later succeeded do not fail it.
  const bool all = tally.sent_count() == o_.count && tally.lost() == 0;
  return all ? EXIT_OK : EXIT_FAILED;
}

// ---- serve ---------------------------------------------------------------

// The sender thread: empties the server's radio queue into the driver,
// op_tx_buffer then op_send, so that a busy transmitter holds up neither the
// receive path nor the clients.
struct radio_sender {
  // Set by serve before the thread starts and not changed after.
  session* s = nullptr;
  kiss_server* server = nullptr;
  std::uint8_t txdelay = 0;  // the sender's own after start
  double open_until_ms = 0;  // a serial port's open: nothing is sent before
  // stop is set by serve at shutdown; the counters are read from the main thread for the status
  // line and summary.
  std::atomic<bool> stop{false};
  std::atomic<unsigned long> sent{0}, refused{0}, busy{0}, txdelays{0};

  // Thread entry: arg is the radio_sender itself.
  static void run(void* arg) { static_cast<radio_sender*>(arg)->loop(); }

  void loop() {
    while (!stop.load() && os::now_ms() < open_until_ms) os::sleep_ms(10);
    radio_item item;
    while (!stop.load()) {
      // A false answer loops back to check stop.
      if (!server->take_for_radio(&item, 1000)) continue;
      if (item.txdelay) {
        // The frames after it carry it, and the driver sends it to the modem
        // before the next one even where that one's byte is unchanged.
        txdelay = item.value;
        s->call(CODE_SET_TXDELAY, item.value);
        txdelays.fetch_add(1);
        continue;
      }
      send(item.data);
    }
  }

  // A transmitter busy for 5 s, or three refusals, cost the frame.
  void send(const std::vector<std::uint8_t>& data) {
    const double deadline = os::now_ms() + 5000;
    int refusals = 0;
    while (!stop.load()) {
      // Each try waits at most 50 ms for a transmit frame, so stop is checked often; busy retries
      // at once, refused after a 50 ms pause.
      const session::send_result r = s->send(data, txdelay, 50);
      if (r == session::send_result::sent) {
        sent.fetch_add(1);
        return;
      }
      if (r == session::send_result::refused && ++refusals == 3) {
        refused.fetch_add(1);
        return;
      }
      // The 5 s deadline counts from the first try; a stop during the tries drops the frame
      // uncounted.
      if (os::now_ms() > deadline) {
        busy.fetch_add(1);
        return;
      }
      if (r == session::send_result::refused) os::sleep_ms(50);
    }
  }
};

// Adapter for the plain-function callbacks of the session and the interrupt handler.
void wake_server(void* server) { static_cast<kiss_server*>(server)->wake(); }

int run::serve() {
  std::string error;
  // Every return after this point calls net::stop first.
  if (!net::start(&error)) {
    std::fprintf(stderr, "%s: %s\n", g_program.c_str(), error.c_str());
    return EXIT_NETWORK;
  }
  int rc = EXIT_OK;
  {
    serve_limits limits;
    limits.max_clients = o_.max_clients;
    kiss_server server(limits);
    // Before the driver starts: a port in use leaves the modem untouched.
    if (!server.open(o_.listen_addr, o_.listen_port, &error)) {
      std::fprintf(stderr, "%s: %s\n", g_program.c_str(), error.c_str());
      net::stop();
      return EXIT_NETWORK;
    }
    std::FILE* stamps = nullptr;
    // The stamps file gets one line per received frame: its index and wall-clock time in
    // microseconds.
    if (!o_.stamps.empty() && (stamps = std::fopen(o_.stamps.c_str(), "wb")) == nullptr) {
      std::fprintf(stderr, "%s: cannot write %s\n", g_program.c_str(), o_.stamps.c_str());
      net::stop();
      return EXIT_FAILED;
    }
    const std::string where = net::address_text(o_.listen_addr, server.port());
    const double t0 = os::now_ms();
    // Wakes the server's poll when a frame arrives, so frames reach clients without waiting out
    // the poll.
    s_.on_frame(wake_server, &server);
    // Ctrl-C ends the network loop's wait at once; nothing else needs it
    // sooner than the next status line.
    os::on_interrupt(wake_server, &server);
    start(true);
    radio_sender sender;
    sender.s = &s_;
    sender.server = &server;
    sender.txdelay = txdelay();
    // 1500 ms matches settle()'s serial open time.
    sender.open_until_ms = d_.family == driver_family::serial ? started_at_ + 1500 : 0;
    out_.line("serving " + d_.ident + " on " + text_at(s_.call(CODE_CHANNEL_LABEL)) +
              " to KISS-over-TCP clients at " + where + " (at most " +
              std::to_string(o_.max_clients) + "), TX delay " + std::to_string(sender.txdelay) +
              (o_.seconds > 0 ? format(", for %g s", o_.seconds) : std::string(", until Ctrl-C")));
    if (!net::is_loopback(o_.listen_addr))
      out_.line("WARNING: " + where +
                " is not a loopback address: whoever reaches this port can transmit on the radio");
    os::thread sender_thread;
    if (!sender_thread.start(radio_sender::run, &sender)) {
      out_.line("the sender thread cannot be started");
      // rc set to FAILED skips the serving loop but still runs the shutdown below.
      rc = EXIT_FAILED;
    }

    unsigned long frames = 0;
    unsigned state = 0;
    double next_status = 0;
    auto status_text = [&](double now) {
      const serve_counts& c = server.counts();
      auto n = [](unsigned long v) { return std::to_string(v); };
      return format("  %.0f s", (now - t0) / 1000) + "  clients " + n(server.client_count()) +
             "  radio->clients " + n(c.to_clients) + "  clients->radio " + n(sender.sent.load()) +
             "  dropped: long " + n(c.too_long) + " escape " + n(c.bad_escape) + " garbage " +
             n(c.garbage) + " cut " + n(c.cut) + " full " + n(c.queue_full) + " slow " + n(c.slow) +
             "  ignored " + n(c.ignored) + "  channel " + state_text(state);
    };
    while (rc == EXIT_OK && !os::interrupted() &&
           (o_.seconds <= 0 || os::now_ms() - t0 < o_.seconds * 1000)) {
      // Polls until the next status line or the end of the run, whichever is sooner, capped at
      // 1000 ms; 0 when already due, plus 1 ms otherwise so it does not wake early.
      double until = next_status;
      if (o_.seconds > 0) until = std::min(until, t0 + o_.seconds * 1000);
      const double left = until - os::now_ms();
      server.poll(left <= 0 ? 0 : left > 1000 ? 1000 : static_cast<unsigned>(left) + 1);
      os::received_frame f;
      // Drains every received frame without waiting and sends each to all clients.
      while (s_.next_frame(&f, 0)) {
        server.broadcast(f.data.data(), f.data.size());
        if (stamps != nullptr)
          std::fprintf(stamps, "%lu %lld\n", frames, static_cast<long long>(f.at_wall_us));
        ++frames;
      }
      const double now = os::now_ms();
      if (now >= next_status) {
        next_status = now + 1000;
        state = s_.call(CODE_CHANNEL_STATE) & 0xFF;
        out_.status(status_text(now));
      }
    }
    out_.done();
    // From here to op_exit's return: what an operator waits for after Ctrl-C.
    const double stopping_at = os::now_ms();
    // Order: stop flag, release the radio queue, join the sender, unhook Ctrl-C from the server
    // about to go, then op_exit; with the sender joined first, it makes no driver calls during or
    // after op_exit.
    sender.stop.store(true);
    server.release_radio();
    sender_thread.join();
    os::on_interrupt(nullptr, nullptr);
    stop();
    const double stop_ms = os::now_ms() - stopping_at;
    if (stamps != nullptr) std::fclose(stamps);
    const serve_counts& c = server.counts();
    const double seconds = (os::now_ms() - t0) / 1000;
    std::printf("serve: %.1f s, %lu client(s) served, %lu refused (--max-clients %u)\n", seconds,
                c.accepted, c.refused, o_.max_clients);
    std::printf("  radio to clients: %lu frame(s)\n", c.to_clients);
    std::printf("  clients to radio: %lu frame(s) sent of %lu queued, %lu TXDELAY command(s)\n",
                sender.sent.load(), c.queued, c.txdelays);
    std::printf(
        "  dropped: too long %lu, bad escape %lu, garbage %lu, cut by a client leaving %lu, queue "
        "full %lu, refused by the driver %lu, transmitter busy %lu; slow clients dropped %lu; "
        "commands ignored %lu\n",
        c.too_long, c.bad_escape, c.garbage, c.cut, c.queue_full, sender.refused.load(),
        sender.busy.load(), c.slow, c.ignored);
    r_.add("listen", where);
    r_.add("port", server.port());
    r_.add("accepted", c.accepted);
    r_.add("refused", c.refused);
    r_.add("left", c.left);
    r_.add("to_clients", c.to_clients);
    r_.add("queued", c.queued);
    r_.add("to_radio", sender.sent.load());
    r_.add("txdelay_commands", c.txdelays);
    r_.add("ignored", c.ignored);
    r_.add("drop.too_long", c.too_long);
    r_.add("drop.bad_escape", c.bad_escape);
    r_.add("drop.garbage", c.garbage);
    r_.add("drop.cut", c.cut);
    r_.add("drop.queue_full", c.queue_full);
    r_.add("drop.radio_refused", sender.refused.load());
    r_.add("drop.radio_busy", sender.busy.load());
    r_.add("drop.slow_clients", c.slow);
    r_.add("receive_nulls", s_.receive_nulls());
    r_.add("seconds", format("%.2f", seconds));
    r_.add("stop_ms", format("%.1f", stop_ms));
    print_settings("settings saved to");
  }
  net::stop();
  return rc;
}

int run::go() {
  // "Debug" as the last run left it: op_init overwrites it.
  const std::vector<key_value> before = key_read();
  const key_value* last = find_value(before, "Debug");
  std::uint32_t n = 0;
  if (last != nullptr && last->dword(&n)) {
    const std::string text = n != 0 ? system_error_text(n & 0xFFFF) : "";
    std::printf("last Debug  %s%s\n", describe_debug(n, d_.family).c_str(),
                text.empty() ? "" : (" (" + text + ")").c_str());
    r_.add("last_debug", n);
  } else {
    std::printf("last Debug  none in the key\n");
  }
  r_.add("ident", d_.ident);
  r_.add("version", d_.version);
  r_.add("key", key_name());
  // An unknown command leaves EXIT_USAGE.
  int rc = EXIT_USAGE;
  if (o_.command == "info") rc = info();
  if (o_.command == "config") rc = config();
  if (o_.command == "monitor") rc = monitor();
  if (o_.command == "send") rc = send();
  if (o_.command == "loop") rc = loop();
  if (o_.command == "serve") rc = serve();
  const std::vector<std::string> world = world_report();
  // The world line is printed for the commands that exchange frames; the report gets its entries
  // for every command.
  if (!world.empty() && o_.command != "info" && o_.command != "config") {
    std::string line;
    for (const std::string& w : world) line += " " + w;
    std::printf("simulated world:%s\n", line.c_str());
  }
  r_.lines.insert(r_.lines.end(), world.begin(), world.end());
  r_.add("exit", rc);
  if (!r_.write(o_.report)) {
    std::fprintf(stderr, "flexhost: cannot write the report %s\n", o_.report.c_str());
    // A report that cannot be written turns success into FAILED and keeps any other failing code.
    return rc == EXIT_OK ? EXIT_FAILED : rc;
  }
  return rc;
}

// "C:\tools\flexhost.exe" becomes "flexhost"; a null argv[0] gives "flexhost".
std::string program_name(const char* argv0) {
  std::string s = argv0 != nullptr ? argv0 : "flexhost";
  const std::size_t slash = s.find_last_of("\\/");
  if (slash != std::string::npos) s.erase(0, slash + 1);
  if (s.size() > 4 && s.compare(s.size() - 4, 4, ".exe") == 0) s.erase(s.size() - 4);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  os::init_console();
  const std::string program = program_name(argc > 0 ? argv[0] : nullptr);
  g_program = program;
  const bool with_path = link_takes_driver_path();
  // Help only when it is the single argument.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("%s%s", usage_text(program, with_path).c_str(), link_usage_extra().c_str());
    return EXIT_OK;
  }
  options o;
  std::string error;
  if (!parse_command_line(argc, argv, with_path, &o, &error) || !link_check_options(o, &error)) {
    std::fprintf(stderr, "%s: %s\n(%s --help lists the commands and options)\n", program.c_str(),
                 error.c_str(), program.c_str());
    return EXIT_USAGE;
  }
  if (!link_open(o, &error)) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), error.c_str());
    return EXIT_DRIVER;
  }
  driver_facts d;
  // Ident and version are read before the interface check, all with channel 0.
  const word interface = link_call(CODE_INTERFACE, 0);
  d.ident = text_at(link_call(CODE_IDENT, 0));
  d.version = text_at(link_call(CODE_VERSION, 0));
  d.family = family_of(d.ident);
  if (interface != 1) {
    std::fprintf(stderr, "%s: the driver answers interface %lu; flexhost knows interface 1\n",
                 program.c_str(), static_cast<unsigned long>(interface));
    link_close();
    return EXIT_DRIVER;
  }
  std::printf("driver      %s %s (%s)\n", d.ident.c_str(), d.version.c_str(),
              link_driver_source().c_str());
  if (!key_open(o, d.ident, &error)) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), error.c_str());
    link_close();
    return EXIT_DRIVER;
  }
  std::printf("settings    %s\n", key_name().c_str());
  // Each given setting is written as a DWORD before the run, so op_init reads it.
  for (const auto& s : o.set) {
    if (!key_write(key_value::make_dword(s.first, s.second), &error)) {
      std::fprintf(stderr, "%s: %s\n", program.c_str(), error.c_str());
      key_close(&error);
      link_close();
      return EXIT_DRIVER;
    }
  }
  // Interrupts are caught only once the driver and key are open.
  os::catch_interrupt();
  int rc;
  {
    run r(o, d);
    rc = r.go();
  }
  if (!key_close(&error)) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), error.c_str());
    rc = rc == EXIT_OK ? EXIT_FAILED : rc;
  }
  link_close();
  os::all_stopped();
  return rc;
}
