// The program end to end in real windows under a virtual display, against
// tuq-dev-service as service, key agent and sign-in provider. WebKitWebDriver
// drives each program instance the way a person would: the company flow in
// one instance, the administration of a computer whose own service stops
// answering in another, a file handed to a program not yet set up in another, an
// update installed from a loopback update endpoint in a third, then
// the personal flow between two people's computers and a third where one of
// them restores a backup (company_flow.cpp, personal_flow.cpp). Each instance is this program again, started with
// --instance (instance.hpp). Each screen is saved in the light and the dark
// scheme into the artifact folder. A listener on the accessibility bus hears
// what a screen reader is told at the steps that show an outcome
// (screen_reader.hpp), unless the accessibility bridge is off (NO_AT_BRIDGE,
// as in the sanitizer build).
//
// With TUQ_E2E_SOAK_SECONDS set (scripts/soak), the flows are walked round
// after round, each with a fresh service and fresh computers, until that many
// seconds have passed; a round that fails is told and the next one begins,
// and the core dumps its processes left are kept in ARTIFACT-FOLDER/crashes.
// With TUQ_E2E_NATIVE_DIALOGS set, the instances show the program's own
// native file dialogs and answer them through the X server's test pointer.
//
//   tuq-shell-e2e-test ARTIFACT-FOLDER DEV-SERVICE WEBDRIVER SECONDS
//   tuq-shell-e2e-test --instance CONFIG [--updates ENDPOINT FINGERPRINT KEY PREFIX]
//   tuq-shell-e2e-test --hand-over APPLICATION-ID CONFIG FILE
//   tuq-shell-e2e-test --screen-reader
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "flows.hpp"
#include "instance.hpp"
#include "page.hpp"
#include "processes.hpp"
#include "screen_reader.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tuq::e2e;
namespace fs = std::filesystem;

// The dev service's "name=value" lines up to "ready".
Result<std::map<std::string, std::string>> read_settings(ChildLines& lines) {
  auto ready = lines.wait_for_line([](const std::string& line) { return line == "ready"; }, 0, 60s,
                                   "tuq-dev-service to say ready");
  if (!ready) return std::unexpected(ready.error());
  std::map<std::string, std::string> settings;
  for (std::size_t i = 0; i < ready->first; ++i) {
    auto line = lines.wait_for_line([](const std::string&) { return true; }, i, 1s, "a setting");
    if (!line) return std::unexpected(line.error());
    if (const auto eq = line->second.find('='); eq != std::string::npos) {
      settings[line->second.substr(0, eq)] = line->second.substr(eq + 1);
    }
  }
  return settings;
}

// A run that hangs past its time says so, rather than being killed silently.
void watch_the_clock(int seconds) {
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::fprintf(stderr, "FAIL the flows did not finish within %d seconds\nend-to-end test FAILED\n", seconds);
    std::fflush(nullptr);
    std::_Exit(1);  // the children end with this process
  }).detach();
}

// The flows against a fresh tuq-dev-service, with the computers' folders in
// `folder`; what failed goes into `report`.
void walk_the_flows(const fs::path& folder, char** argv, ScreenReader* reader, Report& report) {
  fs::create_directories(folder / "service");
  auto service =
      spawn({argv[2], "--config", (folder / "service" / "config.toml").string()}, SpawnOptions{.pipe_out = true});
  if (!service) {
    report.failures.push_back(service.error());
    return;
  }
  ChildLines service_output(service->out);
  auto settings = read_settings(service_output);
  if (!settings) {
    report.failures.push_back(settings.error());
  } else {
    std::fprintf(stderr, "ok   tuq-dev-service at %s\n", settings->at("service_url").c_str());
    const fs::path self = fs::canonical("/proc/self/exe");
    const auto start = [&](const std::string& name, bool personal, const std::vector<std::string>& arguments,
                           bool native_dialogs) -> Result<std::unique_ptr<Instance>> {
      const fs::path computer = folder / name;
      InstanceSetup setup{name, self, argv[3], computer / "program" / "config.toml", computer / "home"};
      setup.arguments = arguments;
      setup.native_dialogs = native_dialogs;
      if (personal) {
        // As the README starts a personal account's program: no
        // configuration, the service named in the environment.
        setup.environment = {{"TUQ_DEV", "1"},
                             {"TUQ_SERVICE_URL", settings->at("service_url")},
                             {"TUQ_REGISTRY_FINGERPRINT", settings->at("registry_fingerprint")}};
      }
      auto started = Instance::start(setup);
      if (started && reader != nullptr) {
        if (auto watched = reader->watch((*started)->pid()); !watched) return std::unexpected(watched.error());
      }
      return started;
    };
    Stack stack{*settings, service_output, report, start, folder, reader, argv[2]};
    if (report.failures.empty()) company_flow(stack);
    if (report.failures.empty()) unanswered_admin_flow(stack);
    if (report.failures.empty()) handoff_flow(stack);
    if (report.failures.empty()) update_flow(stack);
    // A soak round walks the personal flow even after the company flow failed.
    if (report.failures.empty() || g_getenv("TUQ_E2E_SOAK_SECONDS") != nullptr) {
      std::vector<std::string> before = std::move(report.failures);
      report.failures.clear();
      personal_flow(stack);
      report.failures.insert(report.failures.begin(), before.begin(), before.end());
    }
  }
  stop(*service);
}

