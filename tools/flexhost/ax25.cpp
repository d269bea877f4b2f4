/*
 * Builds, prints and answers AX.25 frames held as raw bytes. Each address is 7 bytes: six callsign
 * characters shifted left by one, then an SSID byte where bit 0 marks the last address and bit 7
 * is the C or H bit. address_count is the shared gate: describe and station_reply both use it to
 * find where the address field ends, and give up on any bytes it rejects. encode_address feeds
 * build_ui, which lays out a UI frame. station_reply either marks the next digipeater as repeated
 * or turns the frame back toward its source.
 */
#include "tools/flexhost/ax25.h"

#include <cctype>
#include <cstdio>
#include <utility>

namespace ax25 {
namespace {

constexpr std::size_t ADDRESS_SIZE = 7;
constexpr std::size_t MAX_DIGIPEATERS = 8;

// Blanks are dropped wherever they fall and SSID 0 is omitted, so "AB1" with SSID 5 gives "AB1-5".
std::string address_text(const std::uint8_t* a) {
  std::string call;
  for (std::size_t i = 0; i < 6; ++i) {
    const char c = static_cast<char>(a[i] >> 1);
    if (c != ' ') call += c;
  }
  const int ssid = (a[6] >> 1) & 0x0F;
  if (ssid != 0) call += "-" + std::to_string(ssid);
  return call;
}

bool address_plausible(const std::uint8_t* a) {
  // Shifted callsign characters: upper-case letters, digits, trailing blanks,
  // and no extension bit inside the callsign.
  bool blank_seen = false;
  for (std::size_t i = 0; i < 6; ++i) {
    if (a[i] & 1) return false;
    const char c = static_cast<char>(a[i] >> 1);
    if (c == ' ') {
      blank_seen = true;
      continue;
    }
    if (blank_seen || !(std::isupper(static_cast<unsigned char>(c)) ||
                        std::isdigit(static_cast<unsigned char>(c))))
      return false;
  }
  // Rejects an all-blank callsign, the one case the loop lets through.
  return a[0] != (' ' << 1);
}

std::string control_text(std::uint8_t c, bool command, bool* has_pid) {
  char buf[48];
  const bool pf = (c & 0x10) != 0;
  *has_pid = false;
  if ((c & 1) == 0) {
    std::snprintf(buf, sizeof buf, "I%s R%d S%d", command ? "" : " res", (c >> 5) & 7,
                  (c >> 1) & 7);
    *has_pid = true;
  } else if ((c & 3) == 1) {
    static const char* const kinds[] = {"RR", "RNR", "REJ", "SREJ"};
    std::snprintf(buf, sizeof buf, "%s R%d", kinds[(c >> 2) & 3], (c >> 5) & 7);
  } else {
    const char* kind = "U?";
    // Masking out 0x10 drops the P/F bit, so 0x13 still matches UI (0x03).
    switch (c & ~0x10) {
      case 0x03:
        kind = "UI", *has_pid = true;
        break;
      case 0x2F:
        kind = "SABM";
        break;
      case 0x43:
        kind = "DISC";
        break;
      case 0x0F:
        kind = "DM";
        break;
      case 0x63:
        kind = "UA";
        break;
      case 0x87:
        kind = "FRMR";
        break;
      case 0xAF:
        kind = "XID";
        break;
      case 0xE3:
        kind = "TEST";
        break;
      default:
        break;
    }
    std::snprintf(buf, sizeof buf, "%s", kind);
  }
  std::string s = buf;
  s += command ? " C" : " R";
  // The P/F bit reads as P on commands and F on responses.
  if (pf) s += command ? " P" : " F";
  return s;
}

bool printable(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!(std::isprint(p[i]) || p[i] == '\r' || p[i] == '\n' || p[i] == '\t')) return false;
  return true;
}

// The number of addresses of a well-formed address field followed by at
// least a control byte; 0 when the bytes are not AX.25.
std::size_t address_count(const std::uint8_t* data, std::size_t length) {
  std::size_t n = 0;
  // Accepts at most a destination, a source and 8 digipeaters.
  while (n < 2 + MAX_DIGIPEATERS) {
    const std::size_t at = n * ADDRESS_SIZE;
    if (at + ADDRESS_SIZE > length || !address_plausible(data + at)) break;
    ++n;
    if (data[at + 6] & 1) break;
  }
  const std::size_t header = n * ADDRESS_SIZE;
  // Fails when fewer than two addresses parsed, when the last one read lacks the end mark, or when
  // no control byte follows. n < 2 is tested first, so header - 1 is at least 13 when it is read.
  if (n < 2 || !(data[header - 1] & 1) || header >= length) return 0;
  return n;
}

}  // namespace

std::string hex(const std::uint8_t* data, std::size_t length) {
  std::string s;
  // Room for a space, two hex digits and the terminator.
  char b[4];
  for (std::size_t i = 0; i < length; ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", data[i]);
    s += b;
  }
  return s;
}

