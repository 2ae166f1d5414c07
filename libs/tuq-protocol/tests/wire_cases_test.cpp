// The particular rules of single records and decoders, as the exchanges rely on
// them; the rules every record shares are checked in record_table_test.cpp.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "samples.hpp"

namespace tuq::protocol::wire {
namespace {

// Feeds literal JSON to the wire decoders and compares the outcome, or the exact error wording and
// column, with fixed strings; writers are checked against the exact text they produce. Most tests
// build a table of bodies, reduce each decode to "ok" or its error text through a small helper,
// and loop over the rows so that a failure names its case. Accepted bodies are then decoded again
// where the resulting fields matter. The tests share no mutable state and can run in any order,
// but key order, spacing and columns in the literals are part of what is compared.
template <class Decode>
std::string outcome(Decode decode, std::string_view body) {
  auto value = decode(body);
  return value ? std::string("ok") : value.error().text();
}

// The count is of hex digits, not bytes: 32 digits make a 16-byte id and 64 a 32-byte fingerprint.
// Tests pass an odd count, or an upper-case digit, to probe those rules.
std::string hex(std::size_t digits, char c = 'a') { return std::string(digits, c); }

// A round trip shows only that writer and reader agree with each other. The exact spellings are
// pinned by the key-kind loop here and by the next test's error texts.
TEST(WireEnumerations, EverySpellingReadsAndWritesBack) {
  // Takes the enum by value and recovers its type with decltype, so one lambda serves the
  // different enums. A failed encode throws from value(), while a failed decode just makes the
  // result false.
  const auto round_trip = [](auto value) {
    using E = decltype(value);
    const std::string text = json::encode(value).value();
    auto back = json::decode<E>(text);
    return back && *back == value;
  };
  // The bounds are written by hand and assume enumerators numbered from zero without gaps. An
  // enumerator added at the end isn't covered until its bound is raised; three key statuses, for
  // example, means casting 0, 1 and 2.
  for (std::uint8_t i = 0; i < 3; ++i) EXPECT_TRUE(round_trip(static_cast<KeyStatus>(i)));
  for (std::uint8_t i = 0; i < 8; ++i) EXPECT_TRUE(round_trip(static_cast<ErrorCode>(i)));
  for (std::uint8_t i = 0; i < 2; ++i) EXPECT_TRUE(round_trip(static_cast<RequestKind>(i)));
  for (std::uint8_t i = 0; i < 6; ++i) EXPECT_TRUE(round_trip(static_cast<ShareState>(i)));
  for (std::uint8_t i = 0; i < 6; ++i) EXPECT_TRUE(round_trip(static_cast<RecipientState>(i)));
  for (std::uint8_t i = 0; i < 3; ++i) EXPECT_TRUE(round_trip(static_cast<CodePurpose>(i)));
  for (std::uint8_t i = 0; i < 2; ++i) EXPECT_TRUE(round_trip(static_cast<KeysChoice>(i)));
  for (std::uint8_t i = 0; i < 2; ++i) EXPECT_TRUE(round_trip(static_cast<OpenMode>(i)));
  for (std::uint8_t i = 0; i < 2; ++i) EXPECT_TRUE(round_trip(static_cast<ReleaseStatus>(i)));
  // Key kinds go through an explicit codec instead of the default one, so writer and reader are
  // driven directly. The list of kinds comes from the crypto side, which lets a kind added there
  // be tested without touching this loop.
  for (crypto::KeyKind kind : crypto::all_key_kinds) {
    json::Writer writer;
    KeyKindCodec::write(writer, kind);
    EXPECT_EQ(writer.text(), "\"" + std::string(crypto::key_kind_name(kind)) + "\"");
    json::Reader reader(writer.text());
    crypto::KeyKind back{};
    // ASSERT ends the test on a failed read; otherwise the comparison below would look at the
    // value-initialised kind, which could happen to equal the expected one.
    ASSERT_TRUE(KeyKindCodec::read(reader, back));
    EXPECT_EQ(back, kind);
  }
  EXPECT_EQ(error_code_text(ErrorCode::declined), "the sender declined");
  EXPECT_EQ(error_code_text(ErrorCode::view_only), "this file is view-only; the sender hasn't allowed sharing");
}

// Spellings are matched byte for byte: no case folding, no trimming, and no swapping of underscore
// and blank. The column in an error is that of the closing quote, so "Active" with its two quotes
// gives column 8.
TEST(WireEnumerations, SpellingsAreExact) {
  struct Case {
    const char* name;
    // A plain function pointer lets rows for different enums share one table. The reader lambdas
    // below convert to it only because they capture nothing; adding a capture would stop the table
    // compiling.
    std::string (*read)(std::string_view);
    const char* json;
    const char* result;
  };
  const auto status = [](std::string_view t) {
    auto r = json::decode<KeyStatus>(t);
    return r ? std::string("ok") : r.error().text();
  };
  // The codec has to be named as the second template argument here, as key kinds don't use the
  // default one.
  const auto kind = [](std::string_view t) {
    auto r = json::decode<crypto::KeyKind, KeyKindCodec>(t);
    return r ? std::string("ok") : r.error().text();
  };
  const auto request = [](std::string_view t) {
    auto r = json::decode<RequestKind>(t);
    return r ? std::string("ok") : r.error().text();
  };
  const auto recipient = [](std::string_view t) {
    auto r = json::decode<RecipientState>(t);
    return r ? std::string("ok") : r.error().text();
  };
  // Two wordings depend on the number of spellings: with two the message says "expected `open` or
  // `share`", with more it says "expected one of". A one-member object with a null value also
  // counts as a spelling, whereas a bare number or null fails as "expected value" at its first
  // character.
  const Case cases[] = {
      {"capital first letter", status, "\"Active\"",
       "unknown variant `Active`, expected one of `active`, `retired`, `revoked` at line 1 column 8"},
      {"blank inside the quotes", status, "\" active\"",
       "unknown variant ` active`, expected one of `active`, `retired`, `revoked` at line 1 column 9"},
      {"one-member object", status, "{\"revoked\":null}", "ok"},
      {"kind without its last part", kind, "\"ed25519-mldsa87\"",
       "unknown variant `ed25519-mldsa87`, expected one of `ed25519`, `x25519`, `xwing`, `ed25519-mldsa65`, `mlkem1024-p384`, "
       "`ed25519-mldsa87-slhdsa` at line 1 column 17"},
      {"position as a number", request, "0", "expected value at line 1 column 1"},
      {"null", request, "null", "expected value at line 1 column 1"},
      {"two spellings", request, "\"close\"", "unknown variant `close`, expected `open` or `share` at line 1 column 7"},
      {"underscore spelling", recipient, "\"not_opened\"", "ok"},
      {"spaced spelling", recipient, "\"not opened\"",
       "unknown variant `not opened`, expected one of `not_opened`, `requested`, `approved`, `opened`, `declined`, `revoked` "
       "at line 1 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.result) << c.name;
}

// The status argument of the key-status command arrives as a parsed value.
TEST(WireEnumerations, ParsedKeyStatusArgument) {
  struct Case {
    const char* json;
    const char* result;
  };
  // A parsed value no longer knows where it stood in the text, so these messages carry no line or
  // column. The number also fails differently: "invalid type: integer `1`" here, against "expected
  // value" when the text is read directly.
  const Case cases[] = {
      {"\"retired\"", "ok"},
      {"\"frozen\"", "unknown variant `frozen`, expected one of `active`, `retired`, `revoked`"},
      {"1", "invalid type: integer `1`, expected string or map"},
      {"{\"active\":null}", "ok"},
  };
  for (const auto& c : cases) {
    auto value = json::parse_value(c.json);
    ASSERT_TRUE(value);
    auto status = json::from_value<KeyStatus>(*value);
    EXPECT_EQ(status ? "ok" : status.error().text(), c.result) << c.json;
  }
}

// Strictness differs by record and must stay so: service info, signed records and key entries
// refuse unknown keys, while agent keys, discovery, the token response and the key set skip them.
TEST(WireService, RecordsAsTheExchangesNeedThem) {
  const std::string id32 = hex(32);
  // Upper-case digits are used on purpose, since the array row below must accept them.
  const std::string fingerprint = hex(64, 'F');
  // The five fields in declaration order without the brackets, so that the row can wrap them as an
  // array. Records can be read by position as well as by key.
  const std::string info = fmt::format(R"("svc","{}","{}","{}","{}")", hex(4), hex(4), hex(4), fingerprint);
  struct Case {
    const char* name;
    std::string result;
    std::string expected;
  };
  // In these rows a bad hex string in an array is reported one column after its closing quote, but
  // in an object on the quote itself. With 63 digits the opening quote is column 17, the last
  // digit 80, the closing quote 81, and the error says 82. The registry key of 8194 'z' characters
  // isn't hex at all, yet it fails as too large, so length is checked before digits. 63 digits
  // fail as odd; 66 are even but make 33 bytes and fail on length.
  const Case cases[] = {
      {"service info with an extra key",
       outcome(
           decode_service_info,
           fmt::format(
               R"({{"service_id":"s","kem_public":"","grant_public":"","registry_public":"","registry_fingerprint":"{}","version":1}})",
               fingerprint)),
       "unknown field `version`, expected one of `service_id`, `kem_public`, `grant_public`, `registry_public`, "
       "`registry_fingerprint` at line 1 column 172"},
      {"service info as an array", outcome(decode_service_info, "[" + info + "]"), "ok"},
      {"service info as an array of four",
       outcome(decode_service_info, fmt::format(R"(["svc","{}","{}","{}"])", hex(4), hex(4), hex(4))),
       "invalid length 4, expected struct ServiceInfo with 5 elements at line 1 column 28"},
      {"service info as a number", outcome(decode_service_info, "7"),
       "invalid type: integer `7`, expected struct ServiceInfo at line 1 column 1"},
      {"fingerprint of 63 digits",
       outcome(decode_service_info, "[" + fmt::format(R"("svc","","","","{}")", hex(63)) + "]"),
       "odd number of digits at line 1 column 82"},
      {"fingerprint of 66 digits",
       outcome(decode_service_info, "[" + fmt::format(R"("svc","","","","{}")", hex(66)) + "]"),
       "invalid string length at line 1 column 85"},
      {"registry key over the hex limit",
       outcome(decode_service_info, "[" + fmt::format(R"("svc","","","{}","{}")", hex(8194, 'z'), fingerprint) + "]"),
       fmt::format("hex value too large at line 1 column {}", 14 + 8194 + 2)},
      {"signed org record with an extra key",
       outcome(decode_signed_org_record, R"({"record":"","signature":"","x":1})"),
       "unknown field `x`, expected `record` or `signature` at line 1 column 31"},
      {"signed org record, record twice with one text",
       outcome(decode_signed_org_record, R"({"record":"YQ==","record":"YQ=="})"),
       "duplicate field `record` at line 1 column 25"},
      {"signed service record without padding",
       outcome(decode_signed_service_record, R"({"record":"YWI","signature":""})"),
       "invalid padding at line 1 column 15"},
      {"agent keys with extra keys of every kind",
       outcome(
           decode_agent_keys,
           fmt::format(
               R"({{"org_id":"o","x":{{"a":[null]}},"keys":[{{"key_id":"{}","kind":"xwing","y":[1,2],"z":null}}],"w":"s"}})",
               id32)),
       "ok"},
      {"agent keys empty", outcome(decode_agent_keys, R"({"org_id":"o","keys":[]})"), "ok"},
      {"agent keys null", outcome(decode_agent_keys, R"({"org_id":"o","keys":null})"),
       "invalid type: null, expected a sequence at line 1 column 25"},
      {"key entry with an extra key",
       outcome(decode_key_entry,
               fmt::format(R"({{"key_id":"{}","kind":"x25519","public_key":"","status":"active","added":1}})", id32)),
       "unknown field `added`, expected one of `key_id`, `kind`, `public_key`, `status` at line 1 column 102"},
      {"error body without detail", outcome(decode_error_body, R"({"error":"declined"})"), "ok"},
      {"error body with an unknown code", outcome(decode_error_body, R"({"error":"teapot","detail":"x"})"),
       "unknown variant `teapot`, expected one of `invalid_request`, `invalid_artifact`, `not_authorized`, `expired_or_revoked`, "
       "`unavailable`, `already_opened`, `declined`, `view_only` at line 1 column 17"},
      {"error body with a numeric detail", outcome(decode_error_body, R"({"error":"declined","detail":5})"),
       "invalid type: integer `5`, expected a string at line 1 column 30"},
      {"discovery without jwks_uri",
       outcome(decode_discovery, R"({"issuer":"i","authorization_endpoint":"a","token_endpoint":"t"})"),
       "missing field `jwks_uri` at line 1 column 64"},
      {"body followed by CR LF", outcome(decode_error_body, "{\"error\":\"declined\"}\r\n"), "ok"},
      {"body followed by another character", outcome(decode_error_body, "{\"error\":\"declined\"}\r\nx"),
       "trailing characters at line 2 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;

  // A null detail reads the same as a missing one: both give an empty optional, not an error and
  // not an empty string.
  auto error = decode_error_body(R"({"error":"declined","detail":null})");
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, (ErrorBody{ErrorCode::declined, std::nullopt}));

  // Forty unknown keys with nested arrays and objects come before the four wanted ones, so
  // skipping has to consume whole values and still find what follows.
  std::string many = "{";
  for (int i = 0; i < 40; ++i) many += fmt::format(R"("extra_{}":[{{"x":{}}}],)", i, i);
  many += R"("issuer":"i","authorization_endpoint":"a","token_endpoint":"t","jwks_uri":"j"})";
  EXPECT_EQ(outcome(decode_discovery, many), "ok");

  // Only the id token is compared; the other four members are there to be skipped without an
  // error.
  auto token = decode_token_response(
      R"({"access_token":"a","token_type":"Bearer","expires_in":3600,"refresh_token":"r","id_token":"i.d.t"})");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->id_token, "i.d.t");

  // Keys of the set are kept as JSON objects, not as a fixed record, so members such as "kid" are
  // looked up by name and a missing one shows as a null pointer.
  auto jwks = decode_jwk_set(R"({"keys":[{"kty":"OKP","kid":"a"}],"other":1})");
  ASSERT_TRUE(jwks);
  ASSERT_EQ(jwks->keys.size(), 1U);
  EXPECT_NE(jwks->keys[0].find("kid"), nullptr);

  // Hex is read in either case and written in lower case. An id of 32 'C' and a public key "ABCD"
  // come back as 32 'c' and "abcd", so text compared after a round trip must be lower case.
  auto entry = decode_key_entry(
      fmt::format(R"({{"key_id":"{}","kind":"ed25519","public_key":"ABCD","status":"revoked"}})", hex(32, 'C')));
  ASSERT_TRUE(entry);
  EXPECT_EQ(write_key_entry(*entry),
            fmt::format(R"({{"key_id":"{}","kind":"ed25519","public_key":"abcd","status":"revoked"}})", hex(32, 'c')));
  // An update's package, as the offer handed to the interface carries it.
  EXPECT_EQ(json::encode(PlatformRelease{"https://u/p", 42, "ab", "sig"}),
            R"({"url":"https://u/p","size":42,"sha512":"ab","signature":"sig"})");
}

// The status member picks the variant, and it may stand anywhere in the object. The other members
// therefore can't be judged until the status has been found.
TEST(WireRelease, PersonalReleaseResponseIsTaggedByStatus) {
  const std::string id32 = hex(32, 'B');
  // Base64 of "ab" and "a". It is inserted below as a format argument, so its braces are single
  // here while those in the format strings are doubled.
  const std::string share = R"({"encapped_key":"YWI=","ciphertext":"YQ=="})";
  struct Case {
    const char* name;
    std::string body;
    std::string result;
  };
  // Errors in finding the status carry a position; errors in the chosen variant's own members
  // don't. Thus status "done" fails at column 16, but a missing `expires_at` has no column. In the
  // array form the status comes first and isn't counted: ["pending", id] is reported as length 1
  // of 3, and ["released", share, true, 1] as length 3 of 2. A null in the sender's place is
  // accepted.
  const Case cases[] = {
      {"pending", fmt::format(R"({{"status":"pending","request_id":"{}","sender_email":"s@x","expires_at":5}})", id32),
       "ok"},
      {"pending without sender", fmt::format(R"({{"status":"pending","request_id":"{}","expires_at":5}})", id32), "ok"},
      {"pending without expiry", fmt::format(R"({{"status":"pending","request_id":"{}"}})", id32),
       "missing field `expires_at`"},
      {"released, status last", fmt::format(R"({{"share":{},"status":"released"}})", share), "ok"},
      {"released with an extra key", fmt::format(R"({{"status":"released","share":{},"x":1}})", share),
       "unknown field `x`, expected `share` or `view_only`"},
      {"released with a key given twice", fmt::format(R"({{"status":"released","share":{},"share":{}}})", share, share),
       "duplicate field `share`"},
      {"other status", R"({"status":"done"})",
       "unknown variant `done`, expected `pending` or `released` at line 1 column 16"},
      {"status not a string", R"({"status":1})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 11"},
      {"status twice", R"({"status":"pending","status":"pending"})", "duplicate field `status` at line 1 column 28"},
      {"no status", R"({"view_only":true})", "missing field `status` at line 1 column 18"},
      {"not an object", "[]", "missing field `status` at line 1 column 2"},
      {"a number", "5",
       "invalid type: integer `5`, expected internally tagged enum PersonalReleaseResponse at line 1 column 1"},
      {"array form", fmt::format(R"(["pending","{}",null,7])", id32), "ok"},
      {"array form too short", fmt::format(R"(["pending","{}"])", id32),
       "invalid length 1, expected struct variant PersonalReleaseResponse::Pending with 3 elements"},
      {"array form too long", fmt::format(R"(["released",{},true,1])", share),
       "invalid length 3, expected 2 elements in sequence"},
      {"bad share", R"({"status":"released","share":7})", "invalid type: integer `7`, expected struct SealedShare"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(decode_personal_release_response, c.body), c.result) << c.name;

  auto released = decode_personal_release_response(fmt::format(R"({{"share":{},"status":"released"}})", share));
  ASSERT_TRUE(released);
  // The pointer is null if the body was read as the other variant, hence the ASSERT before it is
  // used. The status stands last in this body, so the checks below also show that the share before
  // it is kept intact.
  const auto* share_of = std::get_if<ReleasedShare>(&*released);
  ASSERT_NE(share_of, nullptr);
  // The body has no `view_only` key, and a missing one means false.
  EXPECT_FALSE(share_of->view_only);
  EXPECT_EQ(share_of->share.ciphertext, crypto::Bytes{0x61});

  // Written with the tag first, and read back.
  for (const PersonalReleaseResponse& value :
       {PersonalReleaseResponse(samples::pending_release()), PersonalReleaseResponse(samples::released_share())}) {
    // The codec is named explicitly because the variant's tag is written by it. The check on the
    // opening text matters beyond the round trip: the reader would accept a later status too.
    const std::string text = json::encode<PersonalReleaseResponse, PersonalReleaseResponseCodec>(value).value();
    EXPECT_TRUE(text.starts_with("{\"status\":\"")) << text;
    auto back = decode_personal_release_response(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, value);
  }
}

// Byte fields aren't all written alike: header regions, payloads and signatures are base64, while
// client keys, transaction ids and key ids are lower-case hex.
TEST(WireRelease, BodiesCarryTheirKeysInOrder) {
  auto read = decode_release_response(fmt::format(
      R"({{"share":{{"encapped_key":"","ciphertext":""}},"grant":{{"payload":"YWJj","signature":"YQ==","key_id":"{}"}}}})",
      hex(32, 'D')));
  ASSERT_TRUE(read);
  // Members are filled by position, so reordering the struct changes what this builds. Bytes 1 and
  // 2 become "AQI=" in base64, and 0xAB becomes "ab" in hex. The grant is passed on from the
  // response just read, with its key id turning from 'D' to 'd'.
  AgentReleaseRequest agent{crypto::Bytes{1, 2}, "tok", crypto::Bytes{0xAB}, samples::id(0), read->grant};
  EXPECT_EQ(
      write_body(agent),
      fmt::format(
          R"({{"header_region":"AQI=","id_token":"tok","client_key":"ab","txn":"{}","grant":{{"payload":"YWJj","signature":"YQ==","key_id":"{}"}}}})",
          crypto::to_hex(samples::id(0)), hex(32, 'd')));
  // The share itself is complete, so the failure is reported at the outer closing brace, character
  // 45 of the body.
  EXPECT_EQ(outcome(decode_release_response, R"({"share":{"encapped_key":"","ciphertext":""}})"),
            "missing field `grant` at line 1 column 45");
  // Only the mode matters here, so the byte and token members are left empty and just the end of
  // the body is compared.
  PersonalReleaseRequest personal{{}, {}, {}, {}, OpenMode::view};
  EXPECT_TRUE(write_body(personal).value().ends_with(R"(,"mode":"view"})"));
  EXPECT_EQ(write_body(OpenedReceipt{samples::id(1), samples::id(2)}),
            fmt::format(R"({{"artifact_id":"{}","txn":"{}"}})", crypto::to_hex(samples::id(1)),
                        crypto::to_hex(samples::id(2))));
  EXPECT_EQ(write_body(ArtifactRegistration{{0x61, 0x62}, {}}), R"({"header_region":"YWI=","trailer":""})");
}

TEST(WireOrg, OverviewAndBodies) {
  const std::string key =
      fmt::format(R"({{"key_id":"{}","kind":"ed25519","public_key":"","status":"active","created_at":1}})", hex(32));
  // The extra members go in just before "admins" and must bring their own trailing comma, or be
  // empty. They are inserted as an argument, so braces inside them aren't doubled.
  const auto overview = [&](std::string_view extra) {
    return fmt::format(
        R"({{"org_id":"o","display_name":"d","domain":"x","idp_issuer":"i","idp_client_id":"c","group_claim":"g",{}"admins":[],"keys":[{}]}})",
        extra, key);
  };
  // The key agent's address may be missing or null, and unknown members are skipped at this level.
  EXPECT_EQ(outcome(decode_org_overview, overview(R"("verified_at":1,)")), "ok");
  EXPECT_EQ(outcome(decode_org_overview, overview(R"("verified_at":1,"key_agent_url":null,"future":{"a":{"b":[]}},)")),
            "ok");
  // Unlike the address, the verification time is required and must be a number: null and absence
  // fail with different messages. Only the start is compared, leaving the position out.
  EXPECT_TRUE(
      outcome(decode_org_overview, overview(R"("verified_at":null,)")).starts_with("invalid type: null, expected i64"));
  EXPECT_TRUE(outcome(decode_org_overview, overview("")).starts_with("missing field `verified_at`"));
  auto read = decode_org_overview(overview(R"("verified_at":1,)"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->key_agent_url, std::nullopt);
  ASSERT_EQ(read->keys.size(), 1U);
  EXPECT_EQ(read->keys[0].retired_at, std::nullopt);

  // An absent key agent is written as null, not left out. The same holds for the display name in
  // the settings form below.
  EXPECT_EQ(
      write_body(RegisterOrgRequest{"o", "d", "x", "i", "c", "groups", std::nullopt}),
      R"({"org_id":"o","display_name":"d","domain":"x","idp_issuer":"i","idp_client_id":"c","group_claim":"groups","key_agent_url":null})");
  EXPECT_EQ(write_body(OrgSettingsForm{std::nullopt, "https://a", false}),
            R"({"display_name":null,"key_agent_url":"https://a","remove_key_agent":false})");
  EXPECT_EQ(write_body(PutKeyRequest{crypto::KeyKind::MlKem1024P384, {0xAB, 0xCD}, KeyStatus::active}),
            R"({"kind":"mlkem1024-p384","public_key":"abcd","status":"active"})");
  // The revocation request has no fields, but its body is still the JSON value null rather than
  // empty text.
  EXPECT_EQ(revocation_body, "null");

  // The settings form from the interface: every key may be missing.
  auto empty = json::decode<OrgSettingsForm>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, OrgSettingsForm{});
  // A missing flag takes its default, but null isn't accepted in place of a boolean.
  EXPECT_FALSE(json::decode<OrgSettingsForm>(R"({"remove_key_agent":null})"));
}

// Parameters are written in a fixed order: limit, then before_seq, then event. An empty event is
// left out like an absent one, and a negative sequence number is written as it stands.
TEST(WireAudit, QueryPolicyAndMap) {
  EXPECT_EQ(audit_query_text({200, std::nullopt, std::nullopt}), "limit=200");
  EXPECT_EQ(audit_query_text({200, 42, "policy_changed"}), "limit=200&before_seq=42&event=policy_changed");
  EXPECT_EQ(audit_query_text({5, -3, ""}), "limit=5&before_seq=-3");
  // Form encoding turns a blank into '+', so a literal '+' must become %2B or the two would read
  // alike.
  EXPECT_EQ(audit_query_text({5, std::nullopt, "a b+c"}), "limit=5&event=a+b%2Bc");

  // An empty object is a valid policy whose lists are empty and whose limits are unset. Writing it
  // back spells out the six keys, using [] for lists and null for limits, so reading and writing
  // don't preserve the text.
  auto empty = decode_policy("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Policy{});
  EXPECT_EQ(
      write_body(*empty),
      R"({"allow_users":[],"allow_groups":[],"require_acr":[],"max_age_secs":null,"not_before":null,"not_after":null})");
  // Null is refused for a list although a missing list is fine; for an optional number, as on the
  // next check, null means unset.
  EXPECT_EQ(outcome(decode_policy, R"({"allow_users":null})"),
            "invalid type: null, expected a sequence at line 1 column 19");
  EXPECT_EQ(outcome(decode_policy, R"({"max_age_secs":null})"), "ok");
  EXPECT_EQ(outcome(decode_policy, R"({"allow_users":["a",1]})"),
            "invalid type: integer `1`, expected a string at line 1 column 21");

  // In this map a repeated key replaces the earlier entry, unlike a repeated field in a record,
  // which is an error. The second "b" wins whole: its groups are kept and the first one's users
  // are gone, not merged. The map is also ordered by key, so "a" comes first although the text
  // begins with "b".
  auto policies = decode_policies(R"({"b":{"allow_users":["x"]},"a":{},"b":{"allow_groups":["g"]}})");
  ASSERT_TRUE(policies);
  ASSERT_EQ(policies->size(), 2U);
  EXPECT_EQ(policies->begin()->first, "a");
  EXPECT_EQ(policies->at("b").allow_groups, std::vector<std::string>{"g"});
  EXPECT_TRUE(policies->at("b").allow_users.empty());
  EXPECT_EQ(json::encode(*policies).value().substr(0, 6), R"({"a":{)");
  EXPECT_TRUE(outcome(decode_policies, R"({"a":{"extra":1}})").starts_with("unknown field `extra`"));

  // An empty page still needs its `chain_valid` flag; the missing flag is an error rather than a
  // silent false.
  EXPECT_EQ(outcome(decode_audit_page, R"({"entries":[],"chain_valid":false})"), "ok");
  EXPECT_TRUE(outcome(decode_audit_page, R"({"entries":[]})").starts_with("missing field `chain_valid`"));
  // Audit entries skip unknown members, in contrast to policies above, which refuse them. A null
  // subject reads as absent.
  auto page = decode_audit_page(
      R"({"entries":[{"seq":2,"at":1,"event":"e","hash":"h","subject":null,"x":{"y":[]}}],"chain_valid":true})");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->entries.at(0).subject, std::nullopt);
}

TEST(WireAccount, RepliesAndBodies) {
  const std::string id32 = hex(32, 'E');
  EXPECT_TRUE(
      outcome(decode_account, R"({"account":"a","email":"e","issuer":"i","created_at":1,"display_name":"x"})")
          .starts_with("unknown field `display_name`, expected one of `account`, `email`, `issuer`, `created_at`"));
  EXPECT_TRUE(
      outcome(decode_account, R"({"account":"a","email":"e","created_at":1})").starts_with("missing field `issuer`"));
  // The optional kind member is placed first and must bring its own trailing comma. Being first,
  // its null value begins at column 9: one brace, six characters of key, one colon, then the
  // value.
  const auto request = [&](std::string_view kind) {
    return fmt::format(R"({{{}"request_id":"{}","artifact_id":"{}","requester":"r","requested_at":1,"expires_at":2}})",
                       kind, id32, id32);
  };
  // Without a kind the request counts as one to open; null isn't taken as absence and fails.
  auto open = decode_approval_request(request(""));
  ASSERT_TRUE(open);
  EXPECT_EQ(open->kind, RequestKind::open);
  auto share = decode_approval_request(request(R"("kind":"share",)"));
  ASSERT_TRUE(share);
  EXPECT_EQ(share->kind, RequestKind::share);
  EXPECT_EQ(outcome(decode_approval_request, request(R"("kind":null,)")), "expected value at line 1 column 9");
  EXPECT_EQ(outcome(decode_approval_requests, "[]"), "ok");
  // Column 0 puts the error before the opening brace, unlike the wrong-type errors for numbers,
  // which point at the value itself.
  EXPECT_EQ(outcome(decode_approval_requests, "{}"), "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(outcome(decode_account_name, "{}"), "ok");
  EXPECT_EQ(outcome(decode_account_name, R"({"first_name":"a","first_name":"a"})"),
            "duplicate field `first_name` at line 1 column 30");

  // Start from the full sample and clear both names, to show that unset names are left out of the
  // body instead of being written as null. Seven members remain.
  EmailSignUpRequest sign_up = samples::email_sign_up_request();
  sign_up.first_name.reset();
  sign_up.last_name.reset();
  const crypto::SecretBytes body = write_email_sign_up_request(sign_up).value();
  // The body is held as secret bytes with an explicit size, so the text is built from pointer and
  // length, not from a terminated string.
  const std::string text(reinterpret_cast<const char*>(body.data()), body.size());
  auto keys = json::parse_value(text);
  ASSERT_TRUE(keys);
  const json::Object* members = keys->as_object();
  // The conditional guards against a null pointer when the body isn't an object; the check then
  // fails with 0 against 7 instead of crashing.
  EXPECT_EQ(members ? members->size() : 0U, 7U);
  // The quote inside the password must be escaped. With no names set, the signing key follows the
  // password directly, which also fixes the place where names would go.
  EXPECT_NE(text.find(R"("password":"pa\"ss","signing_public":)"), std::string::npos) << text;
  // Setting one name only shows that the two are independent: it appears just before the signing
  // key, and no last name is written.
  sign_up.first_name = "Ann";
  const crypto::SecretBytes with_first = write_email_sign_up_request(sign_up).value();
  EXPECT_NE(std::string_view(reinterpret_cast<const char*>(with_first.data()), with_first.size())
                .find(R"("first_name":"Ann","signing_public")"),
            std::string_view::npos);

  const crypto::SecretBytes change =
      write_password_change_request({samples::secret("a"), samples::secret("b")}).value();
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(change.data()), change.size()),
            R"({"current_password":"a","new_password":"b"})");
  const crypto::SecretBytes reset = write_password_reset_request(samples::password_reset_request()).value();
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(reset.data()), reset.size()),
            fmt::format(R"({{"challenge":"{}","code":"123456","email":"a@example.com","new_password":")"
                        "n\xc3\xa9w pass"
                        R"("}})",
                        crypto::to_hex(samples::id(0x11))));
  // Empty names are real values here and are written as empty strings, unlike the unset names of
  // the sign-up body.
  EXPECT_EQ(write_body(NameChangeRequest{"", ""}), R"({"first_name":"","last_name":""})");
  EXPECT_EQ(write_body(EmailCodeRequest{"a@b", CodePurpose::sign_in}), R"({"email":"a@b","purpose":"sign_in"})");
  EXPECT_EQ(write_body(ProviderSignUpRequest{"i", "t", {1}, {2}, false}),
            R"({"issuer":"i","id_token":"t","signing_public":"01","kem_public":"02","reset":false})");
}

// Records nested in a history or status stay strict: one bad element fails the whole reply, and no
// partial list is returned.
TEST(WireFiles, HistoryStatusAndBodies) {
  const std::string id32 = hex(32, 'A');
  const std::string rules = R"({"require_approval":true,"one_time":false})";
  // The rules and the recipient are inserted as JSON text, so a row can break one part and keep
  // the rest valid. An empty recipient gives an empty list, and the negative creation time is
  // deliberate: times are signed.
  const auto status = [&](std::string_view rules_text, std::string_view recipient) {
    return fmt::format(R"({{"artifact_id":"{}","sender":"s","created_at":-1,"rules":{},"recipients":[{}]}})", id32,
                       rules_text, recipient);
  };
  // These extra members come last, so they must begin with a comma, not end with one.
  const auto received = [&](std::string_view extra) {
    return fmt::format(R"({{"artifact_id":"{}","sender":"s","created_at":1,"state":"approved"{}}})", id32, extra);
  };
  struct Case {
    const char* name;
    std::string result;
    std::string expected;
  };
  // Column just after the first (or, for a repeated key, the last) occurrence.
  const auto after = [](const std::string& body, std::string_view marker) { return body.find(marker) + marker.size(); };
  // The bodies are kept in variables because their expected columns are computed from the text. A
  // zero-based find result plus the marker's length is the one-based column of the marker's last
  // character.
  const std::string sixth = status(R"({"require_approval":true,"one_time":false,"x":0})", "");
  const std::string other_key = status(rules, R"({"account":"a","state":"opened","seen":1})");
  const std::string bad_element = "{\"sent\":[],\"received\":[" + received(",\"x\":1") + "]}";
  const std::string view_only_null = "{\"sent\":[],\"received\":[" + received(",\"view_only\":null") + "]}";
  // Rules and recipients are left out here, yet the error is about the number: a bad value is
  // reported as soon as it is read, before missing fields are looked for.
  const std::string fraction = fmt::format(R"({{"artifact_id":"{}","sender":"s","created_at":1.5}})", id32);
  // This number is 2^63, one more than the largest signed 64-bit value. It is still recognised as
  // an integer, so the error is "invalid value", not "invalid type".
  const std::string above =
      fmt::format(R"({{"artifact_id":"{}","sender":"s","created_at":9223372036854775808}})", id32);
  const std::string no_one_time = status(R"({"require_approval":true})", "");
  const std::string twice = status(R"({"one_time":true,"one_time":true})", "");
  // A null `view_only` is refused even though the key may be missing. For the repeated key, the
  // last occurrence is searched for and 10 added, the length of "one_time" with its two quotes, so
  // the error falls on the second key.
  const Case cases[] = {
      {"empty history", outcome(decode_history, R"({"sent":[],"received":[]})"), "ok"},
      {"history without received", outcome(decode_history, R"({"sent":[]})"),
       "missing field `received` at line 1 column 11"},
      {"status", outcome(decode_file_status, status(rules, R"({"account":"a","state":"opened"})")), "ok"},
      {"rules with a sixth key", outcome(decode_file_status, sixth),
       fmt::format("unknown field `x`, expected one of `require_approval`, `one_time`, `expires_at`, `view_only`, "
                   "`allow_share_requests` at line 1 column {}",
                   after(sixth, "\"x\""))},
      {"recipient with another key", outcome(decode_file_status, other_key),
       fmt::format(
           "unknown field `seen`, expected one of `account`, `email`, `state`, `requested_at`, `opened_at` at line 1 column {}",
           after(other_key, "\"seen\""))},
      {"bad element fails the history", outcome(decode_history, bad_element),
       fmt::format("unknown field `x`, expected one of `artifact_id`, `sender`, `sender_email`, `created_at`, `state`, "
                   "`requested_at`, `opened_at`, `view_only` at line 1 column {}",
                   after(bad_element, "\"x\""))},
      {"view_only null", outcome(decode_history, view_only_null),
       fmt::format("invalid type: null, expected a boolean at line 1 column {}",
                   after(view_only_null, "\"view_only\":null"))},
      {"created_at 1.5", outcome(decode_file_status, fraction),
       fmt::format("invalid type: floating point `1.5`, expected i64 at line 1 column {}", after(fraction, "1.5"))},
      {"created_at above range", outcome(decode_file_status, above),
       fmt::format("invalid value: integer `9223372036854775808`, expected i64 at line 1 column {}",
                   after(above, "9223372036854775808"))},
      {"artifact id of 33 digits",
       outcome(decode_file_status, fmt::format(R"({{"artifact_id":"{}","sender":"s"}})", hex(33))),
       "odd number of digits at line 1 column 50"},
      {"rules without one_time", outcome(decode_file_status, no_one_time),
       fmt::format("missing field `one_time` at line 1 column {}", after(no_one_time, R"({"require_approval":true})"))},
      {"same key twice with one value", outcome(decode_file_status, twice),
       fmt::format("duplicate field `one_time` at line 1 column {}", twice.rfind("\"one_time\"") + 10)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;

  // Rules with two keys are enough: the expiry and the two other flags take their defaults.
  // Likewise a null sender address reads as absent and a missing `view_only` as false.
  auto read = decode_history("{\"sent\":[" + status(rules, "") + "],\"received\":[" +
                             received(R"(,"sender_email":null)") + "]}");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->received.at(0).sender_email, std::nullopt);
  EXPECT_FALSE(read->received.at(0).view_only);
  EXPECT_EQ(read->sent.at(0).rules, (FileRules{.require_approval = true}));
  EXPECT_EQ(read->sent.at(0).created_at, -1);

  // File rules are written in full, with null for no expiry. The update request below instead
  // leaves out an unset expiry and an empty recipient list, keeping only the revoke flag.
  EXPECT_EQ(
      write_body(FileRules{.require_approval = true}),
      R"({"require_approval":true,"one_time":false,"expires_at":null,"view_only":false,"allow_share_requests":false})");
  EXPECT_EQ(write_body(UpdateFileRequest{}), R"({"revoke":false})");
  UpdateFileRequest expiry;
  expiry.expires_at = 100;
  EXPECT_EQ(write_body(expiry), R"({"expires_at":100,"revoke":false})");
  // This value also serves further down as the fallback when "{}" fails to decode. It differs from
  // a default update, so a failed read can't pass as an empty one.
  UpdateFileRequest revoke;
  revoke.revoke = true;
  EXPECT_EQ(write_body(revoke), R"({"revoke":true})");
  // The flag and the list are independent members; the list is written after the flag and only
  // because it isn't empty.
  UpdateFileRequest recipients;
  recipients.revoke = true;
  recipients.revoke_recipients = {"a", "b"};
  EXPECT_EQ(write_body(recipients), R"({"revoke":true,"revoke_recipients":["a","b"]})");
  EXPECT_EQ(
      write_body(PersonalUpload{{0x61, 0x62}, {0x61}, {}}),
      R"({"header_region":"YWI=","trailer":"YQ==","rules":{"require_approval":false,"one_time":false,"expires_at":null,"view_only":false,"allow_share_requests":false}})");
  // The interface's update record: every key may be missing, extra ones are refused.
  EXPECT_EQ(json::decode<UpdateFileRequest>("{}").value_or(revoke), UpdateFileRequest{});
  auto extra = json::decode<UpdateFileRequest>(R"({"expiry":1})");
  ASSERT_FALSE(extra);
  EXPECT_TRUE(extra.error().text().starts_with("unknown field `expiry`"));
  EXPECT_FALSE(json::decode<UpdateFileRequest>(R"({"revoke":null})"));
}

TEST(WireText, Helpers) {
  // Letters, digits and . - _ * pass unchanged and a blank becomes '+'. Other characters are
  // encoded byte by byte in upper-case hex, so the two-byte é gives %C3%A9.
  EXPECT_EQ(form_urlencode("Az09.-_* +@/\xc3\xa9"), "Az09.-_*+%2B%40%2F%C3%A9");
  EXPECT_EQ(crypto::to_hex(crypto::Bytes{0x00, 0xAB, 0xFF}), "00abff");
  // The tab and U+0085, which takes two bytes, are control characters and are dropped before the
  // limit is applied. The limit of 64 is thus filled by 30 'a' and 34 of the 40 'b'.
  const std::string text = std::string(30, 'a') + "\t" + "\xc2\x85" + std::string(40, 'b');
  const std::string clean = sanitize_text(text, 64);
  EXPECT_EQ(clean, std::string(30, 'a') + std::string(34, 'b'));
  // The ends of the control ranges are tried: U+0001 and U+001F, U+007F, and U+0080 and U+009F.
  // Nothing remains, and an empty result is allowed.
  EXPECT_EQ(sanitize_text("\x01\x1f\x7f\xc2\x80\xc2\x9f", 64), "");
  // The limit counts characters, not bytes: two é are kept as four bytes, and no character is cut
  // in half.
  EXPECT_EQ(sanitize_text("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
  // The format characters that hide text or lay it out reversed are dropped,
  // at each end of their ranges; those next to them stay.
  struct FormatCase {
    const char* name;
    char32_t c;
    bool dropped;
  };
  // A range is tested with its neighbours on both sides, so an off-by-one bound fails by name. For
  // U+202A to U+202E, for instance, U+2029 and U+202F must stay.
  const FormatCase format_cases[] = {
      {"U+200A hair space", 0x200A, false},
      {"U+200B zero-width space", 0x200B, true},
      {"U+200D zero-width joiner", 0x200D, true},
      {"U+200F right-to-left mark", 0x200F, true},
      {"U+2010 hyphen", 0x2010, false},
      {"U+2029 paragraph separator", 0x2029, false},
      {"U+202A embedding", 0x202A, true},
      {"U+202E right-to-left override", 0x202E, true},
      {"U+202F narrow no-break space", 0x202F, false},
      {"U+2060 word joiner", 0x2060, true},
      {"U+2064 invisible plus", 0x2064, true},
      {"U+2065 unassigned", 0x2065, false},
      {"U+2066 isolate", 0x2066, true},
      {"U+2069 pop isolate", 0x2069, true},
      {"U+206A", 0x206A, false},
      {"U+FEFF byte-order mark", 0xFEFF, true},
      {"U+FEFE", 0xFEFE, false},
  };
  for (const FormatCase& c : format_cases) {
    // Adds the character's name to any failure in this pass, since the expected strings contain
    // invisible characters.
    SCOPED_TRACE(c.name);
    std::string encoded;
    // The unsigned copy makes the shifts and masks below plain bit arithmetic on the code point.
    const auto cp = static_cast<std::uint32_t>(c.c);
    if (cp < 0x800) {
      encoded = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    } else {
      // Three-byte UTF-8 holds 4, 6 and 6 bits. U+202E becomes E2 80 AE: 0x202E >> 12 is 2, the
      // middle six bits are 0, and the low six are 0x2E.
      encoded = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (cp & 0x3F))};
    }
    EXPECT_EQ(sanitize_text("a" + encoded + "b", 64), c.dropped ? "ab" : "a" + encoded + "b");
    // A dropped character counts for nothing against the limit.
    EXPECT_EQ(sanitize_text(encoded + "xy", 2), c.dropped ? "xy" : encoded + "x");
  }
  // U+202E would make the rest of the name display reversed; only that character is removed and
  // the letters keep their stored order. The literal is split after \xae because the following 'f'
  // is a hex digit and would otherwise be read as part of the escape.
  EXPECT_EQ(sanitize_text("invoice\xe2\x80\xae"
                          "fdp.exe",
                          64),
            "invoicefdp.exe");
}

// The check wants exactly one JSON value with optional blanks around it. A bare null passes, but
// empty text and a second value after the first are refused.
TEST(WireDecode, RepliesNotReadMustStillBeJson) {
  EXPECT_TRUE(check_json_value(" {\"a\":[1,2]} \n"));
  EXPECT_TRUE(check_json_value("null"));
  EXPECT_FALSE(check_json_value(""));
  EXPECT_FALSE(check_json_value("{} {}"));
  // A key given twice is still one value.
  EXPECT_TRUE(check_json_value(R"({"a":1,"a":2})"));
}

}  // namespace
}  // namespace tuq::protocol::wire
