// What the fuzz targets share: reading fields from the fuzzer's bytes, and a
// check that makes a broken property a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// A failed property aborts, which libFuzzer reports as a crash with its input.
#define FUZZ_REQUIRE(cond, ...)                                       \
  do {                                                                \
    if (!(cond)) {                                                    \
      std::fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, __VA_ARGS__);                              \
      std::fprintf(stderr, "\n");                                     \
      std::abort();                                                   \
    }                                                                 \
  } while (0)

// Reads the input front to back; past its end every field reads as zero.
class fuzz_input {
 public:
  fuzz_input(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}

  bool empty() const { return n_ == 0; }
  std::uint8_t byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  std::uint32_t word() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte()) << (8 * i);
    return v;
  }
  // The next count bytes (fewer at the end) where they stand, no copy made.
  const std::uint8_t* take(std::size_t& count) {
    if (count > n_) count = n_;
    const std::uint8_t* at = p_;
    p_ += count;
    n_ -= count;
    return at;
  }
  std::vector<std::uint8_t> bytes(std::size_t count) {
    const std::uint8_t* at = take(count);
    return std::vector<std::uint8_t>(at, at + count);
  }
  // Any bytes, NUL included, as a user might paste them into a field.
  std::string text() {
    const std::vector<std::uint8_t> b = bytes(byte() % 16);
    return std::string(b.begin(), b.end());
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

// What a dialog makes of a number field: strtoul with base 0 over the first
// nine characters (its buffer holds ten with the terminator), then the cap.
inline std::uint32_t dialog_number(const std::string& text, std::uint32_t cap) {
  const std::string seen = text.substr(0, 9);
  const auto v = static_cast<std::uint32_t>(std::strtoul(seen.c_str(), nullptr, 0));
  return v > cap ? cap : v;
}
