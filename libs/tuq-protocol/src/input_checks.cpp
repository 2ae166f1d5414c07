/*
 * Checks access policies, person names and passwords, and turns a password rating into one line of
 * text. The password path is the longest: context strings are split into lower-case words, an
 * estimator scores the password with those words as its dictionary, and the words are then cut out
 * of the password to count what is left. That count and the length can overrule a high score. Name
 * and password lengths are counted in decoded characters, not bytes.
 */
#include "tuq/protocol/input_checks.hpp"

#include <zxcvbn.h>

#include <algorithm>
#include <cmath>

#include "tuq/crypto/secret.hpp"
#include "tuq/json/text.hpp"
#include "unicode.hpp"

namespace tuq::protocol {

namespace {

// The limits are spelled out in these texts but compared through separate constants, so change
// both together.
constexpr std::string_view too_long_advice = "Use at most 128 characters.";
constexpr std::string_view too_short_advice = "Use at least 12 characters.";
constexpr std::string_view own_words_advice = "Don't build it from your name or email address.";
constexpr std::string_view more_words_advice = "Add another word or two; uncommon words are best.";
constexpr std::size_t min_own_characters = 6;
constexpr std::uint8_t min_ok_score = 3;

// Overwrites the elements but keeps the size, so it must run before the vector is cleared,
// reassigned or destroyed.
template <class T>
void wipe_vector(std::vector<T>& values) noexcept {
  crypto::wipe({reinterpret_cast<std::uint8_t*>(values.data()), values.size() * sizeof(T)});
}

void wipe_string(std::string& text) noexcept {
  crypto::wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
}

std::vector<char32_t> lower_code_points(std::string_view text) {
  std::vector<char32_t> out = unicode::decode(text);
  for (char32_t& c : out) c = unicode::to_lower(c);
  return out;
}

// Every non-overlapping occurrence removed, scanning left to right.
void remove_occurrences(std::vector<char32_t>& text, const std::vector<char32_t>& word) {
  if (word.empty() || word.size() > text.size()) return;
  std::vector<char32_t> kept;
  // Reserving the full size keeps push_back from reallocating, which would free a buffer of
  // password characters without wiping it.
  kept.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (i + word.size() <= text.size() &&
        std::equal(word.begin(), word.end(), text.begin() + static_cast<std::ptrdiff_t>(i))) {
      // The scan goes on after the match and never rejoins what it kept: removing "ab" from "aabb"
      // leaves "ab".
      i += word.size();
    } else {
      kept.push_back(text[i++]);
    }
  }
  wipe_vector(text);
  text = std::move(kept);
}

bool is_separator(char32_t c) { return c == '@' || c == '.' || c == '-' || c == '_' || c == '+' || c == ' '; }

}  // namespace

// Returns the first problem found, or nullopt when the policy holds. The entry limit covers users,
// groups and ACR values together, and equal not_before and not_after are refused because the
// window would be empty.
std::optional<std::string_view> validate_policy(const wire::Policy& policy) {
  if (policy.allow_users.empty() && policy.allow_groups.empty()) return "policy must allow at least one user or group";
  const std::size_t entries = policy.allow_users.size() + policy.allow_groups.size() + policy.require_acr.size();
  if (entries > max_policy_entries) return "policy too large";
  if (policy.max_age_secs && *policy.max_age_secs <= 0) return "max_age_secs must be positive";
  if (policy.not_before && policy.not_after && *policy.not_before >= *policy.not_after)
    return "not_before must be before not_after";
  return std::nullopt;
}

// The limit of 64 applies after trimming. Control characters, quotes, angle brackets, @ and
// backslash are refused anywhere in the trimmed name.
bool is_valid_person_name(std::string_view name) {
  if (!unicode::is_well_formed(name)) return false;
  const std::vector<char32_t> characters = unicode::decode(json::trim_white_space(name));
  if (characters.empty() || characters.size() > 64) return false;
  return std::ranges::none_of(characters, [](char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '"' || c == '<' || c == '>' || c == '@' || c == '\\';
  });
}

// Counts how many thresholds the entropy reaches. They lie near 9.97, 19.93, 26.58 and 33.22 bits,
// so 30 bits passes three and scores 3.
std::uint8_t score_from_entropy_bits(double entropy_bits) noexcept {
  // zxcvbn's thresholds on the guess count, 10^3 to 10^10 plus a small delta,
  // compared as logarithms.
  static const double thresholds[] = {std::log2(1e3 + 5), std::log2(1e6 + 5), std::log2(1e8 + 5), std::log2(1e10 + 5)};
  std::uint8_t score = 0;
  for (double threshold : thresholds) {
    // Written as a negated >= so that NaN stops here too and scores 0.
    if (!(entropy_bits >= threshold)) break;
    ++score;
  }
  return score;
}

