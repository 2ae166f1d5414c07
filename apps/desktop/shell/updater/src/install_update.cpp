#include "tuq/shell/updater/install_update.hpp"

#include <string>

#include "tuq/json/text.hpp"

namespace tuq::shell::updater {

namespace {

std::unexpected<app::UiError> failed(std::string_view text) {
  return std::unexpected(app::make_other_error(std::string(update_failed_prefix) + std::string(text)));
}

}  // namespace

app::AppResult<void> install_update(app::PendingOffer& pending, const std::optional<app::UpdateSource>& source,
                                    const UpdaterServices& services, InstalledUpdate& installed) {
  if (installed.version()) {
    services.restart();
    return {};
  }
  const auto offer = pending.with([](const std::optional<app::UpdateOffer>& held) { return held; });
  if (!offer) return failed("check for updates first");
  if (!source) return failed(app::no_update_source_text);

  auto endpoint = parsed_url_text(app::updater_endpoint_url(*source));
  if (!endpoint) return failed(endpoint.error().text);
  auto updater = services.make(*endpoint);
  if (!updater) return failed(updater.error().text);

  auto described = (*updater)->check();
  if (!described) return failed(described.error().text);
  if (!*described) return failed("the update is no longer offered");
  const UpdateDescription& update = **described;
  const bool same = update.version == offer->version && update.download_url == offer->package.url &&
                    json::trim_white_space(update.signature) == json::trim_white_space(offer->package.signature);
  if (!same) return failed("the update server's offer doesn't match the signed release");

  auto package = (*updater)->download(update, offer->package.size);
  if (!package) return failed(package.error().text);
  if (auto matches = app::check_download_digest(*package, offer->package); !matches)
    return std::unexpected(app::to_ui_error(std::move(matches.error())));

  if (auto done = (*updater)->install(update, *package); !done) return failed(done.error().text);
  installed.record(update.version);
  return {};
}

}  // namespace tuq::shell::updater
