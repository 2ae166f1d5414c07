// Key generation, signing and verification of the post-quantum signature schemes,
// beside Ed25519 (OpenSSL) as the classical baseline and the product's strict
// Ed25519 verification on top of it. Signing uses fresh system
// randomness, as the product does; run with --benchmark_repetitions to read medians.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tuq/crypto/ed25519.hpp"
#include "tuq/crypto/mldsa.hpp"
#include "tuq/threads/pool.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/crypto/slhdsa.hpp"

// The reference implementation's key generation, and the randomness it asks for.
extern "C" {
int pqcrystals_dilithium5_ref_keypair(std::uint8_t* pk, std::uint8_t* sk);
void randombytes(std::uint8_t* out, std::size_t size);
}

namespace {

using namespace tuq::crypto;

const Bytes message(1024, 0x4d);
const Bytes context = {'b', 'e', 'n', 'c', 'h'};

void stop_if(bool failed, const char* what) {
  if (failed) {
    std::fprintf(stderr, "benchmark setup failed: %s\n", what);
    std::abort();
  }
}

// ---- ML-DSA ----

mldsa::SecretKey mldsa_key(mldsa::ParameterSet set) {
  const Bytes seed(mldsa::seed_size, 0x11);
  auto key = mldsa::SecretKey::from_seed(set, seed);
  stop_if(!key, "ML-DSA key");
  return std::move(*key);
}

void MlDsaKeyGen(benchmark::State& state, mldsa::ParameterSet set) {
  Bytes seed(mldsa::seed_size, 0);
  for (auto _ : state) {
    ++seed[0];
    benchmark::DoNotOptimize(mldsa::SecretKey::from_seed(set, seed));
  }
}

void MlDsaSign(benchmark::State& state, mldsa::ParameterSet set) {
  const mldsa::SecretKey key = mldsa_key(set);
  for (auto _ : state) benchmark::DoNotOptimize(key.sign(message, context, system_random()));
}

void MlDsaVerify(benchmark::State& state, mldsa::ParameterSet set) {
  const mldsa::SecretKey key = mldsa_key(set);
  const auto signature = key.sign(message, context, system_random());
  stop_if(!signature, "ML-DSA signature");
  const mldsa::PublicKey& public_key = key.public_key();
  for (auto _ : state) benchmark::DoNotOptimize(public_key.verify(message, context, *signature));
}

// Key generation and the key's first signature, decoding and the key's first
// verification: less the rows of each step alone, what a key's first use costs
// beyond its later ones.
void MlDsaFirstSign(benchmark::State& state, mldsa::ParameterSet set) {
  Bytes seed(mldsa::seed_size, 0);
  for (auto _ : state) {
    ++seed[0];
    const auto key = mldsa::SecretKey::from_seed(set, seed);
    benchmark::DoNotOptimize(key->sign(message, context, system_random()));
  }
}

void MlDsaFirstVerify(benchmark::State& state, mldsa::ParameterSet set) {
  const mldsa::SecretKey key = mldsa_key(set);
  const auto signature = key.sign(message, context, system_random());
  stop_if(!signature, "ML-DSA signature");
  for (auto _ : state) {
    const auto public_key = mldsa::PublicKey::decode(set, key.public_key().encoded());
    benchmark::DoNotOptimize(public_key->verify(message, context, *signature));
  }
}

// Decoding expands the matrix A; a verifier that receives a key pays this once.
void MlDsaDecodePublicKey(benchmark::State& state, mldsa::ParameterSet set) {
  const mldsa::SecretKey key = mldsa_key(set);
  for (auto _ : state) benchmark::DoNotOptimize(mldsa::PublicKey::decode(set, key.public_key().encoded()));
}

// The portable reference implementation by the scheme's authors
// (peers/mldsa-ref), built as its own Makefile builds it, beside our key
// generation. It draws its seed through randombytes, which hands it the seed
// the loop chose, so both rows make the same keys from the same seeds; the
// first key is compared with ours before the loop.
std::array<std::uint8_t, mldsa::seed_size> reference_seed{};

}  // namespace

