/*
 * Assembles a ShellContext from the built-in configuration, the caller's assets and icon loader,
 * and the access rules, and gives nothing back when a required part fails. The threaded entry
 * point does the same work on a pthread with an 8 MiB stack: it passes a job by address, waits for
 * the thread to end, then moves the result out of the job.
 */
#include "tuq/shell/context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>

namespace tuq::shell {

namespace {

// "scheme://host[:port][/path]" with a scheme of letters, digits, "+", "-", ".".
bool is_absolute_url(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : url.substr(0, colon)) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  const auto authority = url.substr(colon + 3, url.find('/', colon + 3) - (colon + 3));
  return !authority.empty();
}

constexpr std::string_view package_description =
    "Quillora desktop program, built on the Quillora GTK web-view shell and the tuq libraries";

}  // namespace

std::optional<ShellContext> build_shell_context(AssetTable assets, const IconLoader& load_icon,
                                                std::int32_t icon_size) {
  ShellContext context;
  context.config = built_in_config();
  if (!is_absolute_url(context.config.build.development_server)) return std::nullopt;
  context.assets = std::move(assets);

  // The sign is tested before the cast, since a negative size would turn into a huge unsigned one.
  // Zero and below become 32.
  const auto size = static_cast<std::uint32_t>(icon_size <= 0 ? 32 : icon_size);
  // The icon is optional: a loader that fails costs a warning on stderr, and an empty loader is
  // skipped silently.
  if (load_icon) {
    auto icon = load_icon(size, size);
    if (icon) {
      context.default_window_icon = std::move(*icon);
    } else {
      std::fprintf(stderr,
                   "warning: failed to load the default window icon from the application icon "
                   "resource: %s\n",
                   icon.error().c_str());
    }
  }

  auto version = parse_semantic_version(context.config.version);
  if (!version) return std::nullopt;
  context.package = PackageIdentity{.name = context.config.product_name,
                                    .version = std::move(*version),
                                    .authors = "",
                                    .description = std::string(package_description),
                                    .package_name = context.config.main_program_name};

  auto catalogue = build_permission_catalogue();
  auto list = build_access_list();
  if (!list) return std::nullopt;
  context.authority = std::make_unique<AccessAuthority>(std::move(catalogue), std::move(*list));
  context.isolation_pattern = context.config.security.isolation_pattern;
  return context;
}

namespace {

// Lives on the stack of the thread that waits, so the builder may use it by address until the
// join.
struct BuilderJob {
  AssetTable assets;
  IconLoader load_icon;
  std::int32_t icon_size;
  std::optional<ShellContext> result;
};

// The return value carries nothing; the outcome travels in job->result, which stays empty on
// failure.
void* run_builder(void* raw) {
  auto* job = static_cast<BuilderJob*>(raw);
  job->result = build_shell_context(std::move(job->assets), job->load_icon, job->icon_size);
  return nullptr;
}

}  // namespace

std::expected<ShellContext, ContextThreadError> build_shell_context_on_thread(AssetTable assets, IconLoader load_icon,
                                                                              std::int32_t icon_size,
                                                                              std::string* system_reason) {
  BuilderJob job{
      .assets = std::move(assets), .load_icon = std::move(load_icon), .icon_size = icon_size, .result = std::nullopt};
  constexpr std::size_t stack_size = 8u * 1024u * 1024u;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, run_builder, &job);
  // The attributes matter only while the thread is being created, so they are released here on
  // both paths.
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // pthread calls return their error number instead of setting errno, so rc itself is turned
    // into text.
    if (system_reason != nullptr) *system_reason = std::strerror(rc);
    return std::unexpected(ContextThreadError::thread_not_started);
  }
  pthread_setname_np(thread, "tuq-context");
  // The join must come before job.result is read and before job goes out of scope.
  pthread_join(thread, nullptr);
  if (!job.result) return std::unexpected(ContextThreadError::builder_failed);
  return std::move(*job.result);
}

}  // namespace tuq::shell
