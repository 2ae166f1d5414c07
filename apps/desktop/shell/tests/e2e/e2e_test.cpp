// The program end to end in real windows under a virtual display, against
// tuq-dev-service as service, key agent and sign-in provider. WebKitWebDriver
// drives each program instance the way a person would: the company flow in
// one instance, a file handed to a program not yet set up in another, then
// the personal flow between two people's computers and a third where one of
// them restores a backup (company_flow.cpp, personal_flow.cpp). Each instance is this program again, started with
// --instance (instance.hpp). Each screen is saved in the light and the dark
// scheme into the artifact folder. A listener on the accessibility bus hears
// what a screen reader is told at the steps that show an outcome
// (screen_reader.hpp), unless the accessibility bridge is off (NO_AT_BRIDGE,
// as in the sanitizer build).
//
//   tuq-shell-e2e-test ARTIFACT-FOLDER DEV-SERVICE WEBDRIVER SECONDS
//   tuq-shell-e2e-test --instance CONFIG
//   tuq-shell-e2e-test --screen-reader
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--instance") return run_instance(argv[2]);
  if (argc == 2 && std::string_view(argv[1]) == "--screen-reader") return run_screen_reader();
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: tuq-shell-e2e-test ARTIFACT-FOLDER DEV-SERVICE WEBDRIVER SECONDS\n"
                 "       tuq-shell-e2e-test --instance CONFIG\n");
    return 2;
  }
  watch_the_clock(std::atoi(argv[4]));
  gchar* made = g_dir_make_tmp("tuq-e2e-XXXXXX", nullptr);
  const fs::path folder = made;
  g_free(made);
  fs::create_directories(folder / "service");

  int status = 1;
  {
    auto service =
        spawn({argv[2], "--config", (folder / "service" / "config.toml").string()}, SpawnOptions{.pipe_out = true});
    if (!service) {
      std::fprintf(stderr, "FAIL %s\n", service.error().c_str());
      return 1;
    }
    ChildLines service_output(service->out);
    auto settings = read_settings(service_output);
    Report report{argv[1], {}, {}};
    if (!settings) {
      report.failures.push_back(settings.error());
    } else {
      std::fprintf(stderr, "ok   tuq-dev-service at %s\n", settings->at("service_url").c_str());
      const fs::path self = fs::canonical("/proc/self/exe");
      std::unique_ptr<ScreenReader> reader;
      if (g_getenv("NO_AT_BRIDGE") != nullptr) {
        std::fprintf(stderr,
                     "     the accessibility bridge is off (NO_AT_BRIDGE): nothing is heard as a screen reader\n");
      } else if (auto listening = ScreenReader::start(self); listening) {
        reader = std::move(*listening);
      } else {
        report.failures.push_back(listening.error());
      }
      const auto start = [&](const std::string& name, bool personal) -> Result<std::unique_ptr<Instance>> {
        const fs::path computer = folder / name;
        InstanceSetup setup{name, self, argv[3], computer / "program" / "config.toml", computer / "home"};
        if (personal) {
          // As the README starts a personal account's program: no
          // configuration, the service named in the environment.
          setup.environment = {{"TUQ_DEV", "1"},
                               {"TUQ_SERVICE_URL", settings->at("service_url")},
                               {"TUQ_REGISTRY_FINGERPRINT", settings->at("registry_fingerprint")}};
        }
        auto started = Instance::start(setup);
        if (started && reader) {
          if (auto watched = reader->watch((*started)->pid()); !watched) return std::unexpected(watched.error());
        }
        return started;
      };
      Stack stack{*settings, service_output, report, start, reader.get()};
      if (report.failures.empty()) company_flow(stack);
      if (report.failures.empty()) handoff_flow(stack);
      if (report.failures.empty()) personal_flow(stack);
    }
    for (const auto& shot : report.shots) std::fprintf(stderr, "     saved %s\n", shot.c_str());
    for (const auto& failure : report.failures) std::fprintf(stderr, "FAIL %s\n", failure.c_str());
    status = report.failures.empty() ? 0 : 1;
    stop(*service);
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  std::fprintf(stderr, "%s\n", status == 0 ? "end-to-end test passed" : "end-to-end test FAILED");
  return status;
}
