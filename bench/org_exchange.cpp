// The organisation send and open of one large file and of a folder of many
// small files against the loopback service and key agent, beside the same
// bytes through the core alone (pack, verify, decrypt: no packing of a folder,
// no archive, no registry lookups, no release), folder packing beside
// Debian's `zip -r -6` over the same tree, and durable unpacking beside
// `unzip` followed by one `sync`. The large file's recorded seal (the seal
// that then records the file's header region and trailer with the service)
// is set beside the same pack plus one fsync, as the plain seal is.
//
//   bench-org_exchange                                    # 256 MiB, 10000 files of 10 KiB
//   TUQ_BENCH_MIB=64 TUQ_BENCH_FILES=2000 bench-org_exchange
//
// Counters: MB_per_s (of content), files_per_s (folder runs), ratio (the
// core's time over the client's for the same content: the share of the
// client's time that is cryptography and format), peak_rss_MiB (the process's
// peak resident size so far).

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "protocol/test_service.hpp"
#include "tuq/client/extract.hpp"
#include "tuq/client/keychain.hpp"
#include "tuq/client/key_ref.hpp"
#include "tuq/client/org_open.hpp"
#include "tuq/client/seal.hpp"
#include "tuq/client/send_input.hpp"
#include "tuq/client/service.hpp"
#include "tuq/client/session_file.hpp"
#include "tuq/core/artifact.hpp"
#include "tuq/core/envelope.hpp"
#include "tuq/core/pack.hpp"
#include "tuq/json/codec.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tuq;
using Clock = std::chrono::steady_clock;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::strtoull(text, nullptr, 10) : fallback;
}

std::uint64_t file_size_bytes() { return env_number("TUQ_BENCH_MIB", 256) * 1024 * 1024; }
std::uint64_t folder_files() { return env_number("TUQ_BENCH_FILES", 10000); }
// 100 MiB over the files.
std::uint64_t folder_file_size() { return 100 * 1024 * 1024 / folder_files(); }

double peak_rss_mib() {
  struct rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class MemoryKeyStore final : public client::KeyStore {
 public:
  std::expected<std::optional<crypto::SecretBytes>, client::ClientError> get(std::string_view account) override {
    auto found = entries_.find(std::string(account));
    if (found == entries_.end()) return std::nullopt;
    return found->second.clone();
  }
  std::expected<void, client::ClientError> set(std::string_view account, const crypto::SecretBytes& secret) override {
    entries_.insert_or_assign(std::string(account), secret.clone());
    return {};
  }
  std::expected<void, client::ClientError> remove(std::string_view account) override {
    entries_.erase(std::string(account));
    return {};
  }

 private:
  std::map<std::string, crypto::SecretBytes> entries_;
};

// The loopback service, the recipient's key agent, a sending and a receiving client and the inputs.
struct World {
  fs::path dir = fs::temp_directory_path() / ("tuq-bench-org-" + std::to_string(::getpid()));
  test::TestOrg sender = test::test_org("sender-co");
  test::TestOrg recipient = test::test_org("acme");
  test::TestService service;
  test::TestKeyAgent agent{recipient};
  std::shared_ptr<MemoryKeyStore> keys = std::make_shared<MemoryKeyStore>();
  std::optional<client::KeyRef> signing;

  World() {
    fs::create_directories(dir);
    recipient.record.key_agent_url = agent.base_url();
    service.add_org(sender);
    service.add_org(recipient);
    auto stored = client::store_signing_key_in_keychain(*keys, "sender-co", *sender.signing_key);
    signing = client::KeyRef::Keychain{stored->organisation, stored->key_id};
    // A signed-in sender, whose token the service accepts, for the recorded seal.
    const std::int64_t in_an_hour =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        3600;
    static_cast<void>(client::save_session(
        dir / "session.json", client::Session{"test-id-token", config("sender-co").idp_issuer, "alice", in_an_hour}));
    make_file();
    make_folder();
  }
  ~World() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  client::ClientConfig config(const std::string& org) const {
    client::ClientConfig config;
    config.service_url = service.base_url();
    config.registry_key = test::test_registry_fingerprint().hex();
    config.registry_public = json::hex_encode(service.registry_public_key().encoded());
    config.org_id = org;
    config.idp_issuer = "https://idp.bench.example";
    config.idp_client_id = "tuq-desktop";
    config.dev = true;
    return config;
  }
  client::ServiceClient client(const std::string& org) const {
    auto made = client::new_client({dir / "config.toml", dir / "session.json"}, config(org));
    made->keystore = keys;
    return std::move(*made);
  }

  void make_file() const {
    std::FILE* out = std::fopen((dir / "large.bin").c_str(), "wb");
    crypto::DeterministicRandom random(1);
    crypto::Bytes block = random.bytes(1 << 20);
    for (std::uint64_t written = 0; written < file_size_bytes(); written += block.size()) {
      std::fwrite(block.data(), 1, block.size(), out);
      block[written % block.size()] ^= 0x5a;
    }
    std::fclose(out);
  }
  // Half random, half text-like content, in 100 folders.
  void make_folder() const {
    crypto::DeterministicRandom random(2);
    const std::uint64_t size = folder_file_size();
    for (std::uint64_t i = 0; i < folder_files(); ++i) {
      const fs::path path = dir / "tree" / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".dat");
      fs::create_directories(path.parent_path());
      crypto::Bytes content = random.bytes(size / 2);
      content.resize(size, static_cast<std::uint8_t>('a' + i % 26));
      std::FILE* out = std::fopen(path.c_str(), "wb");
      std::fwrite(content.data(), 1, content.size(), out);
      std::fclose(out);
    }
  }
};

