// Pack, verify and decrypt of one large file per suite on 1, 2, 4 and the
// default number of threads (`threads:0`), beside the limits and the peers of
// the same run: the suite's payload hash alone over as many bytes, from
// memory (the format fixes one serial hash stream, so nothing can seal or
// verify faster); the system's own hash tool over the file (sha256sum,
// sha512sum); `cat` of the file into the same sinks (what the page cache
// costs); and age encrypting and decrypting the same file.
//
//   bench-core_pipeline                 # 1 GiB
//   TUQ_BENCH_MIB=64 bench-core_pipeline
//   taskset -c 0,1 bench-core_pipeline  # two processors
//
// Every side writes to the same sinks: a new file in the temporary folder
// (`sink:file`; the one before is removed untimed) and /dev/null
// (`sink:null`). The peers run as whole processes; their start-up is part of
// their time. Their own rows come first; besides, each pipeline row runs its
// limit and peers again just before itself, untimed for it, and its ratios
// are to those: the load of a shared machine drifts within a run.
//
// Counters: MB_per_s; cpu_s (the CPU seconds of every thread, or of the
// peer's processes: against the wall time it tells working from waiting on a
// loaded machine); sys_s (the kernel's share of it); sleeps (voluntary
// context switches: a thread that slept for want of work); vs_hash (to the
// suite's hash alone); vs_cat (to `cat` into the same sink); vs_age (pack to
// age's encryption, decrypt to its decryption, into the same sink); peak_MiB
// (the peak resident size during that benchmark alone, from VmHWM after
// resetting it; age's is the largest of its runs). Pack includes the trailer
// signature, a fixed cost that is large for TUQ-2 (SLH-DSA).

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

#include "byte_sink_plaintext.hpp"
#include "chunk_pipeline.hpp"
#include "tuq/core/artifact.hpp"
#include "tuq/core/envelope.hpp"
#include "tuq/core/pack.hpp"
#include "tuq/crypto/hash.hpp"
#include "tuq/threads/pool.hpp"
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

// What every thread of the process (or its finished children) has used: set
// beside the wall time, the CPU seconds tell waiting from working, the
// system's share of them the kernel's work (page-cache copies, futexes), and
// the sleeps how often a thread went to sleep for want of work.
struct Usage {
  double cpu_s = 0;
  double sys_s = 0;
  double sleeps = 0;
};

Usage usage(int who) {
  struct rusage usage{};
  ::getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), seconds(usage.ru_stime),
          static_cast<double>(usage.ru_nvcsw)};
}

void put_usage(benchmark::State& state, const Usage& start, const Usage& end) {
  state.counters["cpu_s"] = end.cpu_s - start.cpu_s;
  state.counters["sys_s"] = end.sys_s - start.sys_s;
  state.counters["sleeps"] = end.sleeps - start.sleeps;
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

enum class Sink { File, Null };
Sink sink_of(const benchmark::State& state, int argument) { return static_cast<Sink>(state.range(argument)); }

// A file a run writes is removed, untimed, before the next run (and the
// peers' after their last), so that no run pays for dropping another's pages.
void remove_output(std::string_view name) {
  std::error_code ignored;
  fs::remove(work_dir() / name, ignored);
}

fs::path sink_path(Sink sink, std::string_view name) {
  if (sink == Sink::Null) return "/dev/null";
  remove_output(name);
  return work_dir() / name;
}

// 0: the default, the machine's thread count.
std::size_t threads_of(const benchmark::State& state) {
  const auto asked = static_cast<std::size_t>(state.range(1));
  return asked == 0 ? threads::worker_count() : asked;
}

enum class Kind { Hash, Pack, Verify, Decrypt };

// One timed run: its peak, wall clock and CPU time start together.
struct Run {
  Clock::time_point start = Clock::now();
  Usage usage_start = usage(RUSAGE_SELF);
};

Run start_run() {
  reset_peak();
  return Run{};
}

double rate_of(Clock::time_point start) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(plaintext_size()) / seconds / 1e6;
}

