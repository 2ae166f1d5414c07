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
// The folder runs take one of four trees (the last argument): 0 the
// 10,000 files above, 1 a tree of 100,000 entries (1,000 folders of 99 small
// text files), 2 one 2 GiB file of random bytes beside 1,000 small files,
// 3 a small folder, 1,000 files of 1 KiB. Each of our folder rows also runs
// its peer straight after it in the same iteration, and says the peer's
// time (`peer_ms`) and ours over it (`vs_peer`); the peer's own rows stay,
// taken in turn with ours.
// Unpacking runs once more while 1 GiB that another process wrote is still
// unwritten (the argument "busy").
//
//   bench-org_exchange --benchmark_filter='FolderPacking/zip:./tree:2'
//
// The archives that unpacking reads beside `unzip` are made by Debian's
// `zip -r -6`, the protected files that an open reads by the client's own
// sealing. FolderOpenMemory opens the 100,000-entry folder three times in a
// process of its own (this program, started again) and gives each open's own
// peak resident size; FolderRoundsMemory seals and opens it three times
// (TUQ_BENCH_ROUNDS) in one process, each round's peak and heap beside the one
// before: in a process that seals and opens and serves nothing, as the
// desktop program does, and in this one beside the loopback service.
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
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "byte_sink_plaintext.hpp"
#include "client/artifact_files.hpp"
#include "protocol/test_service.hpp"
#include "tuq/client/files/held_folder.hpp"
#include "tuq/client/folders/extract.hpp"
#include "tuq/client/keys/keychain.hpp"
#include "tuq/client/keys/key_ref.hpp"
#include "tuq/client/open/file_status.hpp"
#include "tuq/client/open/org_open.hpp"
#include "tuq/client/send/seal.hpp"
#include "tuq/client/send/send_input.hpp"
#include "tuq/threads/malloc_arenas.hpp"
#include "tuq/client/service/service.hpp"
#include "tuq/client/service/session_file.hpp"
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

// What a client needs to find and trust the loopback service.
struct ServiceAddress {
  std::string url;
  std::string registry_key;
  std::string registry_public;
};

client::ClientConfig bench_config(const ServiceAddress& address, const std::string& org) {
  client::ClientConfig config;
  config.service_url = address.url;
  config.registry_key = address.registry_key;
  config.registry_public = address.registry_public;
  config.org_id = org;
  config.idp_issuer = "https://localhost/idp/bench";
  config.idp_client_id = "tuq-desktop";
  config.dev = true;
  return config;
}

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
    service.sign_records();
  }
  ~World() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  ServiceAddress address() const {
    return {service.base_url(), test::test_registry_fingerprint().hex(),
            crypto::to_hex(service.registry_public_key().encoded())};
  }
  client::ClientConfig config(const std::string& org) const { return bench_config(address(), org); }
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

enum class Tree : int { small = 0, many = 1, large = 2, tiny = 3 };

struct TreeShape {
  fs::path path;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

void write_file(const fs::path& path, crypto::ByteView content) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  std::fwrite(content.data(), 1, content.size(), out);
  std::fclose(out);
}

