/*
 * Builds page addresses from one fixed scheme and host, and tests whether an address belongs to
 * that same origin.
 */
#include "tuq/shell/origin.hpp"

namespace tuq::shell {

std::string page_url(std::string_view page) {
  return std::string(page_scheme) + "://" + std::string(page_host) + "/" + std::string(page);
}

bool is_own_page(std::string_view url) {
  const std::string origin = std::string(page_scheme) + "://" + std::string(page_host);
  if (!url.starts_with(origin)) return false;
  if (url.size() == origin.size()) return true;
  // The prefix alone would also match a longer host that begins with page_host.
  const char next = url[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

}  // namespace tuq::shell