World& world() {
  static World instance;
  return instance;
}

struct Timings {
  double seal = 0;
  double open = 0;
};

enum class Recording : bool { no, yes };

// One send and one open through the client; the results are removed afterwards.
std::optional<Timings> client_round(benchmark::State& state, const fs::path& input,
                                    Recording recording = Recording::no) {
  World& w = world();
  const client::ServiceClient sending = w.client("sender-co");
  const fs::path sealed_path = w.dir / "sent.tuq";
  client::SealRequest request{.input = input, .recipient = "acme", .policy = "default", .signing_key = *w.signing};
  request.output = sealed_path;
  request.register_file = recording == Recording::yes;
  Timings timings;
  auto start = Clock::now();
  auto sealed = client::seal_file(sending, request);
  timings.seal = seconds_since(start);
  if (!sealed) {
    state.SkipWithError(sealed.error().message().c_str());
    return std::nullopt;
  }
  const client::ServiceClient receiving = w.client("acme");
  start = Clock::now();
  auto opened = client::open_org_file(
      receiving.config, receiving.http, sealed_path, client::OpenTarget{w.dir / "opened"},
      [](std::string) -> std::expected<std::string, client::ClientError> { return std::string("test-id-token"); }, {});
  timings.open = seconds_since(start);
  if (!opened) {
    state.SkipWithError(opened.error().message().c_str());
    return std::nullopt;
  }
  std::error_code ignored;
  fs::remove_all(w.dir / "opened", ignored);
  fs::remove(sealed_path, ignored);
  return timings;
}

