// Key generation, encapsulation and decapsulation of the post-quantum and
// hybrid KEMs, beside OpenSSL's X25519 as the classical yardstick.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "tuq/crypto/hybrid_kem.hpp"
#include "tuq/crypto/mlkem.hpp"
#include "tuq/crypto/x25519.hpp"

namespace {

using namespace tuq::crypto;
using mlkem::ParameterSet;

// Unlike assert, this still checks in builds with NDEBUG, so a row can't go on to time a failed
// setup.
void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "benchmark setup failed: %s\n", what);
    std::abort();
  }
}

// The seeds d and z are fixed and built before the loop, so neither random generation nor filling
// them is timed, and each iteration makes the same key pair.
void MlKemKeygen(benchmark::State& state, ParameterSet set) {
  const Bytes d(32, 0x01), z(32, 0x02);
  for (auto _ : state) benchmark::DoNotOptimize(mlkem::keygen_internal(set, d, z));
}

void MlKemEncaps(benchmark::State& state, ParameterSet set) {
  const mlkem::KeyPair keys = mlkem::keygen_internal(set, Bytes(32, 0x01), Bytes(32, 0x02));
  const Bytes m(32, 0x03);
  // DoNotOptimize keeps the otherwise unused result alive; without it the compiler could drop work
  // whose result nobody reads.
  for (auto _ : state) benchmark::DoNotOptimize(mlkem::encaps_internal(set, keys.encapsulation_key, m));
}

void MlKemDecaps(benchmark::State& state, ParameterSet set) {
  const mlkem::KeyPair keys = mlkem::keygen_internal(set, Bytes(32, 0x01), Bytes(32, 0x02));
  // The ciphertext is made for this very key pair, so the loop times decapsulation of a matching
  // ciphertext, not of a mismatched one.
  const auto encapsulation = mlkem::encaps_internal(set, keys.encapsulation_key, Bytes(32, 0x03));
  require(encapsulation.has_value(), "ML-KEM encapsulation");
  for (auto _ : state) benchmark::DoNotOptimize(mlkem::decaps(set, keys.decapsulation_key, encapsulation->ciphertext));
}

// The second argument becomes the row's suffix, as in MlKemKeygen/mlkem768, and the third is
// passed to the function as set.
BENCHMARK_CAPTURE(MlKemKeygen, mlkem768, ParameterSet::MlKem768);
BENCHMARK_CAPTURE(MlKemEncaps, mlkem768, ParameterSet::MlKem768);
BENCHMARK_CAPTURE(MlKemDecaps, mlkem768, ParameterSet::MlKem768);
BENCHMARK_CAPTURE(MlKemKeygen, mlkem1024, ParameterSet::MlKem1024);
BENCHMARK_CAPTURE(MlKemEncaps, mlkem1024, ParameterSet::MlKem1024);
BENCHMARK_CAPTURE(MlKemDecaps, mlkem1024, ParameterSet::MlKem1024);

// Key generation of a hybrid is the expansion of its 32-byte seed.
template <typename SecretKey>
void HybridKeygen(benchmark::State& state) {
  const Bytes seed(32, 0x04);
  for (auto _ : state) benchmark::DoNotOptimize(SecretKey::from_seed(seed));
}

// The encapsulation function is a template argument, so one body serves both hybrids while the
// callee stays fixed at compile time. RandomnessSize has to be the size that belongs to the same
// scheme.
template <typename SecretKey, auto EncapsulateDerand, std::size_t RandomnessSize>
void HybridEncaps(benchmark::State& state) {
  const auto key = SecretKey::from_seed(Bytes(32, 0x04));
  require(key.has_value(), "hybrid key");
  const Bytes randomness(RandomnessSize, 0x05);
  // The key is expanded from its seed once, above; only the public_key() call and the
  // encapsulation fall inside the timing.
  for (auto _ : state) benchmark::DoNotOptimize(EncapsulateDerand(key->public_key(), randomness));
}

// Takes the same template arguments as HybridEncaps because it must first make a ciphertext for
// its own key; that encapsulation is setup and is not timed.
template <typename SecretKey, auto EncapsulateDerand, std::size_t RandomnessSize>
void HybridDecaps(benchmark::State& state) {
  const auto key = SecretKey::from_seed(Bytes(32, 0x04));
  require(key.has_value(), "hybrid key");
  const auto encapsulation = EncapsulateDerand(key->public_key(), Bytes(RandomnessSize, 0x05));
  require(encapsulation.has_value(), "hybrid encapsulation");
  // The arrow dereferences rely on the two require calls above, which abort when the key or the
  // encapsulation is empty.
  for (auto _ : state) benchmark::DoNotOptimize(key->decapsulate(encapsulation->ciphertext));
}

// Name replaces the long template spelling in the output, and any benchmark filter has to match
// this name.
BENCHMARK(HybridKeygen<xwing::SecretKey>)->Name("XWingKeygen");
BENCHMARK(HybridEncaps<xwing::SecretKey, xwing::encapsulate_derand, xwing::encapsulation_randomness_size>)
    ->Name("XWingEncaps");
BENCHMARK(HybridDecaps<xwing::SecretKey, xwing::encapsulate_derand, xwing::encapsulation_randomness_size>)
    ->Name("XWingDecaps");
