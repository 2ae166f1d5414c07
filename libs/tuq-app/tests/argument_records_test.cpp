// Argument records as the shell reads them: from the parsed argument value,
// with the reader's message (no position) as the failure.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "samples.hpp"
#include "tuq/app/argument_records.hpp"

namespace tuq::app {
namespace {

// Checks how JSON arguments become typed request records and which message a bad one yields. A
// table pairs each input with a reader, either outcome, which goes through a parsed value, or
// text_outcome, which decodes the text directly, and both reduce the result to "ok" or the error
// text so that one loop can compare them. Further tests look at the values read, at the checks
// made on an email form after reading, and at names that must match exactly.
json::Value parsed(std::string_view text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

template <class T>
std::string outcome(std::string_view text) {
  // The error here is already a plain string. The decoder used by text_outcome returns an error
  // object, whose message() is taken so that both give text of the same form.
  auto read = read_argument<T>(parsed(text));
  return read ? std::string("ok") : read.error();
}

// A key given twice never survives parsing into a value; read from the text.
template <class T>
std::string text_outcome(std::string_view text) {
  // Decoding straight from the text lets the reader meet both occurrences of a repeated key, which
  // a parsed value could no longer show.
  auto read = json::decode<T>(text);
  return read ? std::string("ok") : read.error().message();
}

struct RecordCase {
  const char* name;
  // A plain function pointer, so each row can name its own instance of outcome or text_outcome and
  // rows for different record types fit in one table.
  std::string (*read)(std::string_view);
  std::string input;
  std::string expected;
};

// The closing brace is left off on purpose: a case adds "}" for the bare record, or a comma, more
// keys and then the brace. Used as it stands it is not valid JSON.
constexpr const char* seven_onboard =
    R"({"service_url":"s","registry_key":"r","org_id":"o","display_name":"d","domain":"m","idp_issuer":"i","idp_client_id":"c")";

TEST(ArgumentRecords, ReadingRulesAndMessages) {
  // Records may come as objects or as arrays in field order. For a short array the number in the
  // message is the position of the first element that cannot be left out, not the array's length:
  // three email elements leave out the last name, which is optional, and stop at the challenge,
  // position 4. For a long array it is the full length, as with twelve elements for eleven fields.
  // Null is accepted for an optional field but refused for a boolean that merely has a default.
  const std::vector<RecordCase> cases = {
      // Onboarding.
      {"onboard: seven required keys", outcome<OnboardRequest>, std::string(seven_onboard) + "}", "ok"},
      {"onboard: extra key skipped", outcome<OnboardRequest>, std::string(seven_onboard) + R"(,"x":[1,{}]})", "ok"},
      {"onboard: first missing in order", outcome<OnboardRequest>,
       R"({"service_url":"s","registry_key":"r","org_id":"o","display_name":"d","idp_client_id":"c"})",
       "missing field `domain`"},
      {"onboard: dev null", outcome<OnboardRequest>, std::string(seven_onboard) + R"(,"dev":null})",
       "invalid type: null, expected a boolean"},
      {"onboard: service_url null", outcome<OnboardRequest>,
       R"({"service_url":null,"registry_key":"r","org_id":"o","display_name":"d","domain":"m","idp_issuer":"i","idp_client_id":"c"})",
       "invalid type: null, expected a string"},
      {"onboard: array of seven", outcome<OnboardRequest>, R"(["s","r","o","d","m","i","c"])", "ok"},
      {"onboard: array of six", outcome<OnboardRequest>, R"(["s","r","o","d","m","i"])",
       "invalid length 6, expected struct OnboardRequest with 11 elements"},
      {"onboard: array of twelve", outcome<OnboardRequest>, R"(["s","r","o","d","m","i","c",null,null,false,null,1])",
       "invalid length 12, expected fewer elements in array"},
      {"onboard: not a record", outcome<OnboardRequest>, "true",
       "invalid type: boolean `true`, expected struct OnboardRequest"},
      {"onboard: key twice", text_outcome<OnboardRequest>, std::string(seven_onboard) + R"(,"org_id":"p"})",
       "duplicate field `org_id`"},
      // Settings and policies.
      {"settings: empty", outcome<OrgSettingsForm>, "{}", "ok"},
      {"settings: remove_key_agent null", outcome<OrgSettingsForm>, R"({"remove_key_agent":null})",
       "invalid type: null, expected a boolean"},
      {"policy: empty", outcome<Policy>, "{}", "ok"},
      {"policy: extra key refused", outcome<Policy>, R"({"allow_user":["a"]})",
       "unknown field `allow_user`, expected one of `allow_users`, `allow_groups`, `require_acr`, `max_age_secs`, "
       "`not_before`, `not_after`"},
      {"policy: float", outcome<Policy>, R"({"max_age_secs":86400.0})",
       "invalid type: floating point `86400.0`, expected i64"},
      {"policy: users null", outcome<Policy>, R"({"allow_users":null})", "invalid type: null, expected a sequence"},
      {"policy: user a number", outcome<Policy>, R"({"allow_users":[1]})",
       "invalid type: integer `1`, expected a string"},
      // Personal accounts.
      {"email: without names", outcome<EmailForm>, R"({"email":"e","password":"p","challenge":"c","code":"1"})", "ok"},
      {"email: without code", outcome<EmailForm>, R"({"email":"e","password":"p","challenge":"c"})",
       "missing field `code`"},
      {"email: without email and code", outcome<EmailForm>, R"({"password":"p","challenge":"c"})",
       "missing field `email`"},
      {"email: array of 1", outcome<EmailForm>, R"(["e"])",
       "invalid length 1, expected struct EmailForm with 6 elements"},
      {"email: array of 3", outcome<EmailForm>, R"(["e","p",null])",
       "invalid length 4, expected struct EmailForm with 6 elements"},
      {"email: array of 5", outcome<EmailForm>, R"(["e","p",null,null,"c"])",
       "invalid length 5, expected struct EmailForm with 6 elements"},
      {"personal send: defaults", outcome<PersonalSendRequest>,
       R"({"input":"/a","to":[],"require_approval":true,"one_time":false})", "ok"},
      {"personal send: no one_time", outcome<PersonalSendRequest>, R"({"input":"/a","to":[],"require_approval":true})",
       "missing field `one_time`"},
      {"personal send: fraction", outcome<PersonalSendRequest>,
       R"({"input":"/a","to":[],"require_approval":true,"one_time":false,"expires_at":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {"personal send: too large", outcome<PersonalSendRequest>,
       R"({"input":"/a","to":[],"require_approval":true,"one_time":false,"expires_at":10000000000000000000})",
       "invalid value: integer `10000000000000000000`, expected i64"},
      {"personal send: negative", outcome<PersonalSendRequest>,
       R"({"input":"/a","to":[],"require_approval":true,"one_time":false,"expires_at":-5})", "ok"},
      {"personal send: output", outcome<PersonalSendRequest>,
       R"({"input":"/a","to":[],"require_approval":true,"one_time":false,"output":"/b/a.tuq"})", "ok"},
      {"personal send: output a number", outcome<PersonalSendRequest>,
       R"({"input":"/a","to":[],"require_approval":true,"one_time":false,"output":1})",
       "invalid type: integer `1`, expected path string"},
      {"personal send: input null", outcome<PersonalSendRequest>,
       R"({"input":null,"to":[],"require_approval":true,"one_time":false})",
       "invalid type: null, expected path string"},
      {"update file: empty", outcome<UpdateFileRequest>, "{}", "ok"},
      {"update file: revoke null", outcome<UpdateFileRequest>, R"({"revoke":null})",
       "invalid type: null, expected a boolean"},
      {"update file: unknown key", outcome<UpdateFileRequest>, R"({"expiry":1})",
       "unknown field `expiry`, expected one of `require_approval`, `one_time`, `expires_at`, `view_only`, "
       "`allow_share_requests`, `revoke`, `revoke_recipients`"},
      {"update file: eight elements", outcome<UpdateFileRequest>, "[null,null,null,null,null,false,[],1]",
       "invalid length 8, expected fewer elements in array"},
      // Setup and sending.
      {"send: output null", outcome<SendRequest>,
       R"({"input":"/a","output":null,"recipient":"r","policy":"p","signing_key":"k"})", "ok"},
      {"send: register null", outcome<SendRequest>,
       R"({"input":"/a","recipient":"r","policy":"p","signing_key":"k","register":null})",
       "invalid type: null, expected a boolean"},
      {"send: input twice before missing", text_outcome<SendRequest>, R"({"input":"/a","input":"/b"})",
       "duplicate field `input`"},
      {"send: recipient named first", outcome<SendRequest>, R"({"input":"/a","policy":"p"})",
       "missing field `recipient`"},
      {"send: huge expiry", outcome<SendRequest>,
       R"({"input":"/a","recipient":"r","policy":"p","signing_key":"k","expires_at":18446744073709551615})",
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"send: array of four", outcome<SendRequest>, R"(["/a",null,"r","p"])",
       "invalid length 7, expected struct SendRequest with 9 elements"},
      {"setup: array of four", outcome<SetupForm>, R"(["s","r","o","c"])", "ok"},
      {"setup: array of seven", outcome<SetupForm>, R"(["s","r","o","c",false,null,1])",
       "invalid length 7, expected fewer elements in array"},
      {"setup: dev a string", outcome<SetupForm>,
       R"({"service_url":"s","registry_key":"r","org_id":"o",)"
       R"("idp_client_id":"c","dev":"true"})",
       "invalid type: string \"true\", expected a boolean"},
  };
  // The messages are compared whole, so the order of checks counts too. An object lacking several
  // fields names the first in the record's order, and a repeated key is reported before a missing
  // one.
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(c.input), c.expected);
  }
}

TEST(ArgumentRecords, ReadValuesAreTakenUnchanged) {
  // The blank group_claim comes back as two blanks: reading neither trims a text nor turns it into
  // an absent value.
  auto onboard = read_argument<OnboardRequest>(parsed(std::string(seven_onboard) + R"(,"group_claim":"  "})"));
  ASSERT_TRUE(onboard);
  EXPECT_EQ(onboard->group_claim, "  ");
  EXPECT_FALSE(onboard->dev);
  EXPECT_FALSE(onboard->key_agent_url);

  // The array stops after the required fields, so dev takes its default of false and the output
  // folder stays absent.
  auto setup = read_argument<SetupForm>(parsed(R"(["s","r","o","c"])"));
  ASSERT_TRUE(setup);
  EXPECT_FALSE(setup->dev);
  EXPECT_FALSE(setup->default_output_dir);

  auto update = read_argument<UpdateFileRequest>(parsed("{}"));
  ASSERT_TRUE(update);
  // Absent options are left out when the record is written, while revoke, a boolean with a
  // default, is written even though the input did not have it.
  EXPECT_EQ(json::encode(*update), R"({"revoke":false})");
}

TEST(ArgumentRecords, InvalidArgumentsText) {
  // The text names the argument and the command and then adds the reader's message unchanged,
  // which is why the messages above carry no position.
  EXPECT_EQ(invalid_args_text("req", "send", "missing field `input`"),
            "invalid args `req` for command `send`: missing field `input`");
}

TEST(EmailForm, CheckedBeforeAnyRequest) {
  // 32 hexadecimal digits, which stand for 16 bytes. The other challenges are cut from it or added
  // to it, so each differs from a valid one in a single respect.
  const std::string upper = "00112233445566778899AABBCCDDEEFF";
  struct CheckCase {
    const char* name;
    std::string challenge;
    // Absent and empty are different inputs here: a first name without a last name is refused,
    // while two empty names pass.
    std::optional<std::string> first;
    std::optional<std::string> last;
    std::string expected;
  };
  // Blanks around the challenge are dropped before its digits are counted, so the first row passes
  // with 34 characters, while 31 or 33 digits fail. The last row has two faults, a bad challenge
  // and a lone first name, and expects the challenge message, which fixes the order of the checks.
  const std::vector<CheckCase> cases = {
      {"upper case with blanks", " " + upper + "\n", std::nullopt, std::nullopt, "ok"},
      {"31 digits", upper.substr(1), std::nullopt, std::nullopt, "ask for a new code"},
      {"33 digits", upper + "0", std::nullopt, std::nullopt, "ask for a new code"},
      {"not hex", "g" + upper.substr(1), std::nullopt, std::nullopt, "ask for a new code"},
      {"first name only", upper, "Ann", std::nullopt, "enter your first and last name"},
      {"empty names", upper, "", "", "ok"},
      {"bad challenge first", "x", "Ann", std::nullopt, "ask for a new code"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a valid sample and replaces only the three fields under test, so a refusal can
    // come from nothing else.
    EmailForm form = samples::email_form();
    form.challenge = c.challenge;
    form.first_name = c.first;
    form.last_name = c.last;
    // The form is moved in and must not be used afterwards; what later steps need is in the
    // returned value.
    auto checked = check_email_form(std::move(form));
    if (c.expected == "ok") {
      ASSERT_TRUE(checked);
      // The challenge is held as bytes after the check, so the upper case of the input is gone
      // when it is written out again.
      EXPECT_EQ(crypto::to_hex(checked->challenge), "00112233445566778899aabbccddeeff");
      EXPECT_EQ(checked->email, "ann@example.com");
    } else {
      ASSERT_FALSE(checked);
      // All refusals share one kind, so only the message tells a bad challenge from an incomplete
      // name.
      EXPECT_EQ(checked.error().kind, "invalid");
      EXPECT_EQ(checked.error().message, c.expected);
    }
  }
}

TEST(CodePurpose, OnlyTheExactNames) {
  EXPECT_EQ(parse_code_purpose("sign_up"), CodePurpose::sign_up);
  EXPECT_EQ(parse_code_purpose("reset_password"), CodePurpose::reset_password);
  // A shortened name, a different case, a leading blank and an empty text are all refused: unlike
  // the email challenge, a purpose is neither trimmed nor folded to one case.
  for (const char* text : {"reset", "Sign_up", " sign_up", ""}) {
    auto purpose = parse_code_purpose(text);
    ASSERT_FALSE(purpose) << text;
    EXPECT_EQ(purpose.error().kind, "invalid");
    EXPECT_EQ(purpose.error().message, "unknown code purpose");
  }
}

TEST(Pick, NamesOutsideTheSevenAreRefused) {
  // The inner quotes belong to the JSON, so the argument is a string value and not an object. The
  // variant is read from that bare string.
  auto pick = read_argument<Pick>(parsed(R"("output_dir")"));
  ASSERT_TRUE(pick);
  EXPECT_EQ(*pick, Pick::output_dir);
  // The message lists the accepted names in a fixed order, so adding, renaming or moving one
  // changes this text.
  EXPECT_EQ(read_argument<Pick>(parsed(R"("folder")")).error(),
            "unknown variant `folder`, expected one of `send_file`, `send_folder`, `artifact`, `signing_key`, "
            "`config`, `output_dir`, `send_output_dir`");
}

}  // namespace
}  // namespace tuq::app
