// Pack, verify and decrypt of one large file per suite, beside the floor of
// the same run (ChaCha20-Poly1305 plus the suite's hash over the same bytes,
// read the same way), and age encrypting the same file.
//
//   bench-core_pipeline                 # 256 MiB
//   TUQ_BENCH_MIB=64 bench-core_pipeline
//
// Counters: MB_per_s, ratio (to the floor of the suite; age's to the TUQ-1
// floor), peak_rss_MiB (the process's peak resident size so far, from
// getrusage: streaming keeps it flat whatever the file size). Pack includes
// the trailer signature, a fixed cost that is large for TUQ-2 (SLH-DSA).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "tuq/core/artifact.hpp"
#include "tuq/core/envelope.hpp"
#include "tuq/core/pack.hpp"
#include "tuq/crypto/aead.hpp"
#include "tuq/crypto/hash.hpp"
#include "tuq/crypto/random.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tuq;
using Clock = std::chrono::steady_clock;

std::uint64_t plaintext_size() {
  const char* mib = std::getenv("TUQ_BENCH_MIB");
  return (mib != nullptr ? std::strtoull(mib, nullptr, 10) : 256) * 1024 * 1024;
}

fs::path work_dir() {
  static const fs::path dir = [] {
    fs::path path = fs::temp_directory_path() / ("tuq-bench-" + std::to_string(::getpid()));
    fs::create_directories(path);
    return path;
  }();
  return dir;
}

fs::path plaintext_path() {
  static const fs::path path = [] {
    fs::path file = work_dir() / "plain.bin";
    std::FILE* out = std::fopen(file.c_str(), "wb");
    crypto::DeterministicRandom random(1);
    crypto::Bytes block = random.bytes(1 << 20);
    for (std::uint64_t written = 0; written < plaintext_size(); written += block.size()) {
      std::fwrite(block.data(), 1, block.size(), out);
      block[written % block.size()] ^= 0x5a;
    }
    std::fclose(out);
    return file;
  }();
  return path;
}

