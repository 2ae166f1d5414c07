#include <gtest/gtest.h>

#include "tuq/protocol/input_checks.hpp"

namespace tuq::protocol {
namespace {

TEST(PolicyChecks, TheFirstBrokenRuleDecides) {
  struct Case {
    const char* name;
    wire::Policy policy;
    std::optional<std::string_view> failure;
  };
  // The size limit counts users, groups and acr values together: 1000 + 20 + 4 = 1024, the largest
  // policy that passes.
  wire::Policy big;
  big.allow_users.assign(1000, "u");
  big.allow_groups.assign(20, "g");
  big.require_acr.assign(4, "a");
  // One more acr value makes 1025 entries. The equal times break a second rule, so the expected
  // "policy too large" also proves that size is judged before times.
  wire::Policy too_big = big;
  too_big.require_acr.push_back("b");
  too_big.not_before = 5;
  too_big.not_after = 5;
  // Acr values count towards the size but do not stand in for a user or group. The two times must
  // differ: 10 and 10 is refused, 9 and 10 passes, and either bound may be left open.
  const Case cases[] = {
      {"one group", {{}, {"staff"}, {}, {}, {}, {}}, std::nullopt},
      {"only acr values", {{}, {}, {"mfa"}, {}, {}, {}}, "policy must allow at least one user or group"},
      {"1024 entries", big, std::nullopt},
      {"1025 entries and bad times", too_big, "policy too large"},
      {"max age 1", {{"u"}, {}, {}, 1, {}, {}}, std::nullopt},
      {"max age 0", {{"u"}, {}, {}, 0, {}, {}}, "max_age_secs must be positive"},
      {"max age -5", {{"u"}, {}, {}, -5, {}, {}}, "max_age_secs must be positive"},
      {"equal times", {{"u"}, {}, {}, {}, 10, 10}, "not_before must be before not_after"},
      {"only not_before", {{"u"}, {}, {}, {}, 10, {}}, std::nullopt},
      {"ordered times", {{"u"}, {}, {}, {}, 9, 10}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_policy(c.policy), c.failure) << c.name;
}

TEST(PersonNames, LengthInCharactersAndForbiddenMarks) {
  // Sixty-four euro signs take 192 bytes, so this name passes only if the limit of 64 counts
  // characters and not bytes.
  std::string three_byte_64;
  for (int i = 0; i < 64; ++i) three_byte_64 += "\xE2\x82\xAC";  // €
  // Blanks at the ends, Unicode ones included, are dropped before counting, so 64 letters between
  // an em space and a no-break space pass. The same tab or line break inside a name is refused.
  // The literal with the C1 control is split in two because the c of "control" is a hex digit and
  // would otherwise extend the \x85 escape.
  const std::pair<std::string, bool> cases[] = {
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {three_byte_64, true},
      {" \t\nAda\r\n ", true},
      {"\xE2\x80\x83" + std::string(64, 'a') + "\xC2\xA0", true},  // Unicode blanks around
      {"   ", false},
      {"", false},
      {"O'Brien-Smith", true},
      {"\xD0\x90\xD0\xBD\xD0\xBD\xD0\xB0", true},  // Анна
      {"Ada\"", false},
      {"<Ada>", false},
      {"ada@x", false},
      {"back\\slash", false},
      {"tab\tinside", false},
      {"line\nbreak", false},
      {"c1\xC2\x85"
       "control",
       false},
      {"\xFF", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(is_valid_person_name(name), valid) << name;
}

// An estimator that gives a fixed answer and remembers what it was asked.
class FixedEstimator final : public PasswordEstimator {
 public:
  explicit FixedEstimator(PasswordEstimate answer) : answer_(std::move(answer)) {}
  PasswordEstimate estimate(std::string_view, std::span<const std::string> user_words) const override {
    // The words are copied, since the span may point at strings that are gone by the time the test
    // looks. Each call replaces the earlier words, while calls_ keeps adding up.
    words_.assign(user_words.begin(), user_words.end());
    ++calls_;
    return answer_;
  }
  // Mutable because estimate is const in the interface, yet has to record its calls.
  mutable std::vector<std::string> words_;
  mutable int calls_ = 0;

 private:
  PasswordEstimate answer_;
};

TEST(PasswordStrength, TheProgramsRulesAroundTheEstimate) {
  const std::vector<std::string> context{"Adalina", "Lovelace", "ada@example.org", "Lo"};
  struct Case {
    const char* name;
    std::string password;
    PasswordEstimate estimate;
    PasswordRating rating;
  };
  const Case cases[] = {
      {"129 characters", std::string(129, 'x'), {4, {}, {}}, {0, false, {"Use at most 128 characters."}}},
      {"128 characters rated normally", "Zq8!vR2#mW5" + std::string(117, 'k'), {4, {}, {}}, {4, true, {}}},
      {"empty", "", {4, {}, {}}, {0, false, {"Use at least 12 characters."}}},
      {"11 characters scoring 4", "Zq8vR2mW5kT", {4, {}, {}}, {4, false, {"Use at least 12 characters."}}},
      {"name and digits", "ADALINA12345", {4, {}, {}}, {2, false, {"Don't build it from your name or email address."}}},
      {"mostly punctuation",
       "!!!!--??++ab",
       {3, {}, {}},
       {2, false, {"Don't build it from your name or email address."}}},
      {"two-letter context removed",
       "lolololoXyz12",
       {4, {}, {}},
       {2, false, {"Don't build it from your name or email address."}}},
      {"weak without advice",
       "correcthorses",
       {1, {}, {}},
       {1, false, {"Add another word or two; uncommon words are best."}}},
      {"weak with advice", "correcthorses", {1, "A warning.", {"A hint."}}, {1, false, {"A warning.", "A hint."}}},
      {"strong", "correct horse battery staple", {3, {}, {}}, {3, true, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FixedEstimator estimator(c.estimate);
    EXPECT_EQ(check_password_strength(c.password, context, estimator), c.rating);
  }
}

TEST(PasswordStrength, TheEstimatorIsNotAskedAboutOverlongOrEmptyPasswords) {
  const FixedEstimator estimator({4, {}, {}});
  check_password_strength(std::string(129, 'x'), {}, estimator);
  check_password_strength("", {}, estimator);
  EXPECT_EQ(estimator.calls_, 0);
  check_password_strength("some password here", std::vector<std::string>{" Ada.Lo-x_y+zed@Example.ORG ", "  "},
                          estimator);
  EXPECT_EQ(estimator.calls_, 1);
  // The address is trimmed, put in lower case and split at its punctuation. The pieces lo, x and y
  // are too short and are dropped, the full address comes last, and the blank entry adds nothing.
  EXPECT_EQ(estimator.words_, (std::vector<std::string>{"ada", "zed", "example", "org", "ada.lo-x_y+zed@example.org"}));
}

TEST(PasswordStrength, ZxcvbnScoresCommonPasswordsLowAndLongRandomOnesHigh) {
  // Without a third argument the default estimator answers. The bound is loose on purpose of the
  // check: any score up to 1 is a refusal.
  EXPECT_LE(check_password_strength("password1234", {}).score, 1);
  const auto strong = check_password_strength("vG7#qLz!2mRw9^tKp", {});
  EXPECT_EQ(strong.score, 4);
  EXPECT_TRUE(strong.ok);
  // Bits are the base-2 logarithm of the number of guesses. 2^10 is 1024 and scores 1, 2^20 is
  // about 1.05 million and scores 2, 2^26.6 is about 1.02 * 10^8 and scores 3, and 2^33.3 is about
  // 1.06 * 10^10 and scores 4.
  EXPECT_EQ(score_from_entropy_bits(0), 0);
  EXPECT_EQ(score_from_entropy_bits(9.97), 0);  // just under 10^3 guesses
  EXPECT_EQ(score_from_entropy_bits(10.0), 1);
  EXPECT_EQ(score_from_entropy_bits(20.0), 2);  // 10^6 guesses and more
  EXPECT_EQ(score_from_entropy_bits(26.6), 3);  // 10^8
  EXPECT_EQ(score_from_entropy_bits(33.3), 4);  // 10^10
}

TEST(PasswordStrength, RefusalMessageJoinsTheAdvice) {
  EXPECT_EQ(weak_password_message({1, false, {"A.", "B."}}), "choose a stronger password: A. B.");
}

}  // namespace
}  // namespace tuq::protocol
