// vmodem: the modem end of a pseudo-terminal, for the serial drivers under
// Wine. It decodes what the driver writes (KISS, SMACK and RMNC checks), notes
// every TXDELAY parameter, and sends frames of its own: on command, as an
// answer to each frame it receives, or as a paced stream.
//
// usage: vmodem [options]
//   --link PATH         make PATH a symbolic link to the terminal's slave side
//   --variant smack|rmnc  check used for the frames it sends (default smack)
//   --answer LIST       after each good data frame received, send the frames of
//                       LIST (comma separated): echo (the data back, good
//                       check), bad (the data with a spoilt check), short (14
//                       data bytes, good check), txdelay (a parameter frame),
//                       station (a remote station on the air: an AX.25 frame
//                       with a digipeater hop to go comes back with that hop
//                       marked repeated, any other AX.25 frame is answered
//                       from its destination to its source; no answer to
//                       anything else)
//   --stream-on-frame BYTES_PER_S SECONDS LENGTH
//                       after the first good data frame, send good frames of
//                       LENGTH data bytes paced to BYTES_PER_S on the wire;
//                       BYTES_PER_S 0 sends unpaced, as fast as --queue lets
//   --stream BYTES_PER_S SECONDS LENGTH
//                       the same stream, started by the first byte received
//   --queue BYTES       as a real port's input queue of BYTES overflows: a
//                       paced frame that would not fit the queue is dropped
//                       (its line time still passes), an unpaced one waits
//   --every MS          a frame every MS milliseconds (each still paced
//                       within), not back to back
//   --stamp             print each frame's sequence number and the realtime
//                       clock when its last byte was written
//
// Stream frames carry their sequence number in the first four data bytes
// (little-endian); the rest count up from the number's low byte.
//
// Commands on standard input, one a line:
//   inject good|bad|short HEX...   send one data frame with these data bytes
//   raw HEX...                     send the bytes as they are
//   answer LIST                    as --answer; "answer none" stops answering
//   quit
//
// Events on standard output, one a line:
//   ready SLAVE_PATH
//   txdelay VALUE                  a TXDELAY parameter frame (value unescaped)
//   frame smack|rmnc good|bad LENGTH HEX   a data frame (data without check)
//   drop REASON                    bytes that did not make a frame
//   sent N                         bytes written for a command or an answer
//   streamed BYTES FRAMES SECONDS  the end of a stream
//   stream sent=N written=N dropped=N bytes=N seconds=S queue_full=N
//                                  the end of a stream, in full: frames
//                                  made, written and dropped for the queue;
//                                  queue_full counts the looks that found the
//                                  terminal's input buffer full (4,095)
//   stamp SEQ MICROSECONDS         --stamp: a frame's last byte written
//   hangup                         the slave side went away
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;
using clock_type = std::chrono::steady_clock;

constexpr std::uint8_t FEND = 0xC0, FESC = 0xDB, TFEND = 0xDC, TFESC = 0xDD;
constexpr std::uint8_t CMD_SMACK = 0x80, CMD_RMNC = 0x20, CMD_TXDELAY = 0x01;

// Both checks from their definitions, not from the drivers' tables, so the
// two sides cannot share a mistake.
std::uint16_t smack_check(std::uint16_t crc, std::uint8_t b) {
  crc ^= b;
  for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  return crc;
}

std::uint16_t rmnc_table[256];

void build_rmnc_table() {
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x8408 : c >> 1;
    rmnc_table[i] = static_cast<std::uint16_t>(c ^ 0x0F87);
  }
}

std::uint16_t rmnc_check(std::uint16_t crc, std::uint8_t b) {
  return static_cast<std::uint16_t>(((crc << 8) & 0xFFFF) ^ rmnc_table[((crc >> 8) ^ b) & 0xFF]);
}

