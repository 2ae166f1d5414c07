#include "tuq/client/white_space.hpp"

#include "text.hpp"

namespace tuq::client {

std::string_view trim_white_space(std::string_view text) noexcept { return text::trim(text); }

}  // namespace tuq::client
