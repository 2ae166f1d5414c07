// Throughput of the classical primitives the file pipeline is built on: the
// floor against which sealing and opening files is measured.
//
// The chunk cipher's rows (ChunkSeal, ChunkOpen: one context kept for every
// chunk, as a pack or an open does on each thread) run beside OpenSSL's own
// yardstick (OpenSslSpeedAead), the loop `openssl speed -aead -evp
// chacha20-poly1305 -bytes 65536` times: one context made before the loop,
// each message a new nonce, 13 bytes of associated data and 64 KiB in
// place, opened against a made-up tag. All four are timed on the wall clock,
// as `openssl speed` is; to read them as ratios on a shared machine:
//   taskset -c 4,5 bench-crypto_primitives --benchmark_filter='Chunk|Speed'
//     --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
// (one command line).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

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

// A file's chunks in turn through one context, each with its own nonce. A
// pack seals from one buffer into another and an open the other way, as Seal
// and Open do; SealInPlace writes over its input as `openssl speed` does, so
// that the difference the second buffer makes can be told from the wrapper's.
enum class ChunkCall { Seal, SealInPlace, Open };

void BM_ChaCha20Poly1305Chunk(benchmark::State& state, ChunkCall call) {
  const chacha20poly1305::Key key(Bytes(32, 0x11));
  chacha20poly1305::Nonce nonce{};
  const Bytes associated_data(32, 0x22);  // a header digest
  const Bytes ciphertext = *chacha20poly1305::seal(key, nonce, associated_data, Bytes(chunk_size, 0x33));
  Bytes plaintext(chunk_size, 0x33);
  Bytes sealed(chunk_size + chacha20poly1305::tag_size);
  chacha20poly1305::Context context;
  for (auto _ : state) {
    switch (call) {
      case ChunkCall::Seal:
        ++nonce[7];
        benchmark::DoNotOptimize(context.seal(key, nonce, associated_data, plaintext, sealed));
        break;
      case ChunkCall::SealInPlace:
        ++nonce[7];
        benchmark::DoNotOptimize(context.seal(key, nonce, associated_data, ByteView(sealed).first(chunk_size), sealed));
        break;
      case ChunkCall::Open:
        if (!context.open(key, nonce, associated_data, ciphertext, plaintext)) state.SkipWithError("open failed");
        break;
    }
    benchmark::ClobberMemory();
  }
  set_bytes_processed(state, chunk_size);
}
BENCHMARK_CAPTURE(BM_ChaCha20Poly1305Chunk, Seal, ChunkCall::Seal)->UseRealTime();
BENCHMARK_CAPTURE(BM_ChaCha20Poly1305Chunk, SealInPlace, ChunkCall::SealInPlace)->UseRealTime();
BENCHMARK_CAPTURE(BM_ChaCha20Poly1305Chunk, Open, ChunkCall::Open)->UseRealTime();

// What `openssl speed -aead` runs for each message of one size.
void BM_OpenSslSpeedAead(benchmark::State& state, bool encrypt) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  const Bytes key(32, 0x11);
  const Bytes iv(12, 0);
  const std::uint8_t aad[13] = {0xcc};
  std::uint8_t fake_tag[16] = {0xcc};
  Bytes buffer(chunk_size, 0x33);
  int length = 0;
  if (cipher == nullptr || context == nullptr ||
      EVP_CipherInit_ex(context, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1) {
    state.SkipWithError("OpenSSL cipher");
  }
  for (auto _ : state) {
    if (encrypt) {
      EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, iv.data());
      EVP_EncryptUpdate(context, nullptr, &length, aad, sizeof aad);
      EVP_EncryptUpdate(context, buffer.data(), &length, buffer.data(), static_cast<int>(buffer.size()));
      EVP_EncryptFinal_ex(context, buffer.data() + length, &length);
    } else {
      EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, iv.data());
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, sizeof fake_tag, fake_tag);
      EVP_DecryptUpdate(context, nullptr, &length, aad, sizeof aad);
      EVP_DecryptUpdate(context, buffer.data(), &length, buffer.data(), static_cast<int>(buffer.size()));
      EVP_DecryptFinal_ex(context, buffer.data() + length, &length);
    }
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(context);
  EVP_CIPHER_free(cipher);
  set_bytes_processed(state, chunk_size);
}
BENCHMARK_CAPTURE(BM_OpenSslSpeedAead, Seal, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_OpenSslSpeedAead, Open, false)->UseRealTime();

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