struct modem {
  int master = -1;
  int slave = -1;
  bool rmnc = false;
  std::vector<std::string> answer;
  // receive side
  bool in_frame = false;
  bool escaped = false;
  bool broken = false;
  bytes frame;
  // stream
  bool stream_armed = false;
  bool stream_on_byte = false;
  bool streaming = false;
  double stream_rate = 0;
  double stream_seconds = 0;
  std::size_t stream_length = 0;
  std::size_t queue_limit = 0;  // 0: no limit, the writes wait when the terminal is full
  double every_s = 0;
  bool stamp = false;
  clock_type::time_point stream_start;
  std::uint64_t stream_bytes = 0;
  std::uint64_t stream_frames = 0;  // written
  std::uint64_t stream_dropped = 0;
  std::uint64_t queue_full = 0;
  std::uint32_t stream_seq = 0;
  bytes current;  // the frame on the line, and how much of it is written
  std::size_t current_done = 0;
  std::uint32_t current_seq = 0;
  double line_free = 0;  // stream time when the line has sent all it owes
  double next_start = 0;
  // Bytes written lately, with their times: the terminal shows written bytes
  // in its input queue only after a kernel worker has moved them there.
  std::deque<std::pair<double, std::size_t>> in_flight;
};

std::string hex(const bytes& b, std::size_t from, std::size_t to) {
  std::string s;
  char buf[4];
  for (std::size_t i = from; i < to; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", b[i]);
    s += buf;
  }
  return s;
}

void put_escaped(bytes& out, std::uint8_t b) {
  if (b == FEND) {
    out.push_back(FESC);
    out.push_back(TFEND);
  } else if (b == FESC) {
    out.push_back(FESC);
    out.push_back(TFESC);
  } else {
    out.push_back(b);
  }
}

bytes data_frame(bool rmnc, const bytes& data, bool good) {
  bytes out{FEND, rmnc ? CMD_RMNC : CMD_SMACK};
  std::uint16_t crc = rmnc ? rmnc_check(0xFFFF, CMD_RMNC) : smack_check(0, CMD_SMACK);
  for (std::uint8_t b : data) {
    crc = rmnc ? rmnc_check(crc, b) : smack_check(crc, b);
    put_escaped(out, b);
  }
  if (!good) crc ^= 0x8001;
  put_escaped(out, static_cast<std::uint8_t>(rmnc ? crc >> 8 : crc));
  put_escaped(out, static_cast<std::uint8_t>(rmnc ? crc : crc >> 8));
  out.push_back(FEND);
  return out;
}

