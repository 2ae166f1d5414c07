/*
 * Builds a fixed error value from shared constants; deny_reason and path stay empty, so each call
 * gives the same content.
 */
#include "tuq/protocol/not_set_up.hpp"

namespace tuq::protocol {

NotSetUpError not_set_up_error() {
  return NotSetUpError{.kind = std::string(not_set_up_kind),
                       .message = std::string(not_set_up_message),
                       .deny_reason = std::nullopt,
                       .exit_code = not_set_up_exit_code,
                       .path = std::nullopt};
}

}  // namespace tuq::protocol
