/*
 * Takes a pending update offer through to an installed tree and keeps the outcome for later
 * questions. install_offer asks the endpoint again, compares its answer with the held offer, then
 * downloads, checks the digest and installs, stopping at the first step that fails. UpdateInstall
 * wraps this with two locks: turn_ covers a whole install, while mutex_ is held briefly around the
 * lazily made services, the result and the last failure. The quit-outcome functions hand one text
 * from a quitting process to the next start through a file.
 */
#include "tuq/shell/updater/install_update.hpp"

#include <cstdio>
#include <string>
#include <system_error>

#include "tuq/client/client_error.hpp"
#include "tuq/json/text.hpp"

namespace tuq::shell::updater {

namespace {

std::unexpected<app::UiError> failed(std::string_view text) {
  return std::unexpected(app::make_other_error(std::string(update_failed_prefix) + std::string(text)));
}

// A package, signature or answer that is not trusted is a refusal, as the
// download that doesn't match the signed release is; any other error is a
// step that could not be done.
std::unexpected<app::UiError> failed(const UpdaterError& error) {
  // Tested before `refused`, so an error with both flags set is told as coming from something
  // other than the service.
  if (error.not_the_server)
    return std::unexpected(
        app::to_ui_error(client::ClientError(client::ClientError::NotTheService{.message = error.text})));
  auto ui = failed(error.text);
  if (error.refused) {
    ui.error().kind = "rejected";
    ui.error().exit_code = 1;
    // The reason is the bare text; the message keeps the prefix that failed() put before it.
    ui.error().reason = error.text;
  }
  return ui;
}

}  // namespace

app::AppResult<InstalledUpdate> install_offer(app::PendingOffer& pending,
                                              const std::optional<app::UpdateSource>& source,
                                              const UpdaterServices& services) {
  // The lambda returns by value, so the long steps below work on a copy of the offer.
  const auto offer = pending.with([](const std::optional<app::UpdateOffer>& held) { return held; });
  if (!offer) return failed("check for updates first");
  if (!source) return failed(app::no_update_source_text);

  auto endpoint = parsed_url_text(app::updater_endpoint_url(*source));
  if (!endpoint) return failed(endpoint.error().text);
  auto updater = services.make(*endpoint);
  if (!updater) return failed(updater.error());

  auto described = (*updater)->check();
  if (!described) return failed(described.error());
  if (!*described) return failed("the update is no longer offered");
  const UpdateDescription& update = **described;
  // Version and URL must match exactly, so the offer's URL has to be in the parser's text form
  // too. Signatures may differ in surrounding white space: "abc\n" equals "abc".
  const bool same = update.version == offer->version && update.download_url == offer->package.url &&
                    json::trim_white_space(update.signature) == json::trim_white_space(offer->package.signature);
  if (!same)
    return failed(UpdaterError{.text = "the update server's offer doesn't match the signed release", .refused = true});

  auto package = (*updater)->download(update, offer->package.size);
  if (!package) return failed(package.error());
  // This error goes back as it is, without passing through failed().
  if (auto matches = app::check_download_digest(*package, offer->package); !matches)
    return std::unexpected(std::move(matches.error()));

  auto done = (*updater)->install(update, *package);
  if (!done) return failed(done.error());
  return InstalledUpdate{.version = update.version, .left_behind = std::move(done->left_behind)};
}

UpdateInstall::UpdateInstall(std::function<UpdaterServices()> make_services)
    : make_services_(std::move(make_services)) {}

std::optional<std::string> UpdateInstall::installed_version() const {
  std::lock_guard guard(mutex_);
  if (!installed_) return std::nullopt;
  return installed_->version;
}

std::optional<InstalledUpdate> UpdateInstall::installed() const {
  std::lock_guard guard(mutex_);
  return installed_;
}

std::optional<std::string> UpdateInstall::install_blocked() { return services().blocked; }

std::optional<std::string> UpdateInstall::left_behind() {
  // Once an install went through, its own answer counts, even when that is empty.
  if (auto done = installed()) return done->left_behind;
  return services().left_behind;
}

const UpdaterServices& UpdateInstall::services() {
  std::lock_guard guard(mutex_);
  // Made on first use with mutex_ held, so make_services_ must not call back into methods that
  // take it.
  if (!services_) services_ = make_services_();
  return *services_;
}

app::AppResult<InstalledUpdate> UpdateInstall::install(app::PendingOffer& pending,
                                                       const std::optional<app::UpdateSource>& source) {
  std::lock_guard turn(turn_);
  // A caller that waited for turn_ behind a successful install gets that result here and downloads
  // nothing.
  if (auto done = installed()) return *done;
  auto update = install_offer(pending, source, services());
  // Taken only now, so that installed() and last_failure() can answer while the download runs.
  std::lock_guard guard(mutex_);
  if (!update) {
    last_failure_ = update.error().message;
    return update;
  }
  last_failure_.reset();
  installed_ = *update;
  return update;
}

std::optional<std::string> UpdateInstall::last_failure() const {
  std::lock_guard guard(mutex_);
  return last_failure_;
}

std::string quit_outcome_text(std::string_view version, std::string_view failure) {
  // last_failure_ holds the message with its prefix, which would read oddly inside the brackets.
  if (failure.starts_with(update_failed_prefix)) failure.remove_prefix(update_failed_prefix.size());
  return "the update to version " + std::string(version) + " didn't finish before Quillora quit, and nothing was " +
         "installed (" + std::string(failure) + "): this version kept running, and its update banner offers it again";
}

void keep_quit_outcome(const std::filesystem::path& file, std::string_view text) {
  // The next start reads it; a file that can't be written leaves the line
  // on standard error alone.
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
}

// Reads at most 4096 bytes and then removes the file, so an outcome is told once; an empty file is
// removed too and counts as none.
std::optional<std::string> take_quit_outcome(const std::filesystem::path& file) {
  std::FILE* in = std::fopen(file.c_str(), "rb");
  if (in == nullptr) return std::nullopt;
  std::string text(4096, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), in));
  std::fclose(in);
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  if (text.empty()) return std::nullopt;
  return text;
}

bool UpdateInstall::restart() {
  if (!installed_version()) return false;
  services().restart();
  return true;
}

}  // namespace tuq::shell::updater
