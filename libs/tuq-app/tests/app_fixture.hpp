#pragma once

// An application object over a configuration folder of its own: company or
// personal configurations pinned to the test service's registry key, an
// in-memory keychain, a presence prompt that answers as told, and an
// environment whose home folder is inside the test folder.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "client/fake_clock.hpp"
#include "client/fake_presence_prompt.hpp"
#include "client/memory_credential_store.hpp"
#include "client/test_service_configs.hpp"
#include "protocol/test_service.hpp"
#include "temp_folder.hpp"
#include "tuq/app/app.hpp"
#include "tuq/client/setup/config_file.hpp"
#include "tuq/json/codec.hpp"

namespace tuq::app::testing {

using test::company_config;
using test::personal_config;

struct AppFixture {
  TempFolder folder;
  std::filesystem::path config_path = folder / "conf" / "config.toml";
  client::testing::MemoryKeychain keychain;
  std::shared_ptr<client::testing::FakePresencePrompt> prompt = std::make_shared<client::testing::FakePresencePrompt>();
  client::testing::FakeClock clock;
  client::Environment env = [home = (folder / "home").string()](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return home;
    return std::nullopt;
  };

  void write_config(const client::ClientConfig& config) const {
    auto saved = client::save_config(config, config_path);
    ASSERT_TRUE(saved) << saved.error().message();
  }

  // Both start-up steps.
  std::unique_ptr<App> start() {
    auto loaded = load_app_files(config_path, keychain.keychain, env);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().message);
    if (!loaded) return nullptr;
    return new_app(std::move(*loaded), prompt, clock);
  }
};

// The client the application loaded, as the command frame hands it to a
// command; the test fails where none is loaded.
inline SharedClient loaded_client(const App& app) {
  auto loaded = app_client(app);
  EXPECT_TRUE(loaded) << "no client is loaded";
  return loaded ? std::move(*loaded) : SharedClient{};
}

}  // namespace tuq::app::testing
