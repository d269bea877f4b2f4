/*
 * Converts between the "ADDR:PORT" text form and an IPv4 address in host byte order plus a port,
 * and tells loopback addresses apart. parse_address splits at the last colon, needs exactly four
 * dotted decimal parts before it, and writes its outputs only once the whole text has passed.
 */
#include <cstdio>
#include <cstdlib>

#include "tools/flexhost/net.h"

namespace net {

bool parse_address(const std::string& text, std::uint32_t* addr, std::uint16_t* port) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::uint32_t a = 0;
  int parts = 0;
  std::size_t at = 0;
  for (; parts < 4; ++parts) {
    std::size_t end = at;
    while (end < colon && text[end] >= '0' && text[end] <= '9') ++end;
    // Each part needs one to three digits, so an empty part as in "1..2.3" or a part like "0001"
    // fails.
    if (end == at || end - at > 3) return false;
    const unsigned long v = std::strtoul(text.substr(at, end - at).c_str(), nullptr, 10);
    if (v > 255) return false;
    a = a << 8 | static_cast<std::uint32_t>(v);
    if (parts < 3 && (end >= colon || text[end] != '.')) return false;
    at = end + 1;
    // The fourth part must end right at the colon, so a fifth part or other trailing text is
    // refused.
    if (parts == 3 && end != colon) return false;
  }
  const std::string p = text.substr(colon + 1);
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long n = std::strtoul(p.c_str(), nullptr, 10);
  if (n > 65535) return false;
  *addr = a;
  *port = static_cast<std::uint16_t>(n);
  return true;
}

bool is_loopback(std::uint32_t addr) { return addr >> 24 == 127; }

std::string address_text(std::uint32_t addr, std::uint16_t port) {
  char b[32];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u:%u", addr >> 24, addr >> 16 & 0xFF, addr >> 8 & 0xFF,
                addr & 0xFF, static_cast<unsigned>(port));
  return b;
}

}  // namespace net