// The tree, made on first use.
TreeShape tree(Tree which) {
  World& w = world();
  switch (which) {
    case Tree::small: return {w.dir / "tree", folder_files(), folder_files() * folder_file_size()};
    case Tree::many: {
      const fs::path root = w.dir / "tree-many";
      static const std::uint64_t bytes = [&] {
        std::uint64_t total = 0;
        for (int folder = 0; folder < 1000; ++folder) {
          const fs::path in = root / ("folder " + std::to_string(folder));
          fs::create_directories(in);
          for (int file = 0; file < 99; ++file) {
            std::string text;
            for (int line = 0; line < 4 + (file * 7 + folder) % 40; ++line)
              text += "line " + std::to_string(line) + " of note " + std::to_string(file) + " in folder " +
                      std::to_string(folder) + "\n";
            write_file(in / ("note " + std::to_string(file) + ".txt"), crypto::as_bytes(std::string_view(text)));
            total += text.size();
          }
        }
        return total;
      }();
      return {root, 99000, bytes};
    }
    case Tree::tiny: {
      // 1,000 files of 1 KiB in 10 folders: a small folder, where what a
      // seal or an open costs per call, not per byte, is what shows.
      const fs::path root = w.dir / "tree-tiny";
      static const std::uint64_t bytes = [&] {
        crypto::DeterministicRandom random(4);
        for (int i = 0; i < 1000; ++i) {
          const fs::path path = root / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".txt");
          fs::create_directories(path.parent_path());
          crypto::Bytes content = random.bytes(512);
          content.resize(1024, static_cast<std::uint8_t>('a' + i % 26));
          write_file(path, content);
        }
        return std::uint64_t{1000} * 1024;
      }();
      return {root, 1000, bytes};
    }
    case Tree::large: {
      const fs::path root = w.dir / "tree-large";
      static const std::uint64_t bytes = [&] {
        fs::create_directories(root / "video");
        std::FILE* out = std::fopen((root / "video" / "recording.mkv").c_str(), "wb");
        crypto::DeterministicRandom random(3);
        crypto::Bytes block = random.bytes(1 << 20);
        const std::uint64_t large = std::uint64_t{2} << 30;
        for (std::uint64_t written = 0; written < large; written += block.size()) {
          std::fwrite(block.data(), 1, block.size(), out);
          block[written % block.size()] ^= 0x5a;
        }
        std::fclose(out);
        std::uint64_t total = large;
        for (int i = 0; i < 1000; ++i) {
          const fs::path path = root / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".dat");
          fs::create_directories(path.parent_path());
          crypto::Bytes content = random.bytes(5 * 1024);
          content.resize(10 * 1024, static_cast<std::uint8_t>('a' + i % 26));
          write_file(path, content);
          total += content.size();
        }
        return total;
      }();
      return {root, 1001, bytes};
    }
  }
  return {};
}

struct Timings {
  double seal = 0;
  double open = 0;
};

enum class Recording : bool { no, yes };

// One send through the client into `sealed_path`; its time, or nothing when it failed.
std::optional<double> client_seal(benchmark::State& state, const fs::path& input, const fs::path& sealed_path,
                                  Recording recording = Recording::no) {
  World& w = world();
  const client::ServiceClient sending = w.client("sender-co");
  // The service's one-off signing of its records (again when they are
  // renewed in a long run) is the service's work, not the client's.
  w.service.sign_records();
  client::SealRequest request{.input = input, .recipient = "acme", .policy = "default", .signing_key = *w.signing};
  request.output = sealed_path;
  request.register_file = recording == Recording::yes;
  const auto start = Clock::now();
  auto sealed = client::seal_file(sending, request);
  const double seconds = seconds_since(start);
  if (!sealed) {
    state.SkipWithError(sealed.error().message().c_str());
    return std::nullopt;
  }
  return seconds;
}

// One open by `receiving` into the folder `into`; its time, or why it failed.
std::expected<double, std::string> timed_open(const client::ServiceClient& receiving, const fs::path& sealed_path,
                                              const fs::path& into) {
  // What the person's check would have shown, read before the open's time.
  auto checked = client::resolve_artifact_id(sealed_path.string());
  if (!checked) return std::unexpected(checked.error().message());
  const auto start = Clock::now();
  auto opened = client::open_org_file(
      receiving.config, receiving.http, sealed_path, client::CheckedArtifactId{.bytes = *checked},
      client::OpenTarget{into},
      [](std::string) -> std::expected<std::string, client::ClientError> { return std::string("test-id-token"); }, {});
  const double seconds = seconds_since(start);
  if (!opened) return std::unexpected(opened.error().message());
  return seconds;
}

// One open through the client into the folder `into`; its time, or nothing when it failed.
std::optional<double> client_open(benchmark::State& state, const fs::path& sealed_path, const fs::path& into) {
  auto seconds = timed_open(world().client("acme"), sealed_path, into);
  if (!seconds) {
    state.SkipWithError(seconds.error().c_str());
    return std::nullopt;
  }
  return *seconds;
}