// The same content through the core alone: pack, verify, decrypt into a file.
std::optional<Timings> core_round(benchmark::State& state, const fs::path& content_path) {
  World& w = world();
  const auto& keys = test::test_service_keys();
  core::PackRequest request{
      .suite = crypto::Suite::Tuq2,
      .sender_org = *format::Identifier::parse("sender-co"),
      .signing_key = *w.sender.signing_key,
      .recipient_org = *format::Identifier::parse("acme"),
      .recipient_key = w.recipient.kem_key->public_key(),
      .service_id = *format::Identifier::parse(keys.service_id),
      .service_key = keys.service_kem_key.public_key(),
      .policy_ref = *format::Identifier::parse("default"),
      .created_at = 0,
      .manifest = core::make_single_file_manifest("content.bin", fs::file_size(content_path)),
  };
  const fs::path sealed_path = w.dir / "core.tuq";
  Timings timings;
  auto start = Clock::now();
  {
    auto source = format::ByteSource::open_file(content_path, 8192);
    core::ByteSourceInput input(std::move(*source));
    std::FILE* out = std::fopen(sealed_path.c_str(), "wb");
    auto packed =
        core::pack_artifact(request, input, format::ByteSink::to_file(::fileno(out), 8192), crypto::system_random());
    ::fsync(::fileno(out));
    std::fclose(out);
    if (!packed) {
      state.SkipWithError(packed.error().message().c_str());
      return std::nullopt;
    }
  }
  timings.seal = seconds_since(start);
  start = Clock::now();
  core::TrustStore trust;
  trust.insert(*format::Identifier::parse("sender-co"), w.sender.signing_key->public_key());
  auto verified = core::verify_artifact_file(sealed_path, trust);
  auto service_share = core::open_envelope(verified->header, format::EnvelopeRole::Service, keys.service_kem_key);
  auto recipient_share =
      core::open_envelope(verified->header, format::EnvelopeRole::RecipientOrganization, *w.recipient.kem_key);
  std::FILE* plain = std::fopen((w.dir / "core.out").c_str(), "wb");
  core::ByteSinkPlaintextSink sink(format::ByteSink::to_file(::fileno(plain), 8192));
  auto manifest =
      core::decrypt_artifact_file(*verified, sealed_path, service_share->view(), recipient_share->view(), sink);
  static_cast<void>(sink.flush());
  ::fsync(::fileno(plain));
  std::fclose(plain);
  timings.open = seconds_since(start);
  if (!manifest) {
    state.SkipWithError(manifest.error().message().c_str());
    return std::nullopt;
  }
  std::error_code ignored;
  fs::remove(sealed_path, ignored);
  fs::remove(w.dir / "core.out", ignored);
  return timings;
}

enum class Step : int { seal = 0, open = 1, recorded_seal = 2 };

