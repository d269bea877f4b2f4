/*
 * Holds values of a settings key as name, type and bytes, reads and writes them as text lines of
 * name=type:value, and describes them for operators. Names are compared case-insensitively
 * everywhere: put_value replaces a value whose name differs only in case, and a key file may not
 * name the same value twice. family_of turns the driver's identity string into a family, and
 * describe_value, describe_debug and mode_warning use that family to pick which names carry known
 * meanings.
 */
#include "tools/flexhost/key_values.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "frame/locations.h"

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Signs and leading blanks, which strtoull would accept, are refused. Base 0 reads "0x1F" as hex
// and a leading 0 as octal.
bool parse_u32(const std::string& s, std::uint32_t* out) {
  if (s.empty() || s[0] == '-' || s[0] == '+' || std::isspace(static_cast<unsigned char>(s[0])))
    return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

// Unlike the command line's hex parser, this skips only blanks and accepts an empty string as zero
// bytes. Bytes are appended to out.
bool parse_hex_bytes(const std::string& s, std::vector<std::uint8_t>* out) {
  std::string digits;
  for (char c : s) {
    if (c == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits += c;
  }
  if (digits.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < digits.size(); i += 2)
    out->push_back(
        static_cast<std::uint8_t>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
  return true;
}

// Upper-case pairs joined by single blanks: {0x0A, 0xFF} gives "0A FF". b holds a blank, two
// digits and the terminating NUL.
std::string hex_bytes(const std::vector<std::uint8_t>& data) {
  std::string s;
  char b[4];
  for (std::size_t i = 0; i < data.size(); ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", data[i]);
    s += b;
  }
  return s;
}

// Indexed by a Nubix "Mode" value from 0 to 6 in describe_value.
const char* const usb_mode_labels[] = {"USB 9696", "USB 9612", "USB 1296", "USB 1212",
                                       "USB 4848", "USB POCS", "USB POCI"};

}  // namespace

// Little-endian: the bytes {0x10, 0x27, 0x00, 0x00} give 10000. Only KEY_DWORD values of exactly 4
// bytes qualify.
bool key_value::dword(std::uint32_t* value) const {
  if (type != KEY_DWORD || data.size() != 4) return false;
  *value = static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
           static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
  return true;
}

// The inverse of dword: 10000 becomes {0x10, 0x27, 0x00, 0x00}.
key_value key_value::make_dword(const std::string& name, std::uint32_t value) {
  return key_value{
      name,
      KEY_DWORD,
      {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
       static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)}};
}

// A match keeps its place in the list but takes the new value and the new spelling of the name.
// Only a new name is appended.
void put_value(std::vector<key_value>* values, key_value v) {
  for (key_value& old : *values) {
    if (lower(old.name) == lower(v.name)) {
      old = std::move(v);
      return;
    }
  }
  values->push_back(std::move(v));
}

// Answers the first match, or nullptr when there is none. The pointer is valid only until the
// vector changes.
const key_value* find_value(const std::vector<key_value>& values, const std::string& name) {
  for (const key_value& v : values)
    if (lower(v.name) == lower(name)) return &v;
  return nullptr;
}

// Line numbers count blank and '#' lines too, so messages match the file as written. A '\r' is
// stripped so CRLF files read the same. *values is replaced only when the whole text parses. For
// example, "Port=dword:3" gives a 4-byte DWORD named Port.
bool parse_key_file(const std::string& text, std::vector<key_value>* values, std::string* error) {
  std::istringstream in(text);
  std::string line;
  std::vector<key_value> out;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const std::string where = "line " + std::to_string(number) + ": ";
    const std::size_t eq = line.find('=');
    // The ':' is searched only after the '=', so the value may contain ':' and '=' after the type.
    const std::size_t colon = eq == std::string::npos ? eq : line.find(':', eq);
    if (eq == 0 || colon == std::string::npos) {
      *error = where + "expected name=type:value";
      return false;
    }
    // Type 0 is only a placeholder until the branch below sets the real type.
    key_value v{line.substr(0, eq), 0, {}};
    const std::string type = line.substr(eq + 1, colon - eq - 1);
    const std::string value = line.substr(colon + 1);
    if (type == "dword") {
      std::uint32_t n = 0;
      if (!parse_u32(value, &n)) {
        *error = where + "\"" + value + "\" is not a 32-bit number";
        return false;
      }
      v = key_value::make_dword(v.name, n);
    } else if (type == "sz") {
      v.type = KEY_SZ;
      // SZ data keeps a terminating NUL, which format_key_file expects when writing it back.
      v.data.assign(value.begin(), value.end());
      v.data.push_back(0);
    } else if (type == "binary") {
      v.type = KEY_BINARY;
      if (!parse_hex_bytes(value, &v.data)) {
        *error = where + "\"" + value + "\" is not a list of hex bytes";
        return false;
      }
    } else {
      *error = where + "unknown type \"" + type + "\" (dword, sz or binary)";
      return false;
    }
    // Case-insensitive, so "Port" and "port" in one file are refused as the same value.
    if (find_value(out, v.name) != nullptr) {
      *error = where + "value \"" + v.name + "\" given twice";
      return false;
    }
    out.push_back(std::move(v));
  }
  *values = std::move(out);
  return true;
}