// A pipeline row's limit and peers, run untimed just before the row: the
// load of a shared machine drifts, and a ratio to figures taken minutes
// before says little. 0: not measured.
struct Peers {
  double hash = 0;  // the suite's hash from memory
  double cat = 0;   // `cat` of the plaintext into the same sink
  double age = 0;   // age's encryption (pack) or decryption (decrypt), into the same sink
};

Peers measure_peers(crypto::Suite suite, Kind kind, Sink sink);

void put_ratio(benchmark::State& state, const char* name, double rate, double peer) {
  if (peer > 0) state.counters[name] = rate / peer;
}

void report(benchmark::State& state, crypto::Suite suite, Kind kind, const Run& run, const Peers& peers = {}) {
  const double seconds = std::chrono::duration<double>(Clock::now() - run.start).count();
  put_usage(state, run.usage_start, usage(RUSAGE_SELF));
  double rate = static_cast<double>(plaintext_size()) / seconds / 1e6;
  if (kind == Kind::Hash) hash_rate[suite] = rate;
  state.SetIterationTime(seconds);
  state.counters["MB_per_s"] = rate;
  put_ratio(state, "vs_hash", rate, peers.hash);
  put_ratio(state, "vs_cat", rate, peers.cat);
  put_ratio(state, "vs_age", rate, peers.age);
  state.counters["peak_MiB"] = peak_mib();
}

crypto::Suite suite_of(const benchmark::State& state) { return static_cast<crypto::Suite>(state.range(0)); }

// The limit: the suite's hash alone, over as many bytes as the file, fed in
// chunks from a buffer that stays in memory.
void hash_from_memory(crypto::Suite suite) {
  static const crypto::Bytes block = crypto::DeterministicRandom(2).bytes(core::default_chunk_size + 16);
  crypto::Hasher hasher(crypto::suite_hash(suite));
  for (std::uint64_t done = 0; done < plaintext_size(); done += core::default_chunk_size) hasher.update(block);
  benchmark::DoNotOptimize(hasher.finish());
}

void BM_Hash(benchmark::State& state) {
  crypto::Suite suite = suite_of(state);
  for (auto _ : state) {
    const Run run = start_run();
    hash_from_memory(suite);
    report(state, suite, Kind::Hash, run);
  }
}

void BM_Pack(benchmark::State& state) {
  crypto::Suite suite = suite_of(state);
  const Keys& keys = keys_for(suite);
  const Sink sink = sink_of(state, 2);
  for (auto _ : state) {
    const Peers peers = measure_peers(suite, Kind::Pack, sink);
    const fs::path output = sink_path(sink, packed_path(suite).filename().string());
    const Run run = start_run();
    int in = ::open(plaintext_path().c_str(), O_RDONLY);
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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
    auto outcome = core::detail::pack_artifact(request, input, format::ByteSink::to_file(out, 8192),
                                               crypto::system_random(), threads_of(state));
    ::close(in);
    ::close(out);
    if (!outcome) state.SkipWithError(outcome.error().message().c_str());
    report(state, suite, Kind::Pack, run, peers);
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
    const Peers peers = measure_peers(suite, Kind::Verify, Sink::Null);
    const Run run = start_run();
    auto source = format::ByteSource::open_file(packed_path(suite), core::reader_buffer_size);
    if (!source) {
      state.SkipWithError("the packed file is missing");
      return;
    }
    auto verified = core::detail::verify_artifact(std::move(*source), trust, threads_of(state));
    if (!verified) state.SkipWithError(verified.error().message().c_str());
    report(state, suite, Kind::Verify, run, peers);
  }
}

