#pragma once

#include <string>
#include <string_view>

namespace tuq::shell {

// The application's pages are served under this scheme and host only.
inline constexpr std::string_view page_scheme = "tuq";
inline constexpr std::string_view page_host = "localhost";

// "tuq://localhost/" + page.
std::string page_url(std::string_view page);

// Whether `url` names a page of the application's own origin: the scheme and
// host exactly, followed by nothing, a path, a query or a fragment.
bool is_own_page(std::string_view url);

}  // namespace tuq::shell
