#pragma once

// Checks of what a user typed, made before anything is sent: access policies,
// person names and the strength of a new password.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/protocol/wire/audit.hpp"

namespace tuq::protocol {

inline constexpr std::size_t max_policy_entries = 1024;

// Nothing, or the text of the first rule the policy breaks.
std::optional<std::string_view> validate_policy(const wire::Policy& policy);

// 1 to 64 characters once white space around is removed, none below U+0020,
// none of U+007F..U+009F, and none of " < > @ \.
bool is_valid_person_name(std::string_view name);

// What a password-strength estimator says of a password.
struct PasswordEstimate {
  std::uint8_t score = 0;  // 0 (weakest) to 4
  std::optional<std::string> warning;
  std::vector<std::string> suggestions;
};

// The estimator behind the strength check. `user_words` are words the
// estimator must penalise (the user's own name and address).
class PasswordEstimator {
 public:
  virtual ~PasswordEstimator() = default;
  [[nodiscard]] virtual PasswordEstimate estimate(std::string_view password,
                                                  std::span<const std::string> user_words) const = 0;
};

// zxcvbn's guess estimate, scored on its own scale (guesses below 10^3, 10^6,
// 10^8, 10^10 give 0 to 3, more give 4). It gives no advice texts of its own.
class ZxcvbnEstimator final : public PasswordEstimator {
 public:
  [[nodiscard]] PasswordEstimate estimate(std::string_view password,
                                          std::span<const std::string> user_words) const override;
};

// The process-wide estimator (zxcvbn).
const PasswordEstimator& default_password_estimator();

// The score from the estimate of a guess count given as its base-2 logarithm.
std::uint8_t score_from_entropy_bits(double entropy_bits) noexcept;

struct PasswordRating {
  std::uint8_t score = 0;
  bool ok = false;
  std::vector<std::string> feedback;
  friend bool operator==(const PasswordRating&, const PasswordRating&) = default;
};

inline constexpr std::size_t min_password_characters = 12;
inline constexpr std::size_t max_password_characters = 128;

// The user words of the context texts (trimmed, lower case, split at @ . - _ +
// and blanks into pieces longer than 2 characters, then the whole text).
std::vector<std::string> password_user_words(std::span<const std::string> context);

// The rating of a new password: the estimator's score and advice, lowered and
// added to by the program's own rules (length; letters and digits left once
// the user's words are taken out). ok needs 12 characters and score 3.
PasswordRating check_password_strength(std::string_view password, std::span<const std::string> context,
                                       const PasswordEstimator& estimator = default_password_estimator());

// "choose a stronger password: " and the advice joined with blanks: how the
// callers refuse a rating that is not ok.
std::string weak_password_message(const PasswordRating& rating);

}  // namespace tuq::protocol