void BM_Decrypt(benchmark::State& state) {
  crypto::Suite suite = suite_of(state);
  const Keys& keys = keys_for(suite);
  auto packed = format::ByteSource::open_file(packed_path(suite), core::reader_buffer_size);
  if (!packed) {
    state.SkipWithError(packed.error().message().c_str());
    return;
  }
  auto verified = core::verify_artifact(std::move(*packed), trust_for(suite));
  if (!verified) {
    state.SkipWithError(verified.error().message().c_str());
    return;
  }
  auto service = core::open_envelope(verified->header, format::EnvelopeRole::Service, keys.service);
  auto recipient = core::open_envelope(verified->header, format::EnvelopeRole::RecipientOrganization, keys.recipient);
  const Sink sink = sink_of(state, 2);
  for (auto _ : state) {
    const Peers peers = measure_peers(suite, Kind::Decrypt, sink);
    const fs::path output = sink_path(sink, "decrypted.bin");
    const Run run = start_run();
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    core::testing::ByteSinkPlaintextSink plaintext(format::ByteSink::to_file(out, 8192));
    auto source = format::ByteSource::open_file(packed_path(suite), core::reader_buffer_size);
    if (!source) {
      state.SkipWithError("the packed file is missing");
      return;
    }
    auto manifest = core::detail::decrypt_artifact(*verified, std::move(*source), service->view(), recipient->view(),
                                                   plaintext, threads_of(state));
    ::close(out);
    if (!manifest) state.SkipWithError(manifest.error().message().c_str());
    report(state, suite, Kind::Decrypt, run, peers);
  }
}

// Three packed files of a large size would crowd the disk and the page cache:
// each suite's goes once its last decryption has run.
void BM_Drop(benchmark::State& state) {
  for (auto _ : state) {
    std::error_code ignored;
    fs::remove(packed_path(suite_of(state)), ignored);
    remove_output("decrypted.bin");
    state.SetIterationTime(1e-9);
  }
}

// A peer run as a whole process through the shell, timed from outside.
double run_peer(benchmark::State& state, const std::string& command) {
  double rate = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const Usage usage_start = usage(RUSAGE_CHILDREN);
    if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    put_usage(state, usage_start, usage(RUSAGE_CHILDREN));
    rate = static_cast<double>(plaintext_size()) / seconds / 1e6;
    state.SetIterationTime(seconds);
    state.counters["MB_per_s"] = rate;
    state.counters["peak_MiB"] = children_peak_mib();
  }
  return rate;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The system's own tool reading the plaintext file: sha256sum or sha512sum.
void BM_HashTool(benchmark::State& state) {
  crypto::Suite suite = suite_of(state);
  const char* tool = crypto::suite_hash(suite) == crypto::HashAlgorithm::Sha512 ? "sha512sum" : "sha256sum";
  const double rate = run_peer(state, std::string(tool) + " " + quoted(plaintext_path()) + " > /dev/null");
  if (hash_rate.contains(suite)) state.counters["vs_hash"] = rate / hash_rate[suite];
}

// The page cache's own cost: the bytes copied into the sink and nothing else.
void BM_Cat(benchmark::State& state) {
  const Sink sink = sink_of(state, 0);
  const fs::path output = sink_path(sink, "cat.bin");
  run_peer(state, "cat " + quoted(plaintext_path()) + " > " + quoted(output));
  remove_output("cat.bin");
}

// The well-known peer: age with an X25519 recipient (it does not sign).
fs::path age_identity() {
  fs::path identity = work_dir() / "age.key";
  std::string keygen = "age-keygen -o " + quoted(identity) + " 2>/dev/null";
  if (!fs::exists(identity) && std::system(keygen.c_str()) != 0) return {};
  return identity;
}

fs::path age_file() { return work_dir() / "plain.age"; }

void BM_AgeEncrypt(benchmark::State& state) {
  fs::path identity = age_identity();
  if (identity.empty()) {
    state.SkipWithError("age-keygen is not available");
    return;
  }
  const Sink sink = sink_of(state, 0);
  // The file sink's output is what the decryption rows read.
  const fs::path output = sink_path(sink, age_file().filename().string());
  run_peer(state, "age -e -i " + quoted(identity) + " -o " + quoted(output) + " " + quoted(plaintext_path()));
}

