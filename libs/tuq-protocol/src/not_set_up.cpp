#include "tuq/protocol/not_set_up.hpp"

namespace tuq::protocol {

NotSetUpError not_set_up_error() {
  return NotSetUpError{std::string(not_set_up_kind), std::string(not_set_up_message), std::nullopt,
                       not_set_up_exit_code, std::nullopt};
}

std::string_view expecting_client_config() noexcept { return "struct ClientConfig"; }
std::string_view expecting_account_config() noexcept { return "struct AccountConfig"; }
std::string_view expecting_pending_org() noexcept { return "struct PendingOrg"; }
std::string_view expecting_exported_kem_key() noexcept { return "struct ExportedKemKey"; }

}  // namespace tuq::protocol