// One send and one open through the client; the results are removed afterwards.
std::optional<Timings> client_round(benchmark::State& state, const fs::path& input,
                                    Recording recording = Recording::no) {
  World& w = world();
  const fs::path sealed_path = w.dir / "sent.tuq";
  Timings timings;
  auto sealed = client_seal(state, input, sealed_path, recording);
  if (!sealed) return std::nullopt;
  timings.seal = *sealed;
  auto opened = client_open(state, sealed_path, w.dir / "opened");
  if (!opened) return std::nullopt;
  timings.open = *opened;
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
  auto verified = test::verify_artifact_file(sealed_path, trust);
  auto service_share = core::open_envelope(verified->header, format::EnvelopeRole::Service, keys.service_kem_key);
  auto recipient_share =
      core::open_envelope(verified->header, format::EnvelopeRole::RecipientOrganization, *w.recipient.kem_key);
  std::FILE* plain = std::fopen((w.dir / "core.out").c_str(), "wb");
  core::testing::ByteSinkPlaintextSink sink(format::ByteSink::to_file(::fileno(plain), 8192));
  auto manifest =
      test::decrypt_artifact_file(*verified, sealed_path, service_share->view(), recipient_share->view(), sink);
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

// One folder run's time and rates, ours or the peer's.
void report_folder_run(benchmark::State& state, const TreeShape& shape, double seconds) {
  state.SetIterationTime(seconds);
  state.counters["MB_per_s"] = static_cast<double>(shape.bytes) / 1e6 / seconds;
  state.counters["files_per_s"] = static_cast<double>(shape.files) / seconds;
}

// Each row of ours beside the same work by the peer, timed straight after it
// in the same iteration: `peer_ms` is the peer's time, `vs_peer` ours over
// it (the figure of the row's only iteration, or the last).
void report_peer(benchmark::State& state, double ours, double peer) {
  if (ours <= 0 || peer <= 0) return;
  state.counters["peer_ms"] = peer * 1000.0;
  state.counters["vs_peer"] = ours / peer;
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
  const TreeShape shape = tree(static_cast<Tree>(state.range(1)));
  for (auto _ : state) {
    const fs::path out = w.dir / "zip-r.zip";
    std::error_code ignored;
    fs::remove(out, ignored);
    std::uintmax_t archive_size = 0;
    // `zip -r -6 -q` over the tree; its time, or a negative number.
    auto zip_seconds = [&]() -> double {
      const auto zip_start = Clock::now();
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addchdir_np(&actions, shape.path.c_str());
      std::string zip = "zip", recurse = "-r", level = "-6", quiet = "-q", here = ".";
      std::string out_text = out.string();
      char* argv[] = {zip.data(), recurse.data(), level.data(), quiet.data(), out_text.data(), here.data(), nullptr};
      pid_t pid = 0;
      const bool spawned = posix_spawnp(&pid, "zip", &actions, nullptr, argv, environ) == 0;
      posix_spawn_file_actions_destroy(&actions);
      if (!spawned) return -1;
      int status = 0;
      ::waitpid(pid, &status, 0);
      return seconds_since(zip_start);
    };
    double seconds = 0;
    if (with_zip) {
      seconds = zip_seconds();
      if (seconds < 0) {
        state.SkipWithError("zip is not installed");
        return;
      }
      archive_size = fs::file_size(out);
    } else {
      const auto start = Clock::now();
      auto archive = client::zip_folder_into(shape.path, w.dir);
      if (!archive) {
        state.SkipWithError(archive.error().message().c_str());
        return;
      }
      seconds = seconds_since(start);
      archive_size = fs::file_size(archive->path());
    }
    report_folder_run(state, shape, seconds);
    if (!with_zip) {
      state.PauseTiming();
      report_peer(state, seconds, zip_seconds());
      state.ResumeTiming();
    }
    fs::remove(out, ignored);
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

// Leaves `bytes` written by another process and not yet on the disk, as a
// download or a build beside the open would.
bool leave_unwritten(const fs::path& file, std::uint64_t bytes) {
  return run_program(
      {"dd", "if=/dev/zero", "of=" + file.string(), "bs=1M", "count=" + std::to_string(bytes >> 20), "status=none"});
}

// Unpacking the folder archive alone, durably: ours (every file written,
// then flushed, file by file or, for many small files while little else is
// unwritten, in one flush of the file system; then the rename) beside `unzip -q`
// followed by one `sync`, from the same archive into a new folder; "busy"
// runs with 1 GiB of another process's writes still unwritten when it starts.
void BM_FolderUnpacking(benchmark::State& state) {
  World& w = world();
  const bool with_unzip = state.range(0) == 1;
  const bool busy = state.range(1) == 1;
  const TreeShape shape = tree(static_cast<Tree>(state.range(2)));
  const fs::path archive = w.dir / "unpacking.zip";
  std::error_code ignored;
  fs::remove(archive, ignored);
  if (!run_program(
          {"sh", "-c", "cd \"$1\" && exec zip -r -6 -q \"$2\" .", "zip", shape.path.string(), archive.string()})) {
    state.SkipWithError("zip failed (is zip installed?)");
    return;
  }
  const std::uint64_t archive_size = fs::file_size(archive);
  const fs::path out = w.dir / "unpacked";
  const fs::path other = w.dir / "other-program.bin";
  for (auto _ : state) {
    fs::remove_all(out, ignored);
    fs::remove(other, ignored);
    ::sync();
    if (busy && !leave_unwritten(other, std::uint64_t{1} << 30)) {
      state.SkipWithError("dd failed");
      return;
    }
    // `unzip -q` of the archive and one `sync`, after the same preparation;
    // its time, or a negative number.
    auto unzip_seconds = [&]() -> double {
      fs::remove_all(out, ignored);
      fs::remove(other, ignored);
      ::sync();
      if (busy && !leave_unwritten(other, std::uint64_t{1} << 30)) return -1;
      const auto unzip_start = Clock::now();
      if (!run_program({"unzip", "-q", archive.string(), "-d", out.string()}) || !run_program({"sync"})) return -1;
      return seconds_since(unzip_start);
    };
    double seconds = 0;
    if (with_unzip) {
      seconds = unzip_seconds();
      if (seconds < 0) {
        state.SkipWithError("unzip, sync or dd failed (is unzip installed?)");
        return;
      }
    } else {
      const auto start = Clock::now();
      client::FileHandle file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
      auto output_folder = client::HeldFolder::open(out.parent_path());
      if (!output_folder) {
        state.SkipWithError(output_folder.error().message().c_str());
        return;
      }
      auto done = client::extract_folder_zip(std::move(file), archive_size, *output_folder, out,
                                             client::open_extract_limits, client::ArchiveAfter::kept);
      if (!done) {
        state.SkipWithError(done.error().message().c_str());
        return;
      }
      seconds = seconds_since(start);
    }
    report_folder_run(state, shape, seconds);
    if (!with_unzip) {
      state.PauseTiming();
      report_peer(state, seconds, unzip_seconds());
      state.ResumeTiming();
    }
  }
  fs::remove_all(out, ignored);
  fs::remove(other, ignored);
  fs::remove(archive, ignored);
}

// A whole folder send through the client (packing, sealing, the protected
// file flushed) beside `zip -r -6 -q` of the same tree.
void BM_FolderSeal(benchmark::State& state) {
  World& w = world();
  const bool with_zip = state.range(0) == 1;
  const TreeShape shape = tree(static_cast<Tree>(state.range(1)));
  for (auto _ : state) {
    const fs::path out = w.dir / (with_zip ? "zip-r.zip" : "sent.tuq");
    std::error_code ignored;
    fs::remove(out, ignored);
    ::sync();
    // `zip -r -6 -q` of the tree into `into`, from a synced disk; its time,
    // or a negative number.
    auto zip_seconds = [&](const fs::path& into) -> double {
      fs::remove(into, ignored);
      ::sync();
      const auto start = Clock::now();
      if (!run_program(
              {"sh", "-c", "cd \"$1\" && exec zip -r -6 -q \"$2\" .", "zip", shape.path.string(), into.string()}))
        return -1;
      return seconds_since(start);
    };
    double seconds = 0;
    if (with_zip) {
      seconds = zip_seconds(out);
      if (seconds < 0) {
        state.SkipWithError("zip failed (is zip installed?)");
        return;
      }
    } else {
      auto sealed = client_seal(state, shape.path, out);
      if (!sealed) return;
      seconds = *sealed;
    }
    fs::remove(out, ignored);
    report_folder_run(state, shape, seconds);
    if (!with_zip) {
      state.PauseTiming();
      const fs::path peer_out = w.dir / "zip-r.zip";
      report_peer(state, seconds, zip_seconds(peer_out));
      fs::remove(peer_out, ignored);
      state.ResumeTiming();
    }
  }
}

// A whole folder open through the client (release, decryption, durable
// unpacking) beside `unzip -q` of the tree's archive followed by one `sync`;
// "busy" as for unpacking.
void BM_FolderOpen(benchmark::State& state) {
  World& w = world();
  const bool with_unzip = state.range(0) == 1;
  const bool busy = state.range(1) == 1;
  const TreeShape shape = tree(static_cast<Tree>(state.range(2)));
  const fs::path sealed_path = w.dir / "sent.tuq";
  const fs::path into = w.dir / "opened";
  const fs::path other = w.dir / "other-program.bin";
  auto archive = client::zip_folder_into(shape.path, w.dir);
  if (!archive) {
    state.SkipWithError(archive.error().message().c_str());
    return;
  }
  if (!with_unzip && !client_seal(state, shape.path, sealed_path)) return;
  std::error_code ignored;
  // A fresh folder to open into, on a synced disk (with another program's
  // writes waiting when busy); false when dd failed.
  auto prepare = [&] {
    fs::remove_all(into, ignored);
    fs::remove(other, ignored);
    // unzip makes only the last folder of its -d path.
    fs::create_directories(into);
    ::sync();
    return !busy || leave_unwritten(other, std::uint64_t{1} << 30);
  };
  // `unzip -q` of the tree's archive and one `sync`; its time, or a negative number.
  auto unzip_seconds = [&]() -> double {
    if (!prepare()) return -1;
    const auto start = Clock::now();
    if (!run_program({"unzip", "-q", archive->path().string(), "-d", (into / "tree").string()}) ||
        !run_program({"sync"}))
      return -1;
    return seconds_since(start);
  };
  for (auto _ : state) {
    double seconds = 0;
    if (with_unzip) {
      seconds = unzip_seconds();
      if (seconds < 0) {
        state.SkipWithError("unzip, sync or dd failed (is unzip installed?)");
        return;
      }
    } else {
      if (!prepare()) {
        state.SkipWithError("dd failed");
        return;
      }
      auto opened = client_open(state, sealed_path, into);
      if (!opened) return;
      seconds = *opened;
    }
    report_folder_run(state, shape, seconds);
    if (!with_unzip) {
      state.PauseTiming();
      report_peer(state, seconds, unzip_seconds());
      state.ResumeTiming();
    }
  }
  fs::remove_all(into, ignored);
  fs::remove(other, ignored);
  fs::remove(sealed_path, ignored);
}

// A line of /proc/self/status ("VmHWM", "VmRSS") in MiB; a negative number when it cannot be read.
double status_mib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
  return -1;
}

constexpr std::string_view open_memory_child_flag = "--folder-open-memory-child";
constexpr int memory_rounds = 3;

// The child of BM_FolderOpenMemory: three opens of `sealed_path` into
// `into`, one after another, each open's figures written to `figures` as
// "name value" lines. Arguments: sealed file, folder, figures file, the
// service's URL, registry key and registry public key.
int run_open_memory_child(int argc, char** argv) {
  if (argc != 8) return 2;
  const fs::path sealed_path = argv[2];
  const fs::path into = argv[3];
  std::ofstream figures(argv[4]);
  auto receiving = client::new_client({into.parent_path() / "config.toml", into.parent_path() / "session.json"},
                                      bench_config({argv[5], argv[6], argv[7]}, "acme"));
  if (!receiving) {
    figures << "error " << receiving.error().message() << "\n";
    return 1;
  }
  figures << "start_MiB " << status_mib("VmRSS") << "\n";
  for (int round = 1; round <= memory_rounds; ++round) {
    const std::string suffix = "_" + std::to_string(round);
    std::error_code ignored;
    fs::remove_all(into, ignored);
    fs::create_directories(into);
    // The peak is set back to the resident size: what follows is this open's own.
    if (!(std::ofstream("/proc/self/clear_refs") << "5")) {
      figures << "error the peak resident size cannot be set back (/proc/self/clear_refs)\n";
      return 1;
    }
    auto seconds = timed_open(*receiving, sealed_path, into);
    if (!seconds) {
      figures << "error " << seconds.error() << "\n";
      return 1;
    }
    const struct mallinfo2 heap = ::mallinfo2();
    figures << "seconds" << suffix << " " << *seconds << "\n"
            << "peak_MiB" << suffix << " " << status_mib("VmHWM") << "\n"
            << "after_MiB" << suffix << " " << status_mib("VmRSS") << "\n"
            << "heap_used_MiB" << suffix << " " << static_cast<double>(heap.uordblks + heap.hblkhd) / 1048576.0 << "\n"
            << "heap_free_MiB" << suffix << " " << static_cast<double>(heap.fordblks) / 1048576.0 << "\n";
  }
  std::error_code ignored;
  fs::remove_all(into, ignored);
  return 0;
}

// Three opens of the 100,000-entry folder, one after another, in a new
// process of this program that does nothing else: the sealing before them,
// and whatever the benchmark ran before, left memory in this process that an
// open's peak would be measured on top of. For each open: its own peak
// resident size (the process's peak, set back to its resident size just
// before the open), the resident size after it, which stays level when an
// open gives back what it used, and the heap's bytes in use and free (kept by
// the allocator) after it; start_MiB is the child's resident size before the
// first.
void BM_FolderOpenMemory(benchmark::State& state) {
  World& w = world();
  const TreeShape shape = tree(Tree::many);
  const fs::path sealed_path = w.dir / "sent-many.tuq";
  const fs::path into = w.dir / "opened";
  const fs::path figures_path = w.dir / "open-memory.txt";
  if (!client_seal(state, shape.path, sealed_path)) return;
  const ServiceAddress address = w.address();
  for (auto _ : state) {
    if (!run_program({"/proc/self/exe", std::string(open_memory_child_flag), sealed_path.string(), into.string(),
                      figures_path.string(), address.url, address.registry_key, address.registry_public})) {
      std::ifstream figures(figures_path);
      std::string line;
      while (std::getline(figures, line))
        if (line.starts_with("error ")) state.SkipWithError(line.substr(6).c_str());
      if (!state.error_occurred()) state.SkipWithError("the opening process failed");
      return;
    }
    std::ifstream figures(figures_path);
    std::string name;
    double value = 0;
    double seconds = 0;
    while (figures >> name >> value) {
      if (name.starts_with("seconds_")) {
        seconds += value;
      } else {
        state.counters[name] = value;
      }
    }
    state.SetIterationTime(seconds / memory_rounds);
    state.counters["files_per_s"] = static_cast<double>(shape.files) * memory_rounds / seconds;
  }
  std::error_code ignored;
  fs::remove_all(into, ignored);
  fs::remove(sealed_path, ignored);
  fs::remove(figures_path, ignored);
}

constexpr std::string_view rounds_memory_child_flag = "--folder-rounds-memory-child";

// The number of rounds of BM_FolderRoundsMemory: TUQ_BENCH_ROUNDS, 3 unless set.
int rounds_count() { return static_cast<int>(env_number("TUQ_BENCH_ROUNDS", memory_rounds)); }

// `rounds` rounds of `round` (a seal and an open, giving its seconds or why it
// failed), one after another in this process: for each round its own peak
// resident size (set back to the resident size before it), the resident size
// after it and the heap's bytes in use and free after it, given to `figure`.
// The rounds' seconds, or why one failed.
template <typename Round, typename Figure>
std::expected<double, std::string> measure_rounds(int rounds, Round round, Figure figure) {
  double seconds = 0;
  figure("start_MiB", status_mib("VmRSS"));
  for (int number = 1; number <= rounds; ++number) {
    const std::string suffix = "_" + std::to_string(number);
    if (!(std::ofstream("/proc/self/clear_refs") << "5"))
      return std::unexpected("the peak resident size cannot be set back (/proc/self/clear_refs)");
    auto taken = round();
    if (!taken) return std::unexpected(taken.error());
    seconds += *taken;
    const struct mallinfo2 heap = ::mallinfo2();
    figure("peak_MiB" + suffix, status_mib("VmHWM"));
    figure("after_MiB" + suffix, status_mib("VmRSS"));
    figure("heap_used_MiB" + suffix, static_cast<double>(heap.uordblks + heap.hblkhd) / 1048576.0);
    figure("heap_free_MiB" + suffix, static_cast<double>(heap.fordblks) / 1048576.0);
  }
  return seconds;
}

// The child of BM_FolderRoundsMemory: what the desktop program is, a process
// that seals and opens and serves nothing. Its rounds' figures are written to
// `figures` as "name value" lines, and "seconds" for all of them. Arguments:
// the tree, the sealed file, the folder to open into (beside the session
// file), the figures file, the number of rounds, the service's URL, registry
// key and registry public key.
int run_rounds_memory_child(int argc, char** argv) {
  if (argc != 10) return 2;
  threads::share_malloc_arenas();
  const fs::path input = argv[2];
  const fs::path sealed_path = argv[3];
  const fs::path into = argv[4];
  std::ofstream figures(argv[5]);
  const int rounds = std::atoi(argv[6]);
  const ServiceAddress address{argv[7], argv[8], argv[9]};
  const client::ConfigPaths files{into.parent_path() / "config.toml", into.parent_path() / "session.json"};
  // The sender's key is made from its id, as the service's record of it was.
  auto keys = std::make_shared<MemoryKeyStore>();
  const test::TestOrg sender = test::test_org("sender-co");
  auto stored = client::store_signing_key_in_keychain(*keys, "sender-co", *sender.signing_key);
  auto sending = client::new_client(files, bench_config(address, "sender-co"));
  auto receiving = client::new_client(files, bench_config(address, "acme"));
  if (!stored || !sending || !receiving) {
    figures << "error the child's clients or key could not be made\n";
    return 1;
  }
  sending->keystore = keys;
  const client::KeyRef signing = client::KeyRef::Keychain{stored->organisation, stored->key_id};
  auto seconds = measure_rounds(
      rounds,
      [&]() -> std::expected<double, std::string> {
        std::error_code ignored;
        fs::remove_all(into, ignored);
        fs::create_directories(into);
        fs::remove(sealed_path, ignored);
        client::SealRequest request{.input = input, .recipient = "acme", .policy = "default", .signing_key = signing};
        request.output = sealed_path;
        const auto start = Clock::now();
        auto sealed = client::seal_file(*sending, request);
        const double sealing = seconds_since(start);
        if (!sealed) return std::unexpected(sealed.error().message());
        auto opened = timed_open(*receiving, sealed_path, into);
        if (!opened) return std::unexpected(opened.error());
        return sealing + *opened;
      },
      [&](const std::string& name, double value) { figures << name << " " << value << "\n"; });
  std::error_code ignored;
  fs::remove_all(into, ignored);
  fs::remove(sealed_path, ignored);
  if (!seconds) {
    figures << "error " << seconds.error() << "\n";
    return 1;
  }
  figures << "seconds " << *seconds << "\n";
  return 0;
}

// Rounds of a seal and an open of one tree, one after another in one
// process, as a desktop program that runs for days sends and opens folders
// (TUQ_BENCH_ROUNDS of them, 3 unless set): for each round, its own peak
// resident size (set back to the resident size before it), the resident size
// after it and the heap's bytes in use and free after it. What an open gives
// back should leave the next round where the first began: a round whose peak
// or free heap grows on the one before is memory that stays with the process.
// apart:1 runs the rounds in a new process of this program that seals and
// opens and nothing else, as the desktop program does; apart:0 in this one,
// where the loopback service's threads and the records it keeps of each
// round count as well.
void BM_FolderRoundsMemory(benchmark::State& state) {
  World& w = world();
  const bool apart = state.range(0) == 1;
  const TreeShape shape = tree(static_cast<Tree>(state.range(1)));
  const fs::path sealed_path = w.dir / "sent-rounds.tuq";
  const fs::path into = w.dir / "opened-rounds";
  const fs::path figures_path = w.dir / "rounds-memory.txt";
  const int rounds = rounds_count();
  const client::ServiceClient receiving = w.client("acme");
  for (auto _ : state) {
    double seconds = 0;
    if (apart) {
      w.service.sign_records();
      const ServiceAddress address = w.address();
      const bool ran = run_program({"/proc/self/exe", std::string(rounds_memory_child_flag), shape.path.string(),
                                    sealed_path.string(), into.string(), figures_path.string(), std::to_string(rounds),
                                    address.url, address.registry_key, address.registry_public});
      std::ifstream figures(figures_path);
      std::string name;
      while (figures >> name) {
        if (name == "error") {
          std::string why;
          std::getline(figures, why);
          state.SkipWithError(why.c_str());
          return;
        }
        double value = 0;
        figures >> value;
        if (name == "seconds") {
          seconds = value;
        } else {
          state.counters[name] = value;
        }
      }
      if (!ran) {
        state.SkipWithError("the rounds' process failed");
        return;
      }
    } else {
      auto measured = measure_rounds(
          rounds,
          [&]() -> std::expected<double, std::string> {
            std::error_code ignored;
            fs::remove_all(into, ignored);
            fs::create_directories(into);
            fs::remove(sealed_path, ignored);
            auto sealed = client_seal(state, shape.path, sealed_path);
            if (!sealed) return std::unexpected("the seal failed");
            auto opened = timed_open(receiving, sealed_path, into);
            if (!opened) return std::unexpected(opened.error());
            return *sealed + *opened;
          },
          [&](const std::string& name, double value) { state.counters[name] = value; });
      if (!measured) {
        if (!state.error_occurred()) state.SkipWithError(measured.error().c_str());
        return;
      }
      seconds = *measured;
    }
    state.SetIterationTime(seconds / rounds);
    state.counters["files_per_s"] = static_cast<double>(shape.files) * rounds / seconds;
    // What stays from round to round, against the goal of flat rounds: the
    // growth of each round's peak and of the resident size after it, from
    // the first round to the last, per round, and the highest peak.
    if (rounds > 1) {
      const std::string last = "_" + std::to_string(rounds);
      state.counters["peak_growth_MiB_per_round"] =
          (state.counters["peak_MiB" + last] - state.counters["peak_MiB_1"]) / (rounds - 1);
      state.counters["after_growth_MiB_per_round"] =
          (state.counters["after_MiB" + last] - state.counters["after_MiB_1"]) / (rounds - 1);
    }
    double highest = 0;
    for (int number = 1; number <= rounds; ++number)
      highest = std::max<double>(highest, state.counters["peak_MiB_" + std::to_string(number)]);
    state.counters["peak_max_MiB"] = highest;
  }
  std::error_code ignored;
  fs::remove_all(into, ignored);
  fs::remove(sealed_path, ignored);
  fs::remove(figures_path, ignored);
}

}  // namespace

// Ours and the peer in turn, twice, for each tree; unpacking also while another program's writes wait.
void folder_pairs(benchmark::internal::Benchmark* bench, bool with_busy) {
  for (int tree = 0; tree < 4; ++tree)
    for (int busy = 0; busy < (with_busy ? 2 : 1); ++busy)
      for (int round = 0; round < 4; ++round) {
        if (with_busy) {
          bench->Args({round % 2, busy, tree});
        } else {
          bench->Args({round % 2, tree});
        }
      }
}
BENCHMARK(BM_FolderUnpacking)->ArgNames({"unzip", "busy", "tree"})->Apply([](auto* b) {
  folder_pairs(b, true);
}) -> UseManualTime() -> Iterations(1) -> Unit(benchmark::kMillisecond);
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
BENCHMARK(BM_FolderSeal)->ArgNames({"zip", "tree"})->Apply([](auto* b) {
  folder_pairs(b, false);
}) -> UseManualTime() -> Iterations(1) -> Unit(benchmark::kMillisecond);
BENCHMARK(BM_FolderOpen)->ArgNames({"unzip", "busy", "tree"})->Apply([](auto* b) {
  folder_pairs(b, true);
}) -> UseManualTime() -> Iterations(1) -> Unit(benchmark::kMillisecond);
BENCHMARK(BM_FolderOpenMemory)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
// tree:1 is the 100,000 entries, in a process of their own and in this one; tree:0 the small files, a quick look.
BENCHMARK(BM_FolderRoundsMemory)
    ->ArgNames({"apart", "tree"})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({1, 0})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FolderPacking)->ArgNames({"zip", "tree"})->Apply([](auto* b) {
  folder_pairs(b, false);
}) -> UseManualTime() -> Iterations(1) -> Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (argc > 1 && argv[1] == open_memory_child_flag) return run_open_memory_child(argc, argv);
  if (argc > 1 && argv[1] == rounds_memory_child_flag) return run_rounds_memory_child(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