// For "ab1-7", the output is 'A', 'B', '1' and three blanks, each shifted left, then 0x60 | 7 << 1
// = 0x6E. Both reserved bits are set, and the C/H bit and end mark stay clear for the caller.
bool encode_address(const std::string& call, std::uint8_t out[7], std::string* error) {
  const std::size_t dash = call.find('-');
  const std::string base = call.substr(0, dash);
  int ssid = 0;
  if (base.empty() || base.size() > 6) {
    *error = "callsign \"" + call + "\" must have 1 to 6 letters or digits";
    return false;
  }
  for (char c : base) {
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      *error = "callsign \"" + call + "\" may hold only letters and digits";
      return false;
    }
  }
  if (dash != std::string::npos) {
    const std::string s = call.substr(dash + 1);
    // Only one or two digits get past this test, so std::stoi cannot throw, and values 16 to 99
    // are turned away.
    if (s.empty() || s.size() > 2 || !std::isdigit(static_cast<unsigned char>(s[0])) ||
        (s.size() == 2 && !std::isdigit(static_cast<unsigned char>(s[1]))) || std::stoi(s) > 15) {
      *error = "SSID of \"" + call + "\" must be 0 to 15";
      return false;
    }
    ssid = std::stoi(s);
  }
  for (std::size_t i = 0; i < 6; ++i) {
    const char c = i < base.size()
                       ? static_cast<char>(std::toupper(static_cast<unsigned char>(base[i])))
                       : ' ';
    out[i] = static_cast<std::uint8_t>(c << 1);
  }
  out[6] = static_cast<std::uint8_t>(0x60 | (ssid << 1));
  return true;
}

// frame is written only on success. On failure, error describes the path limit or the first bad
// callsign.
bool build_ui(const std::string& destination, const std::string& source,
              const std::vector<std::string>& path, const std::string& text,
              std::vector<std::uint8_t>* frame, std::string* error) {
  if (path.size() > MAX_DIGIPEATERS) {
    *error = "at most 8 digipeaters";
    return false;
  }
  std::vector<std::string> calls = {destination, source};
  calls.insert(calls.end(), path.begin(), path.end());
  std::vector<std::uint8_t> f;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    std::uint8_t a[ADDRESS_SIZE];
    if (!encode_address(calls[i], a, error)) return false;
    if (i == 0) a[6] |= 0x80;  // command: C bit in the destination
    f.insert(f.end(), a, a + ADDRESS_SIZE);
  }
  // This is the source's SSID byte when path is empty.
  f.back() |= 1;  // end of the address field
  // 0x03 is the UI control byte and 0xF0 the PID meaning no layer 3.
  f.push_back(0x03);
  f.push_back(0xF0);
  f.insert(f.end(), text.begin(), text.end());
  *frame = std::move(f);
  return true;
}

std::string describe(const std::uint8_t* data, std::size_t length) {
  const std::size_t n = address_count(data, length);
  const std::size_t header = n * ADDRESS_SIZE;
  if (n == 0) return "hex: " + hex(data, length);

  std::string s = address_text(data + ADDRESS_SIZE) + ">" + address_text(data);
  for (std::size_t i = 2; i < n; ++i) {
    const std::uint8_t* a = data + i * ADDRESS_SIZE;
    s += "," + address_text(a);
    if (a[6] & 0x80) s += "*";  // has been repeated
  }
  // Counts as a command only when the destination's C bit is set and the source's is clear; every
  // other combination prints as a response.
  const bool command = (data[6] & 0x80) && !(data[13] & 0x80);
  bool has_pid = false;
  s += ": <" + control_text(data[header], command, &has_pid);
  std::size_t info = header + 1;
  if (has_pid && info < length) {
    char b[16];
    std::snprintf(b, sizeof b, " PID=%02X", data[info]);
    s += b;
    ++info;
  }
  s += ">";
  if (info < length) {
    const std::uint8_t* p = data + info;
    const std::size_t m = length - info;
    // The info field shows as text only if every byte is printable, CR, LF or tab.
    s += printable(p, m) ? " " + std::string(reinterpret_cast<const char*>(p), m)
                         : " hex: " + hex(p, m);
  }
  return s;
}

reply_kind station_reply(const std::uint8_t* data, std::size_t length,
                         std::vector<std::uint8_t>* reply) {
  const std::size_t n = address_count(data, length);
  if (n == 0) return reply_kind::none;
  const std::size_t header = n * ADDRESS_SIZE;
  // The first digipeater with its H bit clear is the next hop. The copy marks it repeated and
  // otherwise leaves the frame unchanged.
  for (std::size_t i = 2; i < n; ++i) {
    const std::size_t ssid = i * ADDRESS_SIZE + 6;
    if (!(data[ssid] & 0x80)) {
      reply->assign(data, data + length);
      (*reply)[ssid] |= 0x80;
      return reply_kind::digipeat;
    }
  }
  std::vector<std::uint8_t> r;
  auto put = [&r, data](std::size_t index, std::uint8_t flags) {
    const std::uint8_t* a = data + index * ADDRESS_SIZE;
    r.insert(r.end(), a, a + 6);
    // Keep the SSID and the reserved bits; the C/H bit and the end mark are
    // set anew for the address's new place.
    r.push_back(static_cast<std::uint8_t>((a[6] & 0x7E) | flags));
  };
  // A frame from A to B via D1,D2 is answered from B to A via D2,D1, with every H bit clear. The
  // control byte and everything after it are copied unchanged.
  put(1, 0x80);  // the source becomes the destination, with the command bit
  put(0, 0x00);
  // With n == 2 the condition fails at once, so the unsigned counter never passes below 2.
  for (std::size_t i = n - 1; i >= 2; --i) put(i, 0x00);
  // put clears bit 0 on each address, so only the final one carries the end mark.
  r.back() |= 1;
  r.insert(r.end(), data + header, data + length);
  *reply = std::move(r);
  return reply_kind::answer;
}

}  // namespace ax25