void report(benchmark::State& state, double seconds, double core_seconds, std::uint64_t bytes,
            std::optional<std::uint64_t> files) {
  state.SetIterationTime(seconds);
  state.counters["MB_per_s"] = static_cast<double>(bytes) / 1e6 / seconds;
  if (files) state.counters["files_per_s"] = static_cast<double>(*files) / seconds;
  state.counters["ratio"] = core_seconds / seconds;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_LargeFile(benchmark::State& state) {
  const auto step = static_cast<Step>(state.range(0));
  const fs::path input = world().dir / "large.bin";
  const bool sealing = step != Step::open;
  for (auto _ : state) {
    auto core = core_round(state, input);
    auto round = client_round(state, input, step == Step::recorded_seal ? Recording::yes : Recording::no);
    if (!core || !round) return;
    const double seconds = sealing ? round->seal : round->open;
    report(state, seconds, sealing ? core->seal : core->open, file_size_bytes(), std::nullopt);
  }
}

void BM_Folder(benchmark::State& state) {
  const auto step = static_cast<Step>(state.range(0));
  World& w = world();
  // The core's share: the archive's bytes, packed and opened as one file.
  auto archive = client::zip_folder_into(w.dir / "tree", w.dir);
  if (!archive) {
    state.SkipWithError(archive.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto core = core_round(state, archive->path());
    auto round = client_round(state, w.dir / "tree");
    if (!core || !round) return;
    const double seconds = step == Step::seal ? round->seal : round->open;
    report(state, seconds, step == Step::seal ? core->seal : core->open, folder_files() * folder_file_size(),
           folder_files());
  }
}

// Folder packing alone, ours beside `zip -r -6 -q` (run without a shell) over the same tree.
void BM_FolderPacking(benchmark::State& state) {
  World& w = world();
  const bool with_zip = state.range(0) == 1;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::uintmax_t archive_size = 0;
    if (with_zip) {
      const std::string out = (w.dir / "zip-r.zip").string();
      std::error_code ignored;
      fs::remove(out, ignored);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addchdir_np(&actions, (w.dir / "tree").c_str());
      std::string zip = "zip", recurse = "-r", level = "-6", quiet = "-q", here = ".";
      char* argv[] = {zip.data(),  recurse.data(), level.data(), quiet.data(), const_cast<char*>(out.c_str()),
                      here.data(), nullptr};
      pid_t pid = 0;
      if (posix_spawnp(&pid, "zip", &actions, nullptr, argv, environ) != 0) {
        state.SkipWithError("zip is not installed");
        return;
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      posix_spawn_file_actions_destroy(&actions);
      archive_size = fs::file_size(out);
    } else {
      auto archive = client::zip_folder_into(w.dir / "tree", w.dir);
      if (!archive) {
        state.SkipWithError(archive.error().message().c_str());
        return;
      }
      archive_size = fs::file_size(archive->path());
    }
    const double seconds = seconds_since(start);
    state.SetIterationTime(seconds);
    state.counters["MB_per_s"] = static_cast<double>(folder_files() * folder_file_size()) / 1e6 / seconds;
    state.counters["files_per_s"] = static_cast<double>(folder_files()) / seconds;
    state.counters["archive_MiB"] = static_cast<double>(archive_size) / 1048576.0;
  }
}

// Runs a program without a shell and waits for it; false when it could not run or failed.
bool run_program(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv.front(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Unpacking the folder archive alone, durably: ours (every file written and
// closed, one flush of the file system, then the rename) beside `unzip -q`
// followed by one `sync`, from the same archive into a new folder.
void BM_FolderUnpacking(benchmark::State& state) {
  World& w = world();
  const bool with_unzip = state.range(0) == 1;
  auto archive = client::zip_folder_into(w.dir / "tree", w.dir);
  if (!archive) {
    state.SkipWithError(archive.error().message().c_str());
    return;
  }
  const std::uint64_t archive_size = fs::file_size(archive->path());
  const fs::path out = w.dir / "unpacked";
  for (auto _ : state) {
    std::error_code ignored;
    fs::remove_all(out, ignored);
    ::sync();
    const auto start = Clock::now();
    if (with_unzip) {
      if (!run_program({"unzip", "-q", archive->path().string(), "-d", out.string()}) || !run_program({"sync"})) {
        state.SkipWithError("unzip or sync failed (is unzip installed?)");
        return;
      }
    } else {
      client::FileHandle file(::open(archive->path().c_str(), O_RDONLY | O_CLOEXEC));
      auto done = client::extract_folder_zip(std::move(file), archive_size, out, client::open_extract_limits);
      if (!done) {
        state.SkipWithError(done.error().message().c_str());
        return;
      }
    }
    const double seconds = seconds_since(start);
    state.SetIterationTime(seconds);
    state.counters["MB_per_s"] = static_cast<double>(folder_files() * folder_file_size()) / 1e6 / seconds;
    state.counters["files_per_s"] = static_cast<double>(folder_files()) / seconds;
  }
  std::error_code ignored;
  fs::remove_all(out, ignored);
}

}  // namespace

BENCHMARK(BM_FolderUnpacking)
    ->ArgName("unzip")
    ->Arg(0)
    ->Arg(1)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// open/0 seals, open/1 opens, open/2 seals and records the file with the service.
BENCHMARK(BM_LargeFile)
    ->ArgName("open")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Folder)->ArgName("open")->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FolderPacking)
    ->ArgName("zip")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