std::string format_key_file(const std::vector<key_value>& values) {
  std::string s;
  for (const key_value& v : values) {
    std::uint32_t n = 0;
    // A DWORD is written in decimal whatever base it was read in.
    if (v.dword(&n)) {
      s += v.name + "=dword:" + std::to_string(n) + "\n";
    } else if (v.type == KEY_SZ && !v.data.empty() && v.data.back() == 0 &&
               std::memchr(v.data.data(), '\n', v.data.size()) == nullptr) {
      // SZ data is written as text only if it ends in NUL and holds no newline, since a newline
      // would split the line. Other SZ data falls through to binary.
      s += v.name + "=sz:" + std::string(v.data.begin(), v.data.end() - 1) + "\n";
    } else {
      // Anything else keeps its bytes; its type is not kept.
      s += v.name + "=binary:" + hex_bytes(v.data) + "\n";
    }
  }
  return s;
}

// Exact, case-sensitive matches. Any other identity is unknown.
driver_family family_of(const std::string& ident) {
  if (ident == "Vorno" || ident == "Kelba") return driver_family::serial;
  if (ident == "Nubix") return driver_family::usb;
  return driver_family::unknown;
}

// The high 16 bits name a location and the low 16 bits carry a system error. For example,
// 0x00030005 gives location 0x00030000 and system error 5. With an unknown family no name is
// looked up, so the location is shown as unknown.
std::string describe_debug(std::uint32_t value, driver_family family) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(value));
  if (value == 0) return "0: no failure";
  const std::uint32_t location = value & 0xFFFF0000u;
  const char* name = family == driver_family::serial ? serial_location_name(location)
                     : family == driver_family::usb  ? nubix_location_name(location)
                                                     : nullptr;
  std::string s = b;
  s += ": ";
  if (name != nullptr) {
    s += name;
  } else {
    char l[40];
    std::snprintf(l, sizeof l, "unknown location 0x%08X", static_cast<unsigned>(location));
    s += l;
  }
  return s + ", system error " + std::to_string(value & 0xFFFF);
}

std::string describe_value(const key_value& v, driver_family family) {
  std::uint32_t n = 0;
  // A value that is not a 4-byte DWORD is shown raw, with its type number, length and bytes.
  if (!v.dword(&n)) {
    return v.name + " = type " + std::to_string(v.type) + ", " + std::to_string(v.data.size()) +
           " bytes: " + hex_bytes(v.data);
  }
  const std::string name = lower(v.name);
  // "Debug" gets its decoded form for any family, unknown included.
  if (name == "debug") return v.name + " = " + describe_debug(n, family);
  const std::string s = v.name + " = " + std::to_string(n);
  std::string meaning;
  // Each name is compared in lower case, so "Port" and "PORT" both match. Only a known family adds
  // a meaning. TX delays are in 10 ms units, so 25 shows as "250 ms".
  if (family == driver_family::serial) {
    if (name == "port") meaning = n == 0 ? "no port chosen" : "COM" + std::to_string(n);
    if (name == "baudrate") meaning = "bit/s on the serial line";
    if (name == "mode")
      meaning = n == 0 ? "KISS with SMACK check" : n == 1 ? "KISS with RMNC check" : "";
    if (name == "bitrate") meaning = "bit/s on the radio";
    if (name == "txdelay") meaning = std::to_string(n * 10) + " ms";
    if (name == "rxbuffer") meaning = "most bytes waiting in the receive queue";
  } else if (family == driver_family::usb) {
    // n < 7 keeps the index within usb_mode_labels.
    if (name == "mode" && n < 7) meaning = usb_mode_labels[n];
    if (name == "txd9600" || name == "txd4800" || name == "txd1200")
      meaning = std::to_string(n * 10) + " ms";
    if (name == "rxbuffer") meaning = "most bytes waiting in the receive ring";
    if (name == "version") meaning = n == 0 ? "no modem seen" : "modem firmware version";
  }
  return meaning.empty() ? s : s + " (" + meaning + ")";
}

std::string mode_warning(const std::vector<key_value>& values, driver_family family) {
  const key_value* mode = find_value(values, "Mode");
  std::uint32_t n = 0;
  // Warns only for a serial driver whose Mode is a DWORD above 1. Everything else gives an empty
  // string.
  if (family != driver_family::serial || mode == nullptr || !mode->dword(&n) || n <= 1) return "";
  return "warning: Mode " + std::to_string(n) +
         " is neither 0 (SMACK) nor 1 (RMNC): the driver keeps it, but sends its frames without "
         "check bytes and accepts none";
}