double peak_rss_mib() {
  struct rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

class FdInput final : public format::RawInput {
 public:
  explicit FdInput(int fd) : fd_(fd) {}
  std::expected<std::size_t, std::error_code> read(crypto::MutableByteView into) override {
    ssize_t got = ::read(fd_, into.data(), into.size());
    if (got < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    return static_cast<std::size_t>(got);
  }

 private:
  int fd_;
};

struct Keys {
  crypto::SigningSecretKey signing;
  crypto::KemSecretKey recipient;
  crypto::KemSecretKey service;
};

const Keys& keys_for(crypto::Suite suite) {
  static std::map<crypto::Suite, Keys> keys;
  auto found = keys.find(suite);
  if (found == keys.end()) {
    crypto::RandomSource& random = crypto::system_random();
    Keys made{std::move(*crypto::generate_signing_secret_key(crypto::suite_signing_kind(suite), random)),
              std::move(*crypto::generate_kem_secret_key(crypto::suite_kem_kind(suite), random)),
              std::move(*crypto::generate_kem_secret_key(crypto::suite_kem_kind(suite), random))};
    found = keys.emplace(suite, std::move(made)).first;
  }
  return found->second;
}

fs::path packed_path(crypto::Suite suite) { return work_dir() / (std::string(crypto::suite_name(suite)) + ".tuq"); }

std::map<crypto::Suite, double> floor_rate;

void report(benchmark::State& state, crypto::Suite suite, double seconds, bool is_floor) {
  double rate = static_cast<double>(plaintext_size()) / seconds / 1e6;
  if (is_floor) floor_rate[suite] = rate;
  state.SetIterationTime(seconds);
  state.counters["MB_per_s"] = rate;
  if (floor_rate.contains(suite)) state.counters["ratio"] = rate / floor_rate[suite];
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

crypto::Suite suite_of(const benchmark::State& state) { return static_cast<crypto::Suite>(state.range(0)); }

void BM_Floor(benchmark::State& state) {
  crypto::Suite suite = suite_of(state);
  crypto::chacha20poly1305::Key key(crypto::Bytes(32, 7));
  crypto::Bytes plain(core::default_chunk_size);
  crypto::Bytes sealed(plain.size() + 16);
  for (auto _ : state) {
    auto start = Clock::now();
    int fd = ::open(plaintext_path().c_str(), O_RDONLY);
    FdInput input(fd);
    crypto::Hasher hasher(crypto::suite_hash(suite));
    std::uint32_t counter = 0;
    for (;;) {
      std::size_t n = *core::fill_buffer(input, plain);
      if (n == 0) break;
      crypto::chacha20poly1305::Nonce nonce{};
      nonce[10] = static_cast<std::uint8_t>(counter >> 8);
      nonce[11] = static_cast<std::uint8_t>(counter++);
      crypto::MutableByteView out = crypto::MutableByteView(sealed).first(n + 16);
      crypto::chacha20poly1305::seal(key, nonce, {}, crypto::ByteView(plain).first(n), out);
      hasher.update(out);
    }
    benchmark::DoNotOptimize(hasher.finish());
    ::close(fd);
    report(state, suite, std::chrono::duration<double>(Clock::now() - start).count(), true);
  }
}

void BM_Pack(benchmark::State& state) {
  crypto::Suite suite = suite_of(state);
  const Keys& keys = keys_for(suite);
  for (auto _ : state) {
    auto start = Clock::now();
    int in = ::open(plaintext_path().c_str(), O_RDONLY);
    int out = ::open(packed_path(suite).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    FdInput input(in);
    core::PackRequest request{.suite = suite,
                              .sender_org = *format::parse_identifier("acme"),
                              .signing_key = keys.signing,
                              .recipient_org = *format::parse_identifier("globex"),
                              .recipient_key = keys.recipient.public_key(),
                              .recipients = {},
                              .service_id = *format::parse_identifier("tuq.example"),
                              .service_key = keys.service.public_key(),
                              .policy_ref = *format::parse_identifier("default"),
                              .created_at = 1700000000,
                              .expires_at = std::nullopt,
                              .chunk_size = std::nullopt,
                              .view_only = false,
                              .manifest = core::make_single_file_manifest("plain.bin", plaintext_size())};
    auto outcome = core::pack_artifact(request, input, format::ByteSink::to_file(out, 8192), crypto::system_random());
    ::close(in);
    ::close(out);
    if (!outcome) state.SkipWithError(outcome.error().message().c_str());
    report(state, suite, std::chrono::duration<double>(Clock::now() - start).count(), false);
  }
}

core::TrustStore trust_for(crypto::Suite suite) {
  core::TrustStore trust;
  trust.insert(*format::parse_identifier("acme"), keys_for(suite).signing.public_key());
  return trust;
}

void BM_Verify(benchmark::State& state) {
  crypto::Suite suite = suite_of(state);
  core::TrustStore trust = trust_for(suite);
  for (auto _ : state) {
    auto start = Clock::now();
    auto verified = core::verify_artifact_file(packed_path(suite), trust);
    if (!verified) state.SkipWithError(verified.error().message().c_str());
    report(state, suite, std::chrono::duration<double>(Clock::now() - start).count(), false);
  }
}

void BM_Decrypt(benchmark::State& state) {
  crypto::Suite suite = suite_of(state);
  const Keys& keys = keys_for(suite);
  auto verified = core::verify_artifact_file(packed_path(suite), trust_for(suite));
  if (!verified) {
    state.SkipWithError(verified.error().message().c_str());
    return;
  }
  auto service = core::open_envelope(verified->header, format::EnvelopeRole::Service, keys.service);
  auto recipient = core::open_envelope(verified->header, format::EnvelopeRole::RecipientOrganization, keys.recipient);
  fs::path output = work_dir() / "decrypted.bin";
  for (auto _ : state) {
    auto start = Clock::now();
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    core::ByteSinkPlaintextSink sink(format::ByteSink::to_file(out, 8192));
    auto manifest = core::decrypt_artifact_file(*verified, packed_path(suite), service->view(), recipient->view(), sink);
    ::close(out);
    if (!manifest) state.SkipWithError(manifest.error().message().c_str());
    report(state, suite, std::chrono::duration<double>(Clock::now() - start).count(), false);
  }
}

// The well-known peer: age with an X25519 recipient (it does not sign).
void BM_AgeEncrypt(benchmark::State& state) {
  fs::path identity = work_dir() / "age.key";
  std::string keygen = "age-keygen -o '" + identity.string() + "' 2>/dev/null";
  if (!fs::exists(identity) && std::system(keygen.c_str()) != 0) {
    state.SkipWithError("age-keygen is not available");
    return;
  }
  std::string command = "age -e -i '" + identity.string() + "' -o '" + (work_dir() / "plain.age").string() + "' '" +
                        plaintext_path().string() + "'";
  for (auto _ : state) {
    auto start = Clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("age failed");
    report(state, crypto::Suite::Tuq1, std::chrono::duration<double>(Clock::now() - start).count(), false);
  }
}

// Registered per suite so that each suite's floor runs before its pipelines.
void register_all() {
  for (int suite = 0; suite < 3; ++suite) {
    for (auto [name, function] : {std::pair{"floor", &BM_Floor}, std::pair{"pack", &BM_Pack},
                                  std::pair{"verify", &BM_Verify}, std::pair{"decrypt", &BM_Decrypt}}) {
      benchmark::RegisterBenchmark((std::string(name) + "/" + std::string(crypto::suite_name(static_cast<crypto::Suite>(suite)))).c_str(),
                                   function)
          ->Arg(suite)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RegisterBenchmark("age-encrypt/x25519", &BM_AgeEncrypt)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  // Written (and so in the page cache) before anything is timed.
  plaintext_path();
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(work_dir(), ignored);
  return 0;
}