extern "C" void randombytes(std::uint8_t* out, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) out[i] = reference_seed[i % reference_seed.size()];
}

namespace {

void MlDsa87KeyGenReference(benchmark::State& state) {
  std::vector<std::uint8_t> public_key(mldsa::public_key_size(mldsa::ParameterSet::MlDsa87));
  std::vector<std::uint8_t> secret_key(mldsa::secret_key_size(mldsa::ParameterSet::MlDsa87));
  reference_seed.fill(0);
  pqcrystals_dilithium5_ref_keypair(public_key.data(), secret_key.data());
  const auto ours =
      mldsa::SecretKey::from_seed(mldsa::ParameterSet::MlDsa87, Bytes(reference_seed.begin(), reference_seed.end()));
  const auto same = [](const std::vector<std::uint8_t>& a, ByteView b) { return std::ranges::equal(a, b); };
  stop_if(!ours || !same(public_key, ours->public_key().encoded()) || !same(secret_key, ours->encoded()),
          "the reference's ML-DSA-87 key differs from ours");
  for (auto _ : state) {
    ++reference_seed[0];
    pqcrystals_dilithium5_ref_keypair(public_key.data(), secret_key.data());
    benchmark::DoNotOptimize(public_key.data());
    benchmark::DoNotOptimize(secret_key.data());
    benchmark::ClobberMemory();
  }
}

BENCHMARK_CAPTURE(MlDsaKeyGen, MlDsa65, mldsa::ParameterSet::MlDsa65)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(MlDsaSign, MlDsa65, mldsa::ParameterSet::MlDsa65)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(MlDsaVerify, MlDsa65, mldsa::ParameterSet::MlDsa65)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(MlDsaDecodePublicKey, MlDsa65, mldsa::ParameterSet::MlDsa65)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(MlDsaFirstSign, MlDsa65, mldsa::ParameterSet::MlDsa65)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(MlDsaFirstVerify, MlDsa65, mldsa::ParameterSet::MlDsa65)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(MlDsaKeyGen, MlDsa87, mldsa::ParameterSet::MlDsa87)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(MlDsaSign, MlDsa87, mldsa::ParameterSet::MlDsa87)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(MlDsaVerify, MlDsa87, mldsa::ParameterSet::MlDsa87)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(MlDsaDecodePublicKey, MlDsa87, mldsa::ParameterSet::MlDsa87)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(MlDsaFirstSign, MlDsa87, mldsa::ParameterSet::MlDsa87)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(MlDsaFirstVerify, MlDsa87, mldsa::ParameterSet::MlDsa87)->Unit(benchmark::kMicrosecond);
BENCHMARK(MlDsa87KeyGenReference)->Unit(benchmark::kMicrosecond);

// ---- SLH-DSA-SHA2-256s ----

slhdsa::SecretKey slhdsa_key() {
  const Bytes sk_seed(slhdsa::n, 0x21), sk_prf(slhdsa::n, 0x22), pk_seed(slhdsa::n, 0x23);
  auto key = slhdsa::SecretKey::keygen_internal(sk_seed, sk_prf, pk_seed);
  stop_if(!key, "SLH-DSA key");
  return *key;
}

void SlhDsaKeyGen(benchmark::State& state) {
  Bytes sk_seed(slhdsa::n, 0), sk_prf(slhdsa::n, 1), pk_seed(slhdsa::n, 2);
  for (auto _ : state) {
    ++sk_seed[0];
    benchmark::DoNotOptimize(slhdsa::SecretKey::keygen_internal(sk_seed, sk_prf, pk_seed));
  }
}

// As the product signs: on worker_count() threads.
void SlhDsaSign(benchmark::State& state) {
  const slhdsa::SecretKey key = slhdsa_key();
  for (auto _ : state) benchmark::DoNotOptimize(key.sign(message, context, system_random()));
  state.counters["threads"] = static_cast<double>(tuq::threads::worker_count());
}

void SlhDsaSignThreads(benchmark::State& state) {
  const slhdsa::SecretKey key = slhdsa_key();
  const Bytes opt_rand(slhdsa::n, 0x24);
  const auto threads = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(key.sign_with_opt_rand(message, context, opt_rand, threads));
}

void SlhDsaVerify(benchmark::State& state) {
  const slhdsa::SecretKey key = slhdsa_key();
  const auto signature = key.sign(message, context, system_random());
  stop_if(!signature, "SLH-DSA signature");
  const slhdsa::PublicKey& public_key = key.public_key();
  for (auto _ : state) benchmark::DoNotOptimize(public_key.verify(message, context, *signature));
}

BENCHMARK(SlhDsaKeyGen)->Unit(benchmark::kMillisecond);
BENCHMARK(SlhDsaSign)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SlhDsaSignThreads)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SlhDsaVerify)->Unit(benchmark::kMicrosecond);

