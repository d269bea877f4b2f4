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
//                       LENGTH data bytes paced to BYTES_PER_S on the wire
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
//   hangup                         the slave side went away
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  bool streaming = false;
  double stream_rate = 0;
  double stream_seconds = 0;
  std::size_t stream_length = 0;
  clock_type::time_point stream_start;
  std::uint64_t stream_bytes = 0;
  std::uint64_t stream_frames = 0;
  std::uint8_t stream_seed = 0;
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
  if (m.stream_armed) {
    m.stream_armed = false;
    m.streaming = true;
    m.stream_start = clock_type::now();
  }
}

void receive_byte(modem& m, std::uint8_t b) {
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

// Sends what the stream owes by now; true while it runs.
void stream_step(modem& m) {
  const double elapsed = std::chrono::duration<double>(clock_type::now() - m.stream_start).count();
  if (elapsed >= m.stream_seconds) {
    m.streaming = false;
    std::printf("streamed %llu %llu %.3f\n", static_cast<unsigned long long>(m.stream_bytes),
                static_cast<unsigned long long>(m.stream_frames), elapsed);
    std::fflush(stdout);
    return;
  }
  while (static_cast<double>(m.stream_bytes) < elapsed * m.stream_rate) {
    bytes data(m.stream_length);
    for (std::size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<std::uint8_t>(m.stream_seed + i);
    ++m.stream_seed;
    const bytes wire = data_frame(m.rmnc, data, true);
    write_all(m, wire);
    m.stream_bytes += wire.size();
    ++m.stream_frames;
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: vmodem [--link PATH] [--variant smack|rmnc] [--answer LIST]\n"
               "              [--stream-on-frame BYTES_PER_S SECONDS LENGTH]\n");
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
    } else if (a == "--stream-on-frame" && i + 3 < argc) {
      m.stream_rate = std::atof(argv[++i]);
      m.stream_seconds = std::atof(argv[++i]);
      m.stream_length = static_cast<std::size_t>(std::atoi(argv[++i]));
      if (m.stream_rate <= 0 || m.stream_length == 0 || m.stream_length > 400) return usage();
      m.stream_armed = true;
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
    const int n = ::poll(fds, input_open ? 2 : 1, m.streaming ? 2 : 100);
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