void BM_AgeDecrypt(benchmark::State& state) {
  fs::path identity = age_identity();
  if (identity.empty() || !fs::exists(age_file())) {
    state.SkipWithError("age encryption did not run");
    return;
  }
  const Sink sink = sink_of(state, 0);
  run_peer(state, "age -d -i " + quoted(identity) + " -o " + quoted(sink_path(sink, "age-decrypted.bin")) + " " +
                      quoted(age_file()));
  remove_output("age-decrypted.bin");
}

// A peer's rate over the plaintext's size; its output, if a file, removed
// untimed. 0 when it failed.
double peer_rate(const std::string& command, std::string_view output) {
  const auto start = Clock::now();
  const bool ran = std::system(command.c_str()) == 0;
  const double rate = rate_of(start);
  remove_output(output);
  return ran ? rate : 0;
}

Peers measure_peers(crypto::Suite suite, Kind kind, Sink sink) {
  Peers peers;
  const auto start = Clock::now();
  hash_from_memory(suite);
  peers.hash = rate_of(start);
  if (kind == Kind::Verify) return peers;
  peers.cat = peer_rate("cat " + quoted(plaintext_path()) + " > " + quoted(sink_path(sink, "cat.bin")), "cat.bin");
  const fs::path identity = age_identity();
  if (identity.empty()) return peers;
  const std::string age = "age -i " + quoted(identity);
  if (kind == Kind::Pack) {
    peers.age = peer_rate(age + " -e -o " + quoted(sink_path(sink, "age-peer.age")) + " " + quoted(plaintext_path()),
                          "age-peer.age");
  } else if (fs::exists(age_file())) {
    peers.age = peer_rate(age + " -d -o " + quoted(sink_path(sink, "age-decrypted.bin")) + " " + quoted(age_file()),
                          "age-decrypted.bin");
  }
  return peers;
}

// The peers first, so that the pipelines can be put beside them; each
// suite's hash before its pipelines.
void register_all() {
  auto once = [](benchmark::internal::Benchmark* b) {
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  };
  auto by_sink = [&](benchmark::internal::Benchmark* b) {
    once(b->ArgName("sink:file_0_null_1")->Arg(static_cast<int>(Sink::Null))->Arg(static_cast<int>(Sink::File)));
  };
  by_sink(benchmark::RegisterBenchmark("cat", &BM_Cat));
  by_sink(benchmark::RegisterBenchmark("age-encrypt/x25519", &BM_AgeEncrypt));
  by_sink(benchmark::RegisterBenchmark("age-decrypt/x25519", &BM_AgeDecrypt));
  for (int suite = 0; suite < 3; ++suite) {
    const std::string name(crypto::suite_name(static_cast<crypto::Suite>(suite)));
    once(benchmark::RegisterBenchmark(("hash/" + name).c_str(), &BM_Hash)->Arg(suite));
    once(benchmark::RegisterBenchmark(("hash-tool/" + name).c_str(), &BM_HashTool)->Arg(suite));
    auto* pack = benchmark::RegisterBenchmark(("pack/" + name).c_str(), &BM_Pack);
    pack->ArgNames({"suite", "threads", "sink"});
    // The file sink last and fewest threads last, so that the packed file
    // the rows after use comes from the one-thread loop.
    for (Sink sink : {Sink::Null, Sink::File}) {
      for (int threads : {0, 4, 2, 1}) pack->Args({suite, threads, static_cast<int>(sink)});
    }
    once(pack);
    auto* verify = benchmark::RegisterBenchmark(("verify/" + name).c_str(), &BM_Verify);
    verify->ArgNames({"suite", "threads"});
    for (int threads : {0, 4, 2, 1}) verify->Args({suite, threads});
    once(verify);
    auto* decrypt = benchmark::RegisterBenchmark(("decrypt/" + name).c_str(), &BM_Decrypt);
    decrypt->ArgNames({"suite", "threads", "sink"});
    for (Sink sink : {Sink::Null, Sink::File}) {
      for (int threads : {0, 4, 2, 1}) decrypt->Args({suite, threads, static_cast<int>(sink)});
    }
    once(decrypt);
    once(benchmark::RegisterBenchmark(("drop/" + name).c_str(), &BM_Drop)->Arg(suite));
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