PasswordEstimate ZxcvbnEstimator::estimate(std::string_view password, std::span<const std::string> user_words) const {
  // The C function needs a terminated string, which a string_view doesn't promise; this copy is
  // wiped after the call.
  std::string text(password);
  std::vector<const char*> dictionary;
  dictionary.reserve(user_words.size() + 1);
  // These pointers borrow from user_words, which must stay unchanged until ZxcvbnMatch returns.
  for (const std::string& word : user_words) dictionary.push_back(word.c_str());
  dictionary.push_back(nullptr);
  const double entropy = ZxcvbnMatch(text.c_str(), dictionary.data(), nullptr);
  wipe_string(text);
  return PasswordEstimate{.score = score_from_entropy_bits(entropy), .warning = std::nullopt, .suggestions = {}};
}

const PasswordEstimator& default_password_estimator() {
  static const ZxcvbnEstimator estimator;
  return estimator;
}

std::vector<std::string> password_user_words(std::span<const std::string> context) {
  std::vector<std::string> words;
  for (const std::string& text : context) {
    const std::vector<char32_t> lowered = lower_code_points(json::trim_white_space(text));
    if (lowered.empty()) continue;
    std::vector<char32_t> piece;
    const auto flush = [&] {
      // Pieces of one or two characters are dropped, as cutting them out would eat unrelated parts
      // of a password.
      if (piece.size() > 2) words.push_back(unicode::encode(piece));
      piece.clear();
    };
    for (char32_t c : lowered) {
      if (is_separator(c))
        flush();
      else
        piece.push_back(c);
    }
    // The last piece has no separator after it, so it needs its own flush.
    flush();
    words.push_back(unicode::encode(lowered));
  }
  return words;
}

// Passing needs both the minimum length and a score of at least 3. Every failing rating leaves
// with at least one line of feedback.
PasswordRating check_password_strength(std::string_view password, std::span<const std::string> context,
                                       const PasswordEstimator& estimator) {
  const std::size_t length = unicode::decode(password).size();
  if (length > max_password_characters)
    return PasswordRating{.score = 0, .ok = false, .feedback = {std::string(too_long_advice)}};

  const std::vector<std::string> words = password_user_words(context);
  PasswordRating rating;
  if (!password.empty()) {
    PasswordEstimate estimate = estimator.estimate(password, words);
    // The estimator is supplied by the caller, so its score is held to the 0 to 4 scale here.
    rating.score = std::min<std::uint8_t>(estimate.score, 4);
    if (estimate.warning) rating.feedback.push_back(std::move(*estimate.warning));
    for (std::string& suggestion : estimate.suggestions) rating.feedback.push_back(std::move(suggestion));
  }

  // With the context "Ann Lee", the password "annlee2024!!" shrinks to "2024!!", which has four
  // letters or digits, fewer than the six required.
  std::vector<char32_t> rest = lower_code_points(password);
  for (const std::string& word : words) remove_occurrences(rest, unicode::decode(word));
  const auto own = static_cast<std::size_t>(std::ranges::count_if(rest, unicode::is_alphanumeric));
  wipe_vector(rest);

  const bool short_password = length < min_password_characters;
  const auto put_first = [&](std::string_view advice) {
    rating.feedback.insert(rating.feedback.begin(), std::string(advice));
  };
  if (own < min_own_characters) {
    // A cap of 2 sits below min_ok_score, so the rating fails whatever the estimator said.
    rating.score = std::min<std::uint8_t>(rating.score, 2);
    put_first(short_password ? too_short_advice : own_words_advice);
  } else if (short_password) {
    put_first(too_short_advice);
  } else if (rating.score < min_ok_score && rating.feedback.empty()) {
    // Added only when the estimator gave no advice, so that a low score never comes back
    // unexplained.
    rating.feedback.emplace_back(more_words_advice);
  }
  rating.ok = !short_password && rating.score >= min_ok_score;
  return rating;
}

std::string weak_password_message(const PasswordRating& rating) {
  std::string message = "choose a stronger password";
  message.append(": ");
  for (std::size_t i = 0; i < rating.feedback.size(); ++i) {
    if (i > 0) message.push_back(' ');
    message.append(rating.feedback[i]);
  }
  return message;
}

}  // namespace tuq::protocol