// ---- Ed25519 (OpenSSL EVP) ----

EVP_PKEY* ed25519_key(const std::array<std::uint8_t, 32>& seed) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  stop_if(key == nullptr, "Ed25519 key");
  return key;
}

Bytes ed25519_sign(EVP_PKEY* key) {
  Bytes signature(64);
  std::size_t length = signature.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestSign(ctx, signature.data(), &length, message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  stop_if(!ok, "Ed25519 signing");
  return signature;
}

void Ed25519KeyGen(benchmark::State& state) {
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> public_key{};
  for (auto _ : state) {
    ++seed[0];
    EVP_PKEY* key = ed25519_key(seed);
    std::size_t length = public_key.size();
    EVP_PKEY_get_raw_public_key(key, public_key.data(), &length);
    benchmark::DoNotOptimize(public_key);
    EVP_PKEY_free(key);
  }
}

void Ed25519Sign(benchmark::State& state) {
  EVP_PKEY* key = ed25519_key({7});
  for (auto _ : state) benchmark::DoNotOptimize(ed25519_sign(key));
  EVP_PKEY_free(key);
}

void Ed25519Verify(benchmark::State& state) {
  EVP_PKEY* key = ed25519_key({7});
  const Bytes signature = ed25519_sign(key);
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(ok);
  }
  EVP_PKEY_free(key);
}

// What the product runs: the strict checks (canonical S, R and the key not of
// small order, the key canonical) and then OpenSSL's verification.
void Ed25519VerifyStrict(benchmark::State& state) {
  const ed25519::SigningKey key(ed25519::Seed(Bytes(32, 7)));
  const ed25519::Signature signature = key.sign(message);
  for (auto _ : state) benchmark::DoNotOptimize(ed25519::verify_strict(key.public_key(), message, signature));
}

// The product's signature with a key held since it was made, beside what
// `openssl speed ed25519` times: a 20-byte message signed on a context set
// up for the key before the loop.
const Bytes speed_message(20, 0x4d);

void Ed25519SigningKeySign(benchmark::State& state) {
  const ed25519::SigningKey key(ed25519::Seed(Bytes(32, 7)));
  for (auto _ : state) benchmark::DoNotOptimize(key.sign(speed_message));
}

void Ed25519OpenSslSpeedSign(benchmark::State& state) {
  EVP_PKEY* key = ed25519_key({7});
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  stop_if(ctx == nullptr || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) != 1, "Ed25519 context");
  std::array<std::uint8_t, 64> signature{};
  for (auto _ : state) {
    std::size_t length = signature.size();
    EVP_DigestSign(ctx, signature.data(), &length, speed_message.data(), speed_message.size());
    benchmark::DoNotOptimize(signature);
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
}

BENCHMARK(Ed25519SigningKeySign)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ed25519OpenSslSpeedSign)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ed25519KeyGen)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ed25519Sign)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ed25519Verify)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ed25519VerifyStrict)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