// The soak run's: the core dumps the round's processes left in their
// folders (each program instance runs in its home), moved into `crashes`.
std::vector<fs::path> keep_core_dumps(const fs::path& folder, const fs::path& crashes, int round) {
  std::vector<fs::path> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const std::string name = it->path().filename();
    if (it->is_regular_file() && (name == "core" || name.starts_with("core."))) found.push_back(it->path());
  }
  std::vector<fs::path> kept;
  for (const fs::path& core : found) {
    fs::create_directories(crashes);
    std::string where = fs::relative(core, folder).string();
    std::ranges::replace(where, '/', '-');
    const fs::path to = crashes / ("round-" + std::to_string(round) + "-" + where);
    std::error_code moved;
    fs::rename(core, to, moved);
    if (moved) fs::copy_file(core, to, moved);
    kept.push_back(to);
  }
  return kept;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--instance")
    return run_instance(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  if (argc == 5 && std::string_view(argv[1]) == "--hand-over") return run_later_start(argv[2], argv[3], argv[4]);
  if (argc == 2 && std::string_view(argv[1]) == "--screen-reader") return run_screen_reader();
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: tuq-shell-e2e-test ARTIFACT-FOLDER DEV-SERVICE WEBDRIVER SECONDS\n"
                 "       tuq-shell-e2e-test --instance CONFIG\n"
                 "With TUQ_E2E_SOAK_SECONDS=N, the flows are walked over and over, each round with fresh\n"
                 "computers and service, until N seconds have passed (the soak run, scripts/soak).\n");
    return 2;
  }
  watch_the_clock(std::atoi(argv[4]));
  const char* soak_setting = g_getenv("TUQ_E2E_SOAK_SECONDS");
  const int soak_seconds = soak_setting != nullptr ? std::atoi(soak_setting) : 0;
  gchar* made = g_dir_make_tmp("tuq-e2e-XXXXXX", nullptr);
  const fs::path folder = made;
  g_free(made);
  const fs::path artifacts = argv[1];

  std::unique_ptr<ScreenReader> reader;
  std::vector<std::string> failures;
  if (g_getenv("NO_AT_BRIDGE") != nullptr) {
    std::fprintf(stderr, "     the accessibility bridge is off (NO_AT_BRIDGE): nothing is heard as a screen reader\n");
  } else if (auto listening = ScreenReader::start(fs::canonical("/proc/self/exe")); listening) {
    reader = std::move(*listening);
  } else {
    failures.push_back(listening.error());
  }

  int status = 1;
  if (soak_seconds <= 0) {
    Report report{artifacts, {}, {}};
    if (failures.empty()) walk_the_flows(folder, argv, reader.get(), report);
    failures.insert(failures.end(), report.failures.begin(), report.failures.end());
    for (const auto& shot : report.shots) std::fprintf(stderr, "     saved %s\n", shot.c_str());
  } else {
    // Round after round until the time is up; a failed round is told, its
    // pictures and core dumps kept, and the next one begins.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(soak_seconds);
    int rounds = 0;
    int failed_rounds = 0;
    std::size_t crashes = 0;
    while (failures.empty() && std::chrono::steady_clock::now() < until) {
      ++rounds;
      const fs::path round_folder = folder / ("round-" + std::to_string(rounds));
      Report report{artifacts / "rounds" / std::to_string(rounds), {}, {}};
      walk_the_flows(round_folder, argv, reader.get(), report);
      for (const fs::path& core : keep_core_dumps(round_folder, artifacts / "crashes", rounds)) {
        ++crashes;
        std::fprintf(stderr, "CRASH round %d left the core dump %s\n", rounds, core.c_str());
      }
      for (const auto& failure : report.failures) std::fprintf(stderr, "FAIL round %d: %s\n", rounds, failure.c_str());
      std::error_code ignored;
      if (report.failures.empty()) {
        fs::remove_all(report.artifacts, ignored);  // its pictures matter only when it failed
      } else {
        ++failed_rounds;
      }
      fs::remove_all(round_folder, ignored);
      std::fprintf(stderr, "soak round %d %s\n", rounds, report.failures.empty() ? "walked every flow" : "FAILED");
      std::fflush(nullptr);
    }
    std::fprintf(stderr, "soak: %d rounds, %d failed, %zu core dumps\n", rounds, failed_rounds, crashes);
    if (failed_rounds != 0 || crashes != 0) failures.push_back("the soak saw failed rounds or crashes");
  }
  for (const auto& failure : failures) std::fprintf(stderr, "FAIL %s\n", failure.c_str());
  status = failures.empty() ? 0 : 1;
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  std::fprintf(stderr, "%s\n", status == 0 ? "end-to-end test passed" : "end-to-end test FAILED");
  return status;
}
