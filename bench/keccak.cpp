/*
 * Times the bare Keccak-f[1600] permutation, then a whole SHAKE128 run of absorb and squeeze.
 */
#include <benchmark/benchmark.h>

#include "tuq/crypto/keccak.hpp"

namespace {

void BM_KeccakF1600(benchmark::State& state) {
  std::array<std::uint64_t, 25> lanes{};
  for (auto _ : state) {
    tuq::crypto::keccak_f1600(lanes);
    benchmark::DoNotOptimize(lanes);
  }
}
BENCHMARK(BM_KeccakF1600);

void BM_Shake128Squeeze(benchmark::State& state) {
  tuq::crypto::Bytes out(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    tuq::crypto::KeccakSponge sponge(tuq::crypto::KeccakSponge::Function::Shake128);
    // Absorbs the previous iteration's output, as many bytes as are then squeezed; the reported
    // rate counts that length once.
    sponge.absorb(out);
    sponge.squeeze(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// 168 bytes is one SHAKE128 rate block, 840 is five.
BENCHMARK(BM_Shake128Squeeze)->Arg(168)->Arg(840);

}  // namespace

BENCHMARK_MAIN();
