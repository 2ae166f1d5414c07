#include <libsecret/secret.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "tuq/client/glib_handles.hpp"
#include "tuq/client/keys/keychain.hpp"

namespace tuq::client {
namespace {

struct SecretValueUnref {
  void operator()(SecretValue* value) const noexcept { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// Entries carry two attributes: the program's service name and the account.
const SecretSchema* key_schema() noexcept {
  static const SecretSchema schema = [] {
    SecretSchema built{};
    built.name = "org.tuq.desktop.Key";
    built.flags = SECRET_SCHEMA_NONE;
    built.attributes[0] = {.name = "service", .type = SECRET_SCHEMA_ATTRIBUTE_STRING};
    built.attributes[1] = {.name = "account", .type = SECRET_SCHEMA_ATTRIBUTE_STRING};
    return built;
  }();
  return &schema;
}

// The keyring daemon that libsecret's cached connection names has gone (it
// was restarted, or replaced by the session), or the one running now does not
// know the session libsecret opened with its predecessor (which libsecret
// passes on as a plain D-Bus failure): a new connection reaches the one
// running now.
bool keyring_restarted(const GError* error) noexcept {
  if (error == nullptr) return false;
  if (error->domain == G_DBUS_ERROR)
    return error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER;
  return error->domain == G_IO_ERROR && error->code == G_IO_ERROR_DBUS_ERROR;
}

// Runs one libsecret call, and once more over a new connection when the
// daemon it reached has gone.
template <typename Call>
auto with_current_keyring(Call call) {
  auto result = call();
  if (!keyring_restarted(result.second.get())) return result;
  secret_service_disconnect();
  return call();
}

CredentialStoreFailure failure_from(GErrorPtr error, bool unavailable) {
  return {.unavailable = unavailable, .text = error ? std::string(error->message) : std::string("unknown error")};
}

// The service attribute as libsecret takes it: a string with its end.
const std::string& service_attribute() {
  static const std::string text(keychain_service);
  return text;
}

class SecretServiceStore final : public CredentialStore {
 public:
  std::expected<std::optional<crypto::SecretBytes>, CredentialStoreFailure> read_entry(
      std::string_view account) override {
    if (auto opened = open(); !opened) return std::unexpected(std::move(opened.error()));
    const std::string name(account);
    auto [value, error] = with_current_keyring([&] {
      GError* raw_error = nullptr;
      SecretValuePtr found(secret_password_lookup_binary_sync(
          key_schema(), nullptr, &raw_error, "service", service_attribute().c_str(), "account", name.c_str(), nullptr));
      return std::pair{std::move(found), GErrorPtr(raw_error)};
    });
    if (error) return std::unexpected(failure_from(std::move(error), false));
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // Copied at once into a buffer that wipes itself; libsecret wipes its own.
    crypto::SecretBytes secret(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes), length));
    return std::optional<crypto::SecretBytes>(std::move(secret));
  }

  std::expected<void, CredentialStoreFailure> write_entry(std::string_view account,
                                                          const crypto::SecretBytes& secret) override {
    if (auto opened = open(); !opened) return std::unexpected(std::move(opened.error()));
    const std::string name(account);
    const std::string label = "Quillora key " + name;
    SecretValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                          static_cast<gssize>(secret.size()), "application/octet-stream"));
    auto [stored, error] = with_current_keyring([&] {
      GError* raw_error = nullptr;
      const gboolean done = secret_password_store_binary_sync(
          key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &raw_error, "service",
          service_attribute().c_str(), "account", name.c_str(), nullptr);
      return std::pair{done, GErrorPtr(raw_error)};
    });
    if (!stored) return std::unexpected(failure_from(std::move(error), false));
    return {};
  }

  std::expected<void, CredentialStoreFailure> delete_entry(std::string_view account) override {
    if (auto opened = open(); !opened) return std::unexpected(std::move(opened.error()));
    const std::string name(account);
    // FALSE without an error means there was nothing to delete.
    auto [cleared, error] = with_current_keyring([&] {
      GError* raw_error = nullptr;
      const gboolean done = secret_password_clear_sync(key_schema(), nullptr, &raw_error, "service",
                                                       service_attribute().c_str(), "account", name.c_str(), nullptr);
      return std::pair{done, GErrorPtr(raw_error)};
    });
    (void)cleared;
    if (error) return std::unexpected(failure_from(std::move(error), false));
    return {};
  }

 private:
  // Reaching the service first tells "no keychain here" apart from a failed
  // operation; libsecret keeps the connection for the calls that follow.
  static std::expected<void, CredentialStoreFailure> open() {
    GError* raw_error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw_error);
    GErrorPtr error(raw_error);
    if (!service) return std::unexpected(failure_from(std::move(error), true));
    g_object_unref(service);
    return {};
  }
};

static_assert(sizeof(gchar) == sizeof(std::uint8_t));

}  // namespace

std::unique_ptr<CredentialStore> secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace tuq::client
