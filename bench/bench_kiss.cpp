// Per-byte cost of the codec: the serial receive path feeds the decoder one
// byte per port read, so its share must stay far below the read's cost.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "frame/host_contract.h"
#include "frame/kiss.h"

namespace {

host_frame test_frame(int length) {
  host_frame f{};
  f.length = static_cast<std::int16_t>(length);
  for (int i = 0; i < length; ++i) f.data[i] = static_cast<std::uint8_t>(i * 37);
  return f;
}

void encode_frame(benchmark::State& state) {
  const host_frame f = test_frame(static_cast<int>(state.range(0)));
  kiss_encoder enc;
  for (auto _ : state) {
    kiss_encoder_reset(enc);
    kiss_put_txdelay(enc, 25);
    kiss_put_data_frame(enc, static_cast<std::uint32_t>(state.range(1)), f);
    benchmark::DoNotOptimize(enc.buffer[enc.count - 1]);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(encode_frame)->Args({256, KISS_SMACK})->Args({256, KISS_RMNC});

void decode_stream(benchmark::State& state) {
  const auto variant = static_cast<std::uint32_t>(state.range(1));
  kiss_encoder enc;
  kiss_put_data_frame(enc, variant, test_frame(static_cast<int>(state.range(0))));
  const std::vector<std::uint8_t> wire(enc.buffer, enc.buffer + enc.count);
  kiss_decoder dec;
  std::int64_t frames = 0;
  for (auto _ : state) {
    for (std::uint8_t b : wire) frames += kiss_decoder_feed(dec, b, variant) ? 1 : 0;
  }
  if (frames != static_cast<std::int64_t>(state.iterations())) state.SkipWithError("frame lost");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(decode_stream)->Args({256, KISS_SMACK})->Args({256, KISS_RMNC});

// The floor beside decode_stream: one pass over the same wire bytes that the
// compiler must still make one at a time.
void byte_loop(benchmark::State& state) {
  kiss_encoder enc;
  kiss_put_data_frame(enc, static_cast<std::uint32_t>(state.range(1)),
                      test_frame(static_cast<int>(state.range(0))));
  const std::vector<std::uint8_t> wire(enc.buffer, enc.buffer + enc.count);
  for (auto _ : state) {
    for (std::uint8_t b : wire) {
      std::uint8_t seen = b;
      benchmark::DoNotOptimize(seen);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(byte_loop)->Args({256, KISS_SMACK})->Args({256, KISS_RMNC});

}  // namespace
