// Pack, verify and decrypt of one large file per suite, beside the limit of
// the same run (the suite's payload hash alone over as many bytes, from
// memory: the format fixes one serial hash stream, so nothing can seal or
// verify faster), and age encrypting and decrypting the same file.
//
//   bench-core_pipeline                 # 1 GiB
//   TUQ_BENCH_MIB=64 bench-core_pipeline
//
// Counters: MB_per_s; vs_hash (to the suite's hash alone); vs_age (pack to
// age's encryption, decrypt to its decryption); peak_MiB (the peak resident
// size during that benchmark alone, from VmHWM after resetting it; age's is
// the largest of its runs). Pack includes the trailer signature, a fixed cost
// that is large for TUQ-2 (SLH-DSA).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "tuq/core/artifact.hpp"
#include "tuq/core/envelope.hpp"
#include "tuq/core/pack.hpp"
#include "tuq/crypto/hash.hpp"
#include "tuq/crypto/random.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tuq;
using Clock = std::chrono::steady_clock;

std::uint64_t plaintext_size() {
  const char* mib = std::getenv("TUQ_BENCH_MIB");
  return (mib != nullptr ? std::strtoull(mib, nullptr, 10) : 1024) * 1024 * 1024;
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

// The kernel keeps the peak resident size (VmHWM) of the process; writing 5
// to clear_refs starts it again from the current size, so each benchmark
// reads its own peak.
void reset_peak() {
  if (std::FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", refs);
    std::fclose(refs);
  }
}

double peak_mib() {
  double kib = 0;
  if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtod(line + 6, nullptr);
    }
    std::fclose(status);
  }
  return kib / 1024.0;
}

double children_peak_mib() {
  struct rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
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

std::map<crypto::Suite, double> hash_rate;
double age_encrypt_rate = 0;
double age_decrypt_rate = 0;

enum class Kind { Hash, Pack, Verify, Decrypt };

void report(benchmark::State& state, crypto::Suite suite, Kind kind, double seconds) {
  double rate = static_cast<double>(plaintext_size()) / seconds / 1e6;
  if (kind == Kind::Hash) hash_rate[suite] = rate;
  state.SetIterationTime(seconds);
  state.counters["MB_per_s"] = rate;
  if (hash_rate.contains(suite)) state.counters["vs_hash"] = rate / hash_rate[suite];
  if (kind == Kind::Pack && age_encrypt_rate > 0) state.counters["vs_age"] = rate / age_encrypt_rate;
  if (kind == Kind::Decrypt && age_decrypt_rate > 0) state.counters["vs_age"] = rate / age_decrypt_rate;
  state.counters["peak_MiB"] = peak_mib();
}

crypto::Suite suite_of(const benchmark::State& state) { return static_cast<crypto::Suite>(state.range(0)); }

// The limit: the suite's hash alone, over as many bytes as the file, fed in
// chunks from a buffer that stays in memory.
void BM_Hash(benchmark::State& state) {
  crypto::Suite suite = suite_of(state);
  crypto::DeterministicRandom random(2);
  crypto::Bytes block = random.bytes(core::default_chunk_size + 16);
  for (auto _ : state) {
    reset_peak();
    auto start = Clock::now();
    crypto::Hasher hasher(crypto::suite_hash(suite));
    for (std::uint64_t done = 0; done < plaintext_size(); done += core::default_chunk_size) hasher.update(block);
    benchmark::DoNotOptimize(hasher.finish());
    report(state, suite, Kind::Hash, std::chrono::duration<double>(Clock::now() - start).count());
  }
}

void BM_Pack(benchmark::State& state) {
  crypto::Suite suite = suite_of(state);
  const Keys& keys = keys_for(suite);
  for (auto _ : state) {
    reset_peak();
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
    report(state, suite, Kind::Pack, std::chrono::duration<double>(Clock::now() - start).count());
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
    reset_peak();
    auto start = Clock::now();
    auto verified = core::verify_artifact_file(packed_path(suite), trust);
    if (!verified) state.SkipWithError(verified.error().message().c_str());
    report(state, suite, Kind::Verify, std::chrono::duration<double>(Clock::now() - start).count());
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
    reset_peak();
    auto start = Clock::now();
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    core::ByteSinkPlaintextSink sink(format::ByteSink::to_file(out, 8192));
    auto manifest = core::decrypt_artifact_file(*verified, packed_path(suite), service->view(), recipient->view(), sink);
    ::close(out);
    if (!manifest) state.SkipWithError(manifest.error().message().c_str());
    report(state, suite, Kind::Decrypt, std::chrono::duration<double>(Clock::now() - start).count());
  }
  // Three packed files of a large size would crowd the disk and the page cache.
  std::error_code ignored;
  fs::remove(packed_path(suite), ignored);
  fs::remove(output, ignored);
}

// The well-known peer: age with an X25519 recipient (it does not sign).
fs::path age_identity() {
  fs::path identity = work_dir() / "age.key";
  std::string keygen = "age-keygen -o '" + identity.string() + "' 2>/dev/null";
  if (!fs::exists(identity) && std::system(keygen.c_str()) != 0) return {};
  return identity;
}

fs::path age_file() { return work_dir() / "plain.age"; }

void run_age(benchmark::State& state, const std::string& command, double& rate) {
  for (auto _ : state) {
    auto start = Clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("age failed");
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    rate = static_cast<double>(plaintext_size()) / seconds / 1e6;
    state.SetIterationTime(seconds);
    state.counters["MB_per_s"] = rate;
    state.counters["peak_MiB"] = children_peak_mib();
  }
}

void BM_AgeEncrypt(benchmark::State& state) {
  fs::path identity = age_identity();
  if (identity.empty()) {
    state.SkipWithError("age-keygen is not available");
    return;
  }
  run_age(state,
          "age -e -i '" + identity.string() + "' -o '" + age_file().string() + "' '" + plaintext_path().string() + "'",
          age_encrypt_rate);
}

void BM_AgeDecrypt(benchmark::State& state) {
  fs::path identity = age_identity();
  if (identity.empty() || !fs::exists(age_file())) {
    state.SkipWithError("age encryption did not run");
    return;
  }
  run_age(state, "age -d -i '" + identity.string() + "' -o /dev/null '" + age_file().string() + "'", age_decrypt_rate);
  std::error_code ignored;
  fs::remove(age_file(), ignored);
}

// age first, so that pack and decrypt can be put beside it; each suite's
// hash before its pipelines.
void register_all() {
  benchmark::RegisterBenchmark("age-encrypt/x25519", &BM_AgeEncrypt)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("age-decrypt/x25519", &BM_AgeDecrypt)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  for (int suite = 0; suite < 3; ++suite) {
    for (auto [name, function] : {std::pair{"hash", &BM_Hash}, std::pair{"pack", &BM_Pack},
                                  std::pair{"verify", &BM_Verify}, std::pair{"decrypt", &BM_Decrypt}}) {
      benchmark::RegisterBenchmark((std::string(name) + "/" + std::string(crypto::suite_name(static_cast<crypto::Suite>(suite)))).c_str(),
                                   function)
          ->Arg(suite)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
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