void emit(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

void write_all(modem& m, const bytes& b) {
  std::size_t done = 0;
  while (done < b.size()) {
    const ssize_t n = ::write(m.master, b.data() + done, b.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{m.master, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      std::printf("error write %s\n", std::strerror(errno));
      std::fflush(stdout);
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

// The AX.25 side of "station", written apart from the tool under test.
// Address fields are 7 bytes; bit 0 of the last byte ends the field, bit 7
// of a digipeater's last byte marks it repeated and of the destination's
// the command bit.
bool station_reply(const bytes& data, bytes* reply) {
  std::size_t n = 0;
  while (n < 10 && (n + 1) * 7 <= data.size()) {
    ++n;
    if (data[n * 7 - 1] & 1) break;
  }
  if (n < 2 || !(data[n * 7 - 1] & 1) || n * 7 >= data.size()) return false;
  for (std::size_t i = 2; i < n; ++i) {
    if (!(data[i * 7 + 6] & 0x80)) {
      *reply = data;
      (*reply)[i * 7 + 6] |= 0x80;
      return true;
    }
  }
  bytes r;
  auto put = [&](std::size_t i, std::uint8_t flags) {
    r.insert(r.end(), data.begin() + static_cast<long>(i * 7),
             data.begin() + static_cast<long>(i * 7 + 6));
    r.push_back(static_cast<std::uint8_t>((data[i * 7 + 6] & 0x7E) | flags));
  };
  put(1, 0x80);
  put(0, 0);
  for (std::size_t i = n - 1; i >= 2; --i) put(i, 0);
  r.back() |= 1;
  r.insert(r.end(), data.begin() + static_cast<long>(n * 7), data.end());
  *reply = r;
  return true;
}

bytes answer_for(const modem& m, const std::string& kind, const bytes& data) {
  if (kind == "echo") return data_frame(m.rmnc, data, true);
  if (kind == "station") {
    bytes reply;
    return station_reply(data, &reply) ? data_frame(m.rmnc, reply, true) : bytes{};
  }
  if (kind == "bad") return data_frame(m.rmnc, data, false);
  if (kind == "short") {
    const bytes fourteen(data.begin(),
                         data.begin() + static_cast<long>(std::min<std::size_t>(14, data.size())));
    return data_frame(m.rmnc, fourteen, true);
  }
  if (kind == "txdelay") return bytes{FEND, CMD_TXDELAY, 30, FEND};
  return {};
}

void start_stream(modem& m) {
  m.stream_armed = false;
  m.streaming = true;
  m.stream_start = clock_type::now();
}

// One complete frame between two FENDs (unescaped, command byte first).
void frame_done(modem& m) {
  const bytes& f = m.frame;
  if (m.broken) {
    emit("drop bad-escape\n");
    return;
  }
  if (f.empty()) return;
  const std::uint8_t cmd = f[0];
  if (cmd == CMD_TXDELAY) {
    if (f.size() == 2) {
      std::printf("txdelay %u\n", f[1]);
      std::fflush(stdout);
    } else {
      emit("drop txdelay-length\n");
    }
    return;
  }
  if (cmd != CMD_SMACK && cmd != CMD_RMNC) {
    std::printf("drop command %02X\n", cmd);
    std::fflush(stdout);
    return;
  }
  const bool rmnc = cmd == CMD_RMNC;
  if (f.size() < 3) {
    emit("drop too-short\n");
    return;
  }
  std::uint16_t crc = rmnc ? 0xFFFF : 0;
  for (std::uint8_t b : f) crc = rmnc ? rmnc_check(crc, b) : smack_check(crc, b);
  const bool good = crc == (rmnc ? 0x7070 : 0x0000);
  const std::size_t length = f.size() - 3;
  std::printf("frame %s %s %zu %s\n", rmnc ? "rmnc" : "smack", good ? "good" : "bad", length,
              hex(f, 1, 1 + length).c_str());
  std::fflush(stdout);
  if (!good) return;
  const bytes data(f.begin() + 1, f.begin() + 1 + static_cast<long>(length));
  bytes reply;
  for (const std::string& kind : m.answer) {
    const bytes part = answer_for(m, kind, data);
    reply.insert(reply.end(), part.begin(), part.end());
  }
  if (!reply.empty()) {
    write_all(m, reply);
    std::printf("sent %zu\n", reply.size());
    std::fflush(stdout);
  }
  if (m.stream_armed) start_stream(m);
}

void receive_byte(modem& m, std::uint8_t b) {
  if (m.stream_armed && m.stream_on_byte) start_stream(m);
  if (b == FEND) {
    if (m.in_frame) frame_done(m);
    m.in_frame = true;
    m.escaped = false;
    m.broken = false;
    m.frame.clear();
    return;
  }
  if (!m.in_frame) return;  // before the first FEND
  if (m.escaped) {
    m.escaped = false;
    if (b == TFEND) {
      m.frame.push_back(FEND);
    } else if (b == TFESC) {
      m.frame.push_back(FESC);
    } else {
      m.broken = true;
    }
    return;
  }
  if (b == FESC) {
    m.escaped = true;
    return;
  }
  m.frame.push_back(b);
}

bool parse_hex(std::istringstream& in, bytes* out) {
  std::string word;
  while (in >> word) {
    if (word.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < word.size(); i += 2)
      out->push_back(
          static_cast<std::uint8_t>(std::strtoul(word.substr(i, 2).c_str(), nullptr, 16)));
  }
  return true;
}

std::vector<std::string> split_list(const std::string& list) {
  std::vector<std::string> out;
  std::istringstream in(list);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty() && item != "none") out.push_back(item);
  return out;
}

// Answers false on quit.
bool command(modem& m, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb.empty()) return true;
  if (verb == "quit") return false;
  if (verb == "answer") {
    std::string list;
    in >> list;
    m.answer = split_list(list);
    emit("ok\n");
    return true;
  }
  std::string kind = "raw";
  if (verb == "inject") in >> kind;
  bytes data;
  if ((verb != "inject" && verb != "raw") || !parse_hex(in, &data)) {
    emit("error command " + line + "\n");
    return true;
  }
  bytes wire;
  if (kind == "raw") {
    wire = data;
  } else if (kind == "good" || kind == "bad") {
    wire = data_frame(m.rmnc, data, kind == "good");
  } else if (kind == "short") {
    data.resize(std::min<std::size_t>(data.size(), 14));
    wire = data_frame(m.rmnc, data, true);
  } else {
    emit("error command " + line + "\n");
    return true;
  }
  write_all(m, wire);
  std::printf("sent %zu\n", wire.size());
  std::fflush(stdout);
  return true;
}

double realtime_us() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// What the port's input queue holds or will hold: the terminal's count, plus
// what was written in the last few milliseconds and may not show in it yet.
std::size_t queue_estimate(modem& m, double now) {
  int waiting = 0;
  ::ioctl(m.slave, FIONREAD, &waiting);
  if (waiting >= 4095) ++m.queue_full;
  while (!m.in_flight.empty() && now - m.in_flight.front().first > 0.003) m.in_flight.pop_front();
  std::size_t n = static_cast<std::size_t>(waiting);
  for (const auto& f : m.in_flight) n += f.second;
  return n;
}

bytes stream_frame(modem& m, std::uint32_t seq) {
  bytes data(m.stream_length);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] =
        i < 4 ? static_cast<std::uint8_t>(seq >> (8 * i)) : static_cast<std::uint8_t>(seq + i);
  return data_frame(m.rmnc, data, true);
}

void stream_end(modem& m, double elapsed) {
  m.streaming = false;
  std::printf("streamed %llu %llu %.3f\n", static_cast<unsigned long long>(m.stream_bytes),
              static_cast<unsigned long long>(m.stream_frames), elapsed);
  std::printf(
      "stream sent=%llu written=%llu dropped=%llu bytes=%llu seconds=%.3f queue_full=%llu\n",
      static_cast<unsigned long long>(m.stream_frames + m.stream_dropped),
      static_cast<unsigned long long>(m.stream_frames),
      static_cast<unsigned long long>(m.stream_dropped),
      static_cast<unsigned long long>(m.stream_bytes), elapsed,
      static_cast<unsigned long long>(m.queue_full));
  std::fflush(stdout);
}

// Sends what the stream owes by now. The line runs at stream_rate bytes a
// second: a frame's bytes go out as their line time comes, not all at once.
void stream_step(modem& m) {
  const bool paced = m.stream_rate > 0;
  for (;;) {
    const double now = std::chrono::duration<double>(clock_type::now() - m.stream_start).count();
    if (m.current.empty()) {
      if (now >= m.stream_seconds) {
        stream_end(m, now);
        return;
      }
      if (m.every_s > 0 && now < m.next_start) return;
      const double start = paced ? std::max(m.line_free, m.every_s > 0 ? m.next_start : 0.0) : now;
      if (paced && start > now) return;
      bytes wire = stream_frame(m, m.stream_seq);
      if (m.queue_limit != 0 && queue_estimate(m, now) + wire.size() > m.queue_limit) {
        if (!paced) return;  // wait until the reader makes room
        // On a real port the bytes arrive anyway and the queue drops them.
        ++m.stream_seq;
        ++m.stream_dropped;
        m.line_free = start + static_cast<double>(wire.size()) / m.stream_rate;
        m.next_start += m.every_s;
        continue;
      }
      m.current = std::move(wire);
      m.current_done = 0;
      m.current_seq = m.stream_seq++;
      m.line_free = start;
      m.next_start += m.every_s;
    }
    // line_free is the current frame's start until it is all written.
    std::size_t owed = m.current.size() - m.current_done;
    if (paced) {
      const double due = std::max(0.0, (now - m.line_free) * m.stream_rate);
      const std::size_t due_bytes = std::min(m.current.size(), static_cast<std::size_t>(due));
      owed = due_bytes > m.current_done ? due_bytes - m.current_done : 0;
    }
    if (owed == 0) return;
    const bytes part(m.current.begin() + static_cast<long>(m.current_done),
                     m.current.begin() + static_cast<long>(m.current_done + owed));
    write_all(m, part);
    m.in_flight.emplace_back(now, owed);
    m.current_done += owed;
    m.stream_bytes += owed;
    if (m.current_done < m.current.size()) return;
    if (m.stamp) std::printf("stamp %u %.0f\n", m.current_seq, realtime_us());
    ++m.stream_frames;
    if (paced) m.line_free += static_cast<double>(m.current.size()) / m.stream_rate;
    m.current.clear();
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: vmodem [--link PATH] [--variant smack|rmnc] [--answer LIST]\n"
               "              [--stream-on-frame BYTES_PER_S SECONDS LENGTH]\n"
               "              [--stream BYTES_PER_S SECONDS LENGTH] [--queue BYTES]\n"
               "              [--every MS] [--stamp]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  build_rmnc_table();
  modem m;
  std::string link;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--link" && i + 1 < argc) {
      link = argv[++i];
    } else if (a == "--variant" && i + 1 < argc) {
      const std::string v = argv[++i];
      if (v != "smack" && v != "rmnc") return usage();
      m.rmnc = v == "rmnc";
    } else if (a == "--answer" && i + 1 < argc) {
      m.answer = split_list(argv[++i]);
    } else if ((a == "--stream-on-frame" || a == "--stream") && i + 3 < argc) {
      m.stream_rate = std::atof(argv[++i]);
      m.stream_seconds = std::atof(argv[++i]);
      m.stream_length = static_cast<std::size_t>(std::atoi(argv[++i]));
      if (m.stream_rate < 0 || m.stream_length < 4 || m.stream_length > 400) return usage();
      m.stream_armed = true;
      m.stream_on_byte = a == "--stream";
    } else if (a == "--queue" && i + 1 < argc) {
      m.queue_limit = static_cast<std::size_t>(std::atoi(argv[++i]));
    } else if (a == "--every" && i + 1 < argc) {
      m.every_s = std::atof(argv[++i]) / 1000.0;
    } else if (a == "--stamp") {
      m.stamp = true;
    } else {
      return usage();
    }
  }

  char name[256];
  termios raw{};
  cfmakeraw(&raw);
  if (openpty(&m.master, &m.slave, name, &raw, nullptr) != 0) {
    std::perror("openpty");
    return 1;
  }
  // The slave stays open here too: the line keeps its settings and the
  // master sees no hang-up between two opens by the driver.
  ::fcntl(m.master, F_SETFL, ::fcntl(m.master, F_GETFL) | O_NONBLOCK);
  if (!link.empty()) {
    ::unlink(link.c_str());
    if (::symlink(name, link.c_str()) != 0) {
      std::perror("symlink");
      return 1;
    }
  }
  std::printf("ready %s\n", name);
  std::fflush(stdout);

  std::string pending;
  bool input_open = true;
  for (;;) {
    pollfd fds[2] = {{m.master, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int n = ::poll(fds, input_open ? 2 : 1, m.streaming ? 1 : 100);
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      std::uint8_t buf[4096];
      const ssize_t got = ::read(m.master, buf, sizeof buf);
      for (ssize_t i = 0; i < got; ++i) receive_byte(m, buf[i]);
    } else if (fds[0].revents & POLLHUP) {
      emit("hangup\n");
      break;
    }
    if (input_open && (fds[1].revents & (POLLIN | POLLHUP))) {
      char buf[1024];
      const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
      if (got <= 0) {
        input_open = false;  // keep serving the line without commands
      } else {
        pending.append(buf, static_cast<std::size_t>(got));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
          const std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          if (!command(m, line)) {
            if (!link.empty()) ::unlink(link.c_str());
            return 0;
          }
        }
      }
    }
    if (m.streaming) stream_step(m);
  }
  if (!link.empty()) ::unlink(link.c_str());
  return 0;
}