BENCHMARK(HybridKeygen<mlkem1024_p384::SecretKey>)->Name("MlQpe5103M330Dqzens");
BENCHMARK(HybridEncaps<mlkem1024_p384::SecretKey, mlkem1024_p384::encapsulate_derand,
                       mlkem1024_p384::encapsulation_randomness_size>)
    ->Name("MlKem1024P384Encaps");
BENCHMARK(HybridDecaps<mlkem1024_p384::SecretKey, mlkem1024_p384::encapsulate_derand,
                       mlkem1024_p384::encapsulation_randomness_size>)
    ->Name("MlKem1024P384Decaps");

// OpenSSL X25519: public key from a raw secret, and one key agreement.
void X25519Keygen(benchmark::State& state) {
  // Brace initialisation sets only the first byte to 7 and leaves the other 31 zero, unlike
  // Bytes(32, 7) further down, which repeats the value.
  const std::array<unsigned char, 32> secret{7};
  for (auto _ : state) {
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size());
    std::array<unsigned char, 32> public_key{};
    // In and out parameter: it holds the buffer's capacity on entry and the length written on
    // return, so it is set afresh in each iteration.
    std::size_t size = public_key.size();
    require(key != nullptr && EVP_PKEY_get_raw_public_key(key, public_key.data(), &size) == 1, "X25519 key");
    benchmark::DoNotOptimize(public_key);
    // Creating and freeing the key object are both part of the measured time; without the free,
    // every iteration would leak one key.
    EVP_PKEY_free(key);
  }
}

// Times a whole agreement including the creation, initialisation and release of its context,
// whereas X25519OpenSslSpeed reuses one context and times the derivation alone.
void X25519Derive(benchmark::State& state) {
  const std::array<unsigned char, 32> secret{7}, peer_secret{9};
  EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size());
  EVP_PKEY* peer_private = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, peer_secret.data(), 32);
  std::array<unsigned char, 32> peer_public{};
  std::size_t size = peer_public.size();
  require(own && peer_private && EVP_PKEY_get_raw_public_key(peer_private, peer_public.data(), &size) == 1,
          "X25519 keys");
  // The peer is rebuilt from its 32 public bytes, so the derivation gets a key object holding no
  // private half, as a real exchange would.
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size());
  for (auto _ : state) {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(own, nullptr);
    std::array<unsigned char, 32> shared{};
    std::size_t shared_size = shared.size();
    // The order is required: derive_init must come before set_peer, and the peer must be set
    // before derive. The && chain stops at the first failing step.
    require(context && EVP_PKEY_derive_init(context) == 1 && EVP_PKEY_derive_set_peer(context, peer) == 1 &&
                EVP_PKEY_derive(context, shared.data(), &shared_size) == 1,
            "X25519 derive");
    benchmark::DoNotOptimize(shared);
    EVP_PKEY_CTX_free(context);
  }
  EVP_PKEY_free(peer);
  EVP_PKEY_free(peer_private);
  EVP_PKEY_free(own);
}

// The product's key agreement with a key pair held since it was made, the
// peer key given as bytes, beside what `openssl speed x25519` times: the
// derivation alone on a context made, with its peer, before the loop.
void X25519KeyPairAgreement(benchmark::State& state) {
  // Both key pairs are prepared here, so the loop pays only for shared_secret and not for deriving
  // either public key.
  const x25519::KeyPair own{x25519::SecretKey(Bytes(32, 7))};
  const x25519::PublicKey peer = x25519::public_key(x25519::SecretKey(Bytes(32, 9)));
  for (auto _ : state) benchmark::DoNotOptimize(own.shared_secret(peer));
}

void X25519OpenSslSpeed(benchmark::State& state) {
  const Bytes secret(32, 7), peer_secret(32, 9);
  EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size());
  EVP_PKEY* peer = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, peer_secret.data(), peer_secret.size());
  // EVP_PKEY_CTX_new is reached only with a key; if own is null, context is null too and the
  // require below aborts.
  EVP_PKEY_CTX* context = own != nullptr ? EVP_PKEY_CTX_new(own, nullptr) : nullptr;
  // The peer here is a private key object, which also carries its public half, and that half is
  // all the derivation uses.
  require(context && peer && EVP_PKEY_derive_init(context) == 1 && EVP_PKEY_derive_set_peer(context, peer) == 1,
          "X25519 context");
  std::array<unsigned char, 32> shared{};
  for (auto _ : state) {
    // Reset for each derivation because EVP_PKEY_derive reads it as the capacity of shared before
    // writing the length.
    std::size_t shared_size = shared.size();
    EVP_PKEY_derive(context, shared.data(), &shared_size);
    benchmark::DoNotOptimize(shared);
  }
  EVP_PKEY_CTX_free(context);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(own);
}

BENCHMARK(X25519Keygen);
BENCHMARK(X25519Derive);
// The unit changes only how the time is printed; rows without it are shown in nanoseconds, so
// convert before comparing.
BENCHMARK(X25519KeyPairAgreement)->Unit(benchmark::kMicrosecond);
BENCHMARK(X25519OpenSslSpeed)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
