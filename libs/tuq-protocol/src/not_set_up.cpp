#include "tuq/protocol/not_set_up.hpp"

namespace tuq::protocol {

NotSetUpError not_set_up_error() {
  return NotSetUpError{std::string(not_set_up_kind), std::string(not_set_up_message), std::nullopt,
                       not_set_up_exit_code, std::nullopt};
}

}  // namespace tuq::protocol
