// Throughput of the classical primitives the file pipeline is built on: the
// floor against which sealing and opening files is measured.
#include <benchmark/benchmark.h>

#include "tuq/crypto/aead.hpp"
#include "tuq/crypto/argon2.hpp"
#include "tuq/crypto/hash.hpp"

namespace {

using namespace tuq::crypto;

constexpr std::size_t chunk_size = 64 * 1024;

void set_bytes_processed(benchmark::State& state, std::size_t per_iteration) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(per_iteration));
}

void BM_ChaCha20Poly1305Seal(benchmark::State& state) {
  const chacha20poly1305::Key key(Bytes(32, 0x11));
  const chacha20poly1305::Nonce nonce{};
  const Bytes associated_data(64, 0x22);
  const Bytes plaintext(chunk_size, 0x33);
  Bytes ciphertext(chunk_size + chacha20poly1305::tag_size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(chacha20poly1305::seal(key, nonce, associated_data, plaintext, ciphertext));
    benchmark::ClobberMemory();
  }
  set_bytes_processed(state, chunk_size);
}
BENCHMARK(BM_ChaCha20Poly1305Seal);

void BM_ChaCha20Poly1305Open(benchmark::State& state) {
  const chacha20poly1305::Key key(Bytes(32, 0x11));
  const chacha20poly1305::Nonce nonce{};
  const Bytes associated_data(64, 0x22);
  const Bytes ciphertext = *chacha20poly1305::seal(key, nonce, associated_data, Bytes(chunk_size, 0x33));
  Bytes plaintext(chunk_size);
  for (auto _ : state) {
    if (!chacha20poly1305::open(key, nonce, associated_data, ciphertext, plaintext)) state.SkipWithError("open failed");
    benchmark::ClobberMemory();
  }
  set_bytes_processed(state, chunk_size);
}
BENCHMARK(BM_ChaCha20Poly1305Open);

void BM_Hash(benchmark::State& state, HashAlgorithm algorithm) {
  const Bytes chunk(chunk_size, 0x44);
  Bytes digest(digest_size(algorithm));
  for (auto _ : state) {
    Hasher hasher(algorithm);
    hasher.update(chunk);
    hasher.finish(digest);
    benchmark::DoNotOptimize(digest.data());
  }
  set_bytes_processed(state, chunk_size);
}
BENCHMARK_CAPTURE(BM_Hash, Sha256, HashAlgorithm::Sha256);
BENCHMARK_CAPTURE(BM_Hash, Sha512, HashAlgorithm::Sha512);

// The backup writer's cost: 256 MiB, four passes, one lane.
void BM_Argon2idBackupWriter(benchmark::State& state) {
  const Bytes salt(16, 0x55);
  const argon2id::Parameters parameters{262144, 4, 1};
  for (auto _ : state) {
    if (!argon2id::derive_key(as_bytes("correct horse battery staple"), salt, parameters)) {
      state.SkipWithError("Argon2id failed");
    }
  }
}
BENCHMARK(BM_Argon2idBackupWriter)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
