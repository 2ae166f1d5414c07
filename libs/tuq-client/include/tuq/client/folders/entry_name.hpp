#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tuq::client {

// The one rule every name inside an archive of a protected file keeps, so that
// a name written on one computer can be created, and stays inside its folder,
// on every other. Gives nothing for an acceptable name, else the reason. The
// name is UTF-8 with "/" between components; callers refuse other bytes first.
std::optional<std::string_view> check_entry_name(std::string_view name) noexcept;

// The first character of one name component that no name may hold, and the
// byte it starts at, so that a refusal can say which and where.
struct ForbiddenCharacter {
  std::size_t at = 0;
  char32_t c = 0;
};
std::optional<ForbiddenCharacter> first_forbidden_character(std::string_view component) noexcept;

// A received name as it is shown and created: each character that hides or
// reorders text, and a Unicode space other than the blank at the end of the
// name or of one of its "/"-separated components, becomes "_", so that the
// name shows no more than it holds. Earlier versions sent such names, in
// single files and in folders alike. Other characters, and bytes that are not
// UTF-8, are kept.
std::string mend_received_name(std::string_view name);

// The name a received entry is created under. Folders sent before the rule
// above refused them may hold characters that hide or reorder text, and a
// Unicode space at the end of a component; each of these is written as "_",
// so that such a folder still opens and its names show no more than they
// hold. A name the rule refuses for anything else gives the rule's reason.
std::expected<std::string, std::string_view> received_entry_name(std::string_view name);

}  // namespace tuq::client
