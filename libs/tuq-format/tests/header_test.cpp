/*
 * Checks the header codec from both sides: the parser on raw bodies with one rule broken at a
 * time, and the encoder on in-memory headers with the same treatment. Round trips then show that
 * valid headers survive both directions unchanged. The broken inputs come from small editors that
 * start with a valid field list and alter a single part, so the expected message also fixes which
 * rule is met first. The remaining tests cover identifiers, the preamble, the choice of minor
 * version, the suite rules and the lookup of envelopes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "fixtures.hpp"
#include "tuq/format/header.hpp"

namespace tuq::format {
namespace {

using namespace testing;

// ---- helpers that edit a valid field list ----

using Fields = std::vector<Field>;

// Replaces a value in place and keeps the order. A tag that is not in the list leaves it
// unchanged, so optional fields need with_field instead. The value is moved, which works because
// the lists passed in hold each tag once.
Fields with_value(std::uint16_t field_tag, Bytes value, Fields fields = valid_fields()) {
  for (Field& field : fields) {
    if (field.tag == field_tag) field.value = std::move(value);
  }
  return fields;
}

// Calls can be nested to drop several fields: the inner result becomes the list the outer call
// works on.
Fields without(std::uint16_t field_tag, Fields fields = valid_fields()) {
  std::erase_if(fields, [&](const Field& f) { return f.tag == field_tag; });
  return fields;
}

// Inserts a field at its place in tag order (after any field with the same tag).
Fields with_field(std::uint16_t field_tag, Bytes value, Fields fields = valid_fields()) {
  // The search stops at the first higher tag. A tag already present therefore gets its twin
  // directly behind it, which is how the duplicate case is made.
  auto at = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.tag > field_tag; });
  fields.insert(at, Field{field_tag, std::move(value)});
  return fields;
}

// The count byte is the caller's and need not match the entries, so a test can announce two
// envelopes and supply one.
Bytes v1_list(std::initializer_list<Bytes> entries, std::uint8_t count) {
  Bytes out{count};
  for (const Bytes& entry : entries) out = cat({out, entry});
  return out;
}

Bytes v1_entry(std::uint8_t role, std::uint8_t key_id, std::size_t ciphertext_length = 48) {
  return envelope_entry(role, key_id, 32, ciphertext_length, EnvelopeLayout::V1);
}

// The default key length of 1665 lies within the parser's limit of 2048 for V2, and parsing does
// not tie it to a suite.
Bytes v2_entry(std::uint8_t role, std::uint8_t key_id, std::size_t key_length = 1665) {
  return envelope_entry(role, key_id, key_length, 48, EnvelopeLayout::V2);
}

// The wire form is a count byte, then a length byte and the text for each name. For "globex:eu"
// alone that is 01, 09 and nine letters, 11 bytes. Some cases overwrite the first byte to make the
// count wrong.
Bytes recipient_list(std::initializer_list<std::string_view> names) {
  Bytes out{static_cast<std::uint8_t>(names.size())};
  for (std::string_view name : names) {
    out.push_back(static_cast<std::uint8_t>(name.size()));
    out = cat({out, text_bytes(name)});
  }
  return out;
}

// A V2 header with the recipients list "globex:eu", "initech" and envelopes
// given by the caller.
Fields with_recipients(Bytes list, Bytes envelopes) {
  // The V1 list has to go first, since a body with both envelope layouts is rejected before the
  // recipients rules are reached.
  Fields fields = without(0x800C);
  fields = with_field(0x800E, std::move(envelopes), std::move(fields));
  return with_field(0x800F, std::move(list), std::move(fields));
}

// One service envelope and two for recipients, with three different key ids: the set that fits two
// recipients, so that a failure comes from the list under test.
Bytes two_recipient_envelopes() { return cat({Bytes{3}, v2_entry(1, 0x51), v2_entry(2, 0x52), v2_entry(2, 0x53)}); }

// Adds empty fields from tag 0x0100 upward. They are below 0x8000, so they are not critical and
// sort before the known fields. The total is 12 plus the count.
Fields extension_fields(std::size_t count) {
  Fields fields = valid_fields();
  for (std::size_t i = 0; i < count; ++i) {
    fields = with_field(static_cast<std::uint16_t>(0x0100 + i), Bytes{}, std::move(fields));
  }
  return fields;
}

// ---- the parser's rules, in the order the parser meets them ----

struct ParseCase {
  // The body is a function, so it is built only when its case runs, and a case may use several
  // statements to damage it.
  std::string name;
  std::function<Bytes()> body;
  std::string text;
};

Bytes body(Fields fields) { return body_of(fields); }

// Most cases break one rule only. Where two are broken, the expected text records which check
// wins, so reordering checks in the parser can change results here.
const std::vector<ParseCase>& parse_cases() {
  // The first cases depend on order. 52 extensions make 64 fields, and the two bytes that follow
  // are too few for a field head of 6, yet the count limit is reported: it is checked before the
  // head is read. In the same way a length of 262145 on tag 0x0001 gives the length error,
  // although that tag is also out of order and the value is absent.
  static const std::vector<ParseCase> cases = {
      {"empty body", [] { return Bytes{}; }, "required header field missing: artifact_id"},
      {"65th field although only two bytes remain", [] { return cat({body(extension_fields(52)), Bytes{0, 0}}); },
       "field count exceeds the limit of 64"},
      {"65 complete fields", [] { return body(extension_fields(53)); }, "field count exceeds the limit of 64"},
      {"one byte after the last field", [] { return cat({body(valid_fields()), Bytes{0x11}}); }, "malformed header"},
      {"five bytes after the last field", [] { return cat({body(valid_fields()), filled(5, 0x7F)}); },
       "malformed header"},
      {"length running past the body",
       [] {
         // The added field announces 10 bytes and only 9 follow. Its tag, 0x8011, is unknown as
         // well, so the case also shows that the length is checked against the body before the tag
         // is judged.
         Bytes b = body(valid_fields());
         return cat({b, le(0x8011, 2), le(10, 4), filled(9, 0)});
       },
       "malformed header"},
      {"field length above the limit, before the tag order",
       [] { return cat({body(valid_fields()), le(0x0001, 2), le(262145, 4)}); },
       "field length exceeds the limit of 262144"},
      {"same tag twice", [] { return body(with_field(0x8004, text_bytes("acme"))); },
       "header fields are duplicated or out of order (tag 0x8004)"},
      {"tag lower than its predecessor",
       [] {
         Fields f = valid_fields();
         // The insertion is done by hand because with_field would put the tag in its proper place.
         f.insert(f.begin() + 4, Field{0x8003, le(1800000000, 8)});  // after 0x8005
         return body(f);
       },
       "header fields are duplicated or out of order (tag 0x8003)"},
      {"low extension tag after a critical one",
       [] {
         // The new artifact_id still has the right 16 bytes, so the only fault is the extension
         // appended behind 0x800D.
         return body(with_value(0x8001, filled(16, 1), [] {
           Fields f = valid_fields();
           f.push_back({0x0005, Bytes{1}});
           return f;
         }()));
       },
       "header fields are duplicated or out of order (tag 0x0005)"},
      {"unknown critical tag 0x8011", [] { return body(with_field(0x8011, Bytes{})); },
       "unknown critical header field 0x8011"},
      {"unknown critical tag 0x8000", [] { return body(with_field(0x8000, Bytes{1})); },
       "unknown critical header field 0x8000"},

      {"artifact_id of 15 bytes", [] { return body(with_value(0x8001, filled(15, 1))); }, "malformed artifact_id"},
      {"created_at of 7 bytes", [] { return body(with_value(0x8002, filled(7, 1))); }, "malformed created_at"},
      {"expires_at of 9 bytes", [] { return body(with_field(0x8003, filled(9, 1))); }, "malformed expires_at"},
      {"sender_key_id of 17 bytes", [] { return body(with_value(0x8005, filled(17, 1))); }, "malformed sender_key_id"},
      {"chunk_size of 3 bytes", [] { return body(with_value(0x8009, le(65536, 3))); }, "malformed chunk_size"},
      {"nonce_prefix of 8 bytes", [] { return body(with_value(0x800A, filled(8, 1))); }, "malformed nonce_prefix"},
      {"key_commitment of 31 bytes", [] { return body(with_value(0x800B, filled(31, 1))); },
       "malformed key_commitment"},
      {"sender_org with an upper-case letter", [] { return body(with_value(0x8004, text_bytes("Acme"))); },
       "invalid identifier in sender_org"},
      {"recipient_org empty", [] { return body(with_value(0x8006, Bytes{})); }, "invalid identifier in recipient_org"},
      {"service_id starting with a mark", [] { return body(with_value(0x8007, text_bytes("-svc"))); },
       "invalid identifier in service_id"},
      {"policy_ref of 129 bytes", [] { return body(with_value(0x8008, filled(129, 'p'))); },
       "invalid identifier in policy_ref"},

      {"envelope list empty", [] { return body(with_value(0x800C, Bytes{})); }, "malformed key envelopes"},
      {"envelope count 0", [] { return body(with_value(0x800C, Bytes{0})); }, "envelope count exceeds the limit of 16"},
      {"envelope count 17", [] { return body(with_value(0x800C, Bytes{17})); },
       "envelope count exceeds the limit of 16"},
      {"envelope role 3", [] { return body(with_value(0x800C, v1_list({v1_entry(3, 1)}, 1))); },
       "malformed key envelope role"},
      {"envelope role 0", [] { return body(with_value(0x800C, v1_list({v1_entry(0, 1)}, 1))); },
       "malformed key envelope role"},
      {"V1 ciphertext length 0", [] { return body(with_value(0x800C, v1_list({v1_entry(1, 1, 0)}, 1))); },
       "malformed key envelope ciphertext length"},
      {"V1 ciphertext length 1025", [] { return body(with_value(0x800C, v1_list({v1_entry(1, 1, 1025)}, 1))); },
       "malformed key envelope ciphertext length"},
      {"byte after the last envelope",
       [] { return body(with_value(0x800C, cat({v1_list({v1_entry(1, 1)}, 1), Bytes{0}}))); },
       "malformed key envelopes"},
      {"fewer envelopes than counted", [] { return body(with_value(0x800C, v1_list({v1_entry(1, 1)}, 2))); },
       "malformed key envelopes"},
      {"envelope cut inside its key id", [] { return body(with_value(0x800C, cat({Bytes{1, 1}, filled(10, 0)}))); },
       "malformed key envelopes"},
      {"envelope cut inside its ciphertext",
       [] {
         Bytes entry = v1_entry(1, 1);
         // The length in the entry still says 48, but 47 bytes of ciphertext remain.
         entry.pop_back();
         return body(with_value(0x800C, cat({Bytes{1}, entry})));
       },
       "malformed key envelopes"},
      {"V2 encapsulated key length 2049",
       [] { return body(with_field(0x800E, cat({Bytes{1}, v2_entry(1, 1, 2049)}), without(0x800C))); },
       "malformed key envelope encapsulated key length"},
      {"V2 encapsulated key length 0",
       [] { return body(with_field(0x800E, cat({Bytes{1}, v2_entry(1, 1, 0)}), without(0x800C))); },
       "malformed key envelope encapsulated key length"},
      {"V2 list cut inside a key length",
       [] { return body(with_field(0x800E, cat({Bytes{1, 1}, filled(16, 0), Bytes{5}}), without(0x800C))); },
       "malformed key envelopes"},
      {"both envelope layouts", [] { return body(with_field(0x800E, cat({Bytes{1}, v2_entry(1, 1)}))); },
       "malformed both key envelope layouts"},

      {"encrypted manifest of 65553 bytes", [] { return body(with_value(0x800D, filled(65553, 0))); },
       "encrypted manifest exceeds the limit of 65552"},
      {"encrypted manifest of 15 bytes", [] { return body(with_value(0x800D, filled(15, 0))); },
       "malformed encrypted manifest length"},
      {"encrypted manifest empty", [] { return body(with_value(0x800D, Bytes{})); },
       "malformed encrypted manifest length"},

      {"recipient list empty", [] { return body(with_recipients(Bytes{}, two_recipient_envelopes())); },
       "malformed recipients"},
      {"recipient count 1",
       [] { return body(with_recipients(recipient_list({"globex:eu"}), two_recipient_envelopes())); },
       "recipient count exceeds the limit of 15"},
      {"recipient count 16", [] { return body(with_recipients(Bytes{16}, two_recipient_envelopes())); },
       "recipient count exceeds the limit of 15"},
      {"recipient with an upper-case letter",
       [] { return body(with_recipients(recipient_list({"globex:eu", "Initech"}), two_recipient_envelopes())); },
       "invalid identifier in recipients"},
      {"recipient of length 0",
       [] {
         Bytes list = cat({recipient_list({"globex:eu"}), Bytes{0}});
         // The builder wrote a count of 1. With 2, the zero byte is read as the length of a
         // second, empty name, so the identifier rule fails and not the list's own structure.
         list[0] = 2;
         return body(with_recipients(list, two_recipient_envelopes()));
       },
       "invalid identifier in recipients"},
      {"recipient list missing a length byte",
       [] {
         Bytes list = recipient_list({"globex:eu"});
         // The list now announces two names and ends after the first, so there is no length byte
         // left to read.
         list[0] = 2;
         return body(with_recipients(list, two_recipient_envelopes()));
       },
       "malformed recipients"},
      {"recipient shorter than its length",
       [] {
         Bytes list = recipient_list({"globex:eu", "initech"});
         // "initech" is announced with 7 bytes and has 6.
         list.pop_back();
         return body(with_recipients(list, two_recipient_envelopes()));
       },
       "malformed recipients"},
      {"byte after the last recipient",
       [] {
         // Both announced names are complete, and the extra byte belongs to neither. A list must
         // be used up exactly.
         return body(
             with_recipients(cat({recipient_list({"globex:eu", "initech"}), Bytes{'x'}}), two_recipient_envelopes()));
       },
       "malformed recipients"},
      {"view_only with a value", [] { return body(with_field(0x8010, Bytes{1})); },
       "malformed view_only (must be empty)"},

      // Missing required fields, each alone; the first absent one is named.
      {"no created_at", [] { return body(without(0x8002)); }, "required header field missing: created_at"},
      {"no sender_org", [] { return body(without(0x8004)); }, "required header field missing: sender_org"},
      {"no sender_key_id", [] { return body(without(0x8005)); }, "required header field missing: sender_key_id"},
      {"no recipient_org", [] { return body(without(0x8006)); }, "required header field missing: recipient_org"},
      {"no service_id", [] { return body(without(0x8007)); }, "required header field missing: service_id"},
      {"no policy_ref", [] { return body(without(0x8008)); }, "required header field missing: policy_ref"},
      {"no chunk_size", [] { return body(without(0x8009)); }, "required header field missing: chunk_size"},
      {"no nonce_prefix", [] { return body(without(0x800A)); }, "required header field missing: nonce_prefix"},
      {"no key_commitment", [] { return body(without(0x800B)); }, "required header field missing: key_commitment"},
      {"no envelope list", [] { return body(without(0x800C)); }, "required header field missing: key_envelopes"},
      {"no encrypted manifest", [] { return body(without(0x800D)); },
       "required header field missing: encrypted_manifest"},
      {"neither artifact_id nor policy_ref", [] { return body(without(0x8001, without(0x8008))); },
       "required header field missing: artifact_id"},

      // The semantic rules, reached through the parser.
      {"created_at -1", [] { return body(with_value(0x8002, le(~0ULL, 8))); }, "malformed created_at"},
      {"expires_at equal to created_at", [] { return body(with_field(0x8003, le(1700000000, 8))); },
       "malformed expires_at (not after created_at)"},
      {"chunk_size 63", [] { return body(with_value(0x8009, le(63, 4))); }, "chunk size exceeds the limit of 16777216"},
      {"chunk_size 16777217", [] { return body(with_value(0x8009, le(16777217, 4))); },
       "chunk size exceeds the limit of 16777216"},
      {"two recipient envelopes without recipients",
       [] { return body(with_value(0x800C, v1_list({v1_entry(2, 1), v1_entry(2, 2)}, 2))); },
       "malformed key envelopes (duplicate role)"},
      {"16 envelopes pass the list rules and meet the role rule",
       [] {
         // 16 is the highest count allowed, so the list itself is accepted. The second service
         // envelope then breaks the rule of one envelope for that role, even though the key ids
         // all differ.
         Bytes list{16};
         for (std::uint8_t i = 0; i < 16; ++i) list = cat({list, v1_entry(1, i)});
         return body(with_value(0x800C, list));
       },
       "malformed key envelopes (duplicate role)"},
      {"recipients with layout V1", [] { return body(with_field(0x800F, recipient_list({"globex:eu", "initech"}))); },
       "malformed recipients list requires key envelope layout V2"},
      {"first recipient other than recipient_org",
       [] { return body(with_recipients(recipient_list({"initech", "globex:eu"}), two_recipient_envelopes())); },
       "malformed recipients (first entry must be recipient_org)"},
      {"recipient named twice",
       [] {
         // Three recipient envelopes match the three names, so the number is right and only the
         // repeated name is at fault.
         return body(with_recipients(
             recipient_list({"globex:eu", "initech", "initech"}),
             cat({Bytes{4}, v2_entry(1, 0x51), v2_entry(2, 0x52), v2_entry(2, 0x53), v2_entry(2, 0x54)})));
       },
       "malformed recipients (duplicate)"},
      {"fewer recipient envelopes than recipients",
       [] {
         // Two names with a single recipient envelope; the service envelope does not count towards
         // the recipients.
         return body(with_recipients(recipient_list({"globex:eu", "initech"}),
                                     cat({Bytes{2}, v2_entry(1, 0x51), v2_entry(2, 0x52)})));
       },
       "malformed recipients (one recipient envelope per recipient)"},
      {"two recipient envelopes sealed to one key",
       [] {
         // The number of envelopes is right, but both recipient envelopes carry key id 0x52.
         return body(with_recipients(recipient_list({"globex:eu", "initech"}),
                                     cat({Bytes{3}, v2_entry(1, 0x51), v2_entry(2, 0x52), v2_entry(2, 0x52)})));
       },
       "malformed recipient envelopes (duplicate key)"},
      {"two service envelopes with recipients",
       [] {
         // There are two recipient envelopes for two names, with different keys. Several
         // recipients relax the one-per-role rule for recipient envelopes only, so the second
         // service envelope is still refused.
         return body(with_recipients(
             recipient_list({"globex:eu", "initech"}),
             cat({Bytes{4}, v2_entry(1, 0x51), v2_entry(2, 0x52), v2_entry(1, 0x50), v2_entry(2, 0x53)})));
       },
       "malformed key envelopes (duplicate role)"},
  };
  return cases;
}

TEST(HeaderParse, EachBrokenRuleGivesItsError) {
  for (const ParseCase& c : parse_cases()) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_header_fields(c.body());
    // ASSERT and not EXPECT, because the next line reads the error, which exists only when parsing
    // failed.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), c.text);
  }
}

// The table above compares text only. Here whole error objects are compared with ones from the
// factories, so the kind of error counts too, and not just the wording.
TEST(HeaderParse, ErrorsCarryTheirValues) {
  auto order = parse_header_fields(body(with_field(0x8004, text_bytes("acme"))));
  ASSERT_FALSE(order);
  EXPECT_EQ(order.error(), FormatError::field_order(0x8004));

  auto limit = parse_header_fields(body(extension_fields(53)));
  ASSERT_FALSE(limit);
  EXPECT_EQ(limit.error(), FormatError::limit_exceeded("field count", 64));
}

// ---- rules that only an in-memory header can break ----

struct BuildCase {
  // `change` receives a fresh valid header and either edits it or replaces it with another one.
  std::string name;
  std::function<void(Header&)> change;
  std::string text;
};

TEST(HeaderEncode, EachBrokenRuleGivesItsError) {
  // These faults are set directly in the header object. Some have no counterpart in the parser
  // table, because the wire form cannot express them or stops them at an earlier check.
  const std::vector<BuildCase> cases = {
      {"one recipient",
       [](Header& h) {
         h = multi_recipient_header(2);
         // One recipient is left, which the encoder reports as fewer than two. The parser, reading
         // a count byte of 1, reports its count limit instead.
         h.recipients.pop_back();
       },
       "malformed recipients (fewer than two)"},
      {"16 recipients",
       [](Header& h) {
         // 16 recipients bring 17 envelopes, and the envelope limit would be reported first, as
         // the next case shows. Removing the service envelope leaves 16, so the recipient limit is
         // the one that is met.
         h = multi_recipient_header(16);
         h.key_envelopes.erase(h.key_envelopes.begin());  // keeps the envelope count at 16
       },
       "recipient count exceeds the limit of 15"},
      {"17 envelopes come before the recipient count", [](Header& h) { h = multi_recipient_header(16); },
       "envelope count exceeds the limit of 16"},
      {"no envelopes", [](Header& h) { h.key_envelopes.clear(); }, "required header field missing: key_envelopes"},
      {"17 envelopes", [](Header& h) { h.key_envelopes.resize(17, make_envelope(EnvelopeRole::Service, 1, 32)); },
       "envelope count exceeds the limit of 16"},
      {"V1 encapsulated key of 33 bytes", [](Header& h) { h.key_envelopes[1].encapsulated_key.push_back(0); },
       "malformed key envelope encapsulated key length"},
      {"ciphertext of 1025 bytes", [](Header& h) { h.key_envelopes[0].ciphertext.resize(1025); },
       "malformed key envelope ciphertext length"},
      {"empty ciphertext with recipients",
       [](Header& h) {
         h = multi_recipient_header(3);
         // Index 2 is the second recipient's envelope, so the length check has to go past the
         // first entries.
         h.key_envelopes[2].ciphertext.clear();
       },
       "malformed key envelope ciphertext length"},
      {"encapsulated key of 2049 bytes with recipients",
       [](Header& h) {
         h = multi_recipient_header(3);
         // The limit is 2048 bytes, and it holds for the service envelope at index 0 too when
         // there are recipients.
         h.key_envelopes[0].encapsulated_key.resize(2049);
       },
       "malformed key envelope encapsulated key length"},
      {"envelope role outside the two", [](Header& h) { h.key_envelopes[0].role = static_cast<EnvelopeRole>(7); },
       "malformed key envelope role"},
      {"critical extension tag", [](Header& h) { h.extensions = {{0x8123, {}}}; },
       "unknown critical header field 0x8123"},
      {"two extensions with one tag", [](Header& h) { h.extensions = {{0x0042, {1}}, {0x0042, {2}}}; },
       "header fields are duplicated or out of order (tag 0x0042)"},
      {"extension of 262145 bytes", [](Header& h) { h.extensions = {{0x0042, filled(262145, 0)}}; },
       "field length exceeds the limit of 262144"},
      {"65 fields",
       [](Header& h) {
         // The sample header writes 12 fields, and 53 extensions make 65, one above the limit.
         for (std::uint16_t t = 1; t <= 53; ++t) h.extensions.push_back({t, {}});
       },
       "field count exceeds the limit of 64"},
      {"body above 1 MiB",
       [](Header& h) {
         // Each value is exactly at the field limit, so none is refused by itself. Four of them
         // make 1048576 bytes, which is the whole limit, and the field heads and known fields take
         // the body over it.
         for (std::uint16_t t = 1; t <= 4; ++t) h.extensions.push_back({t, filled(262144, 0)});
       },
       "header length exceeds the limit of 1048576"},
      {"created_at negative", [](Header& h) { h.created_at = -1; }, "malformed created_at"},
      {"expires_at before created_at", [](Header& h) { h.expires_at = h.created_at - 1; },
       "malformed expires_at (not after created_at)"},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new header, so an edit cannot leak into the next one.
    Header header = sample_header();
    c.change(header);
    auto encoded = encode_header(header);
    ASSERT_FALSE(encoded.has_value());
    EXPECT_EQ(encoded.error().message(), c.text);
  }
}

// ---- round trips ----

Header rich_header() {
  // Sets the optional parts together: recipients, expiry, view-only and extensions. The extensions
  // sit at both ends of the range used, one empty and one at the largest allowed field size, and
  // the body still stays below 1 MiB.
  Header header = multi_recipient_header(3);
  header.expires_at = header.created_at + 86400;
  header.view_only = true;
  header.key_commitment.fill(0x3C);
  header.extensions = {{0x0001, {}}, {0x7FFF, filled(262144, 0x77)}};
  return header;
}

// Starting from hand-laid bytes, a mistake shared by encoder and parser would still show up, which
// a test that starts from the encoder could miss.
TEST(HeaderRoundTrip, ParseThenEncodeGivesTheSameBody) {
  const Bytes original = body(valid_fields());
  auto parsed = parse_header_fields(original);
  ASSERT_TRUE(parsed) << parsed.error();
  auto encoded = encode_header(*parsed);
  ASSERT_TRUE(encoded) << encoded.error();
  EXPECT_EQ(*encoded, original);
}

TEST(HeaderRoundTrip, ParsedFieldsHoldTheWrittenValues) {
  // The inner call adds the expiry, the outer one an extension, so the body has 14 fields. Both
  // are placed in tag order, which the comparison with the re-encoded body at the end relies on.
  const Fields fields = with_field(0x0007, Bytes{9, 8}, with_field(0x8003, le(1800000000, 8)));
  auto h = parse_header_fields(body(fields));
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->artifact_id, id16(0xA1));
  EXPECT_EQ(h->created_at, 1700000000);
  EXPECT_EQ(h->expires_at, 1800000000);
  EXPECT_EQ(h->sender_org.text(), "acme.example");
  EXPECT_EQ(h->sender_key_id, id16(0x5E));
  EXPECT_EQ(h->recipient_org.text(), "globex:eu");
  EXPECT_EQ(h->service_id.text(), "tuq-service");
  EXPECT_EQ(h->policy_ref.text(), "default_policy");
  EXPECT_EQ(h->chunk_size, 65536u);
  EXPECT_EQ(h->nonce_prefix, (NoncePrefix{0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A}));
  // The commitment is copied into Bytes so that it can be compared with the filler helper's
  // result.
  EXPECT_EQ(Bytes(h->key_commitment.begin(), h->key_commitment.end()), filled(32, 0x0B));
  EXPECT_EQ(h->envelope_layout, EnvelopeLayout::V1);
  ASSERT_EQ(h->key_envelopes.size(), 2u);
  EXPECT_EQ(h->key_envelopes[0], make_envelope(EnvelopeRole::Service, 0x51, 32));
  EXPECT_EQ(h->key_envelopes[1], make_envelope(EnvelopeRole::RecipientOrganization, 0x52, 32));
  EXPECT_EQ(h->encrypted_manifest, filled(100, 0x0D));
  // With no recipients list in the body the vector stays empty; the single recipient is held in
  // recipient_org alone.
  EXPECT_TRUE(h->recipients.empty());
  EXPECT_FALSE(h->view_only);
  EXPECT_EQ(h->extensions, (std::vector<ExtensionField>{{0x0007, {9, 8}}}));
  EXPECT_EQ(*encode_header(*h), body(fields));
}

TEST(HeaderRoundTrip, EveryLayoutAndOptionalField) {
  struct Case {
    std::string name;
    Header header;
  };
  Header largest_manifest = sample_header(suite_id_tuq1h);
  // 65552 bytes is the largest manifest accepted, and 16777216 the largest chunk size. One more of
  // either is refused in the parser table.
  largest_manifest.encrypted_manifest = filled(65552, 1);
  largest_manifest.chunk_size = 16777216;
  Header smallest = sample_header();
  // The lower bounds: a 16-byte manifest and a chunk size of 64, where 15 and 63 are refused. Only
  // the service envelope is kept, so a recipient envelope is not required by the codec.
  smallest.encrypted_manifest = filled(16, 1);
  smallest.chunk_size = 64;
  smallest.key_envelopes.pop_back();
  Header sixty_four_fields = sample_header();
  // 12 known fields and 52 extensions make exactly 64, the highest count that passes.
  for (std::uint16_t t = 1; t <= 52; ++t) sixty_four_fields.extensions.push_back({t, {}});
  Header unsorted_extensions = sample_header();
  // Kept out of the table, because the parsed header lists the extensions in another order and
  // would not equal the original.
  unsorted_extensions.extensions = {{0x0300, {3}}, {0x0100, {1}}};

  const std::vector<Case> cases = {
      {"V1 single recipient", sample_header(suite_id_tuq1)},
      {"V2 X-Wing keys", sample_header(suite_id_tuq1h)},
      {"V2 MLKEM1024-P384 keys", sample_header(suite_id_tuq2)},
      {"three recipients, expiry, view-only, extensions", rich_header()},
      {"fifteen recipients", multi_recipient_header(15)},
      {"largest manifest and chunk size", largest_manifest},
      {"smallest manifest and chunk size, one envelope", smallest},
      {"64 fields", sixty_four_fields},
  };
  // Equality of the headers shows that no field is lost or altered, and encoding the parsed header
  // again shows that one header has one wire form.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = encode_header(c.header);
    ASSERT_TRUE(encoded) << encoded.error();
    auto parsed = parse_header_fields(*encoded);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, c.header);
    EXPECT_EQ(*encode_header(*parsed), *encoded);
  }

  // Extensions come back in tag order whatever order they were given in.
  auto parsed = parse_header_fields(*encode_header(unsorted_extensions));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->extensions, (std::vector<ExtensionField>{{0x0100, {1}}, {0x0300, {3}}}));
}

TEST(HeaderRoundTrip, ExtensionTagsSitBetweenOrBeforeTheKnownOnes) {
  // 0x7FFF is the highest non-critical tag: it must come before 0x8001.
  auto encoded = encode_header(rich_header());
  ASSERT_TRUE(encoded);
  const Bytes& b = *encoded;
  // Tags are stored with the low byte first, so the second byte is shifted up by 8.
  EXPECT_EQ(b[0] | (b[1] << 8), 0x0001);
  // The first extension is empty and takes only its 6-byte head, 2 for the tag and 4 for the
  // length, so the next tag starts at offset 6.
  EXPECT_EQ(b[6] | (b[7] << 8), 0x7FFF);
}

// ---- identifiers ----

TEST(Identifier, Rule) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Up to 128 characters pass, from lower-case letters, digits and the marks "-", ".", "_" and
  // ":". The first must be a letter or a digit. The case with a zero byte gives its length of 5
  // explicitly; without it the string would end at "ac" and be valid.
  const std::vector<Case> cases = {
      {"acme", true},
      {"0rg-1.a_b:c", true},
      {std::string(128, 'a'), true},
      {"", false},
      {std::string(129, 'a'), false},
      {"Acme", false},
      {"acMe", false},
      {"-acme", false},
      {".acme", false},
      {"_acme", false},
      {":acme", false},
      {"ac me", false},
      {"acme/x", false},
      {std::string("ac\0me", 5), false},
      {"\xC3\xA9t\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_identifier(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid);
    if (parsed) {
      EXPECT_EQ(parsed->text(), c.text);
    } else {
      // Without a field name from a header, the error names the plain word "identifier". The
      // parser's cases name the field, as in "invalid identifier in sender_org".
      EXPECT_EQ(parsed.error().message(), "invalid identifier in identifier");
    }
  }
}

// ---- preamble, minor version, suite layout ----

TEST(Preamble, Layout) {
  // The arguments have different byte values, so a swapped field or a wrong byte order shows.
  // After 8 magic bytes come major 1 and minor 3, then the suite as 04 00 and the 32-bit value
  // 0x01020304 as 04 03 02 01, which makes 16 bytes.
  const auto p = encode_preamble(0x01020304, 0x0004, 1, 3);
  const std::array<std::uint8_t, 16> expected = {0x89, 'T', 'U',  'Q',  0x0D, 0x0A, 0x1A, 0x0A,
                                                 1,    3,   0x04, 0x00, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(p, expected);
}

TEST(Preamble, MinorVersionRule) {
  struct Case {
    std::string name;
    std::uint16_t suite;
    Header header;
    std::uint8_t minor;
  };
  Header view_only = sample_header(suite_id_tuq2);
  view_only.view_only = true;
  // The highest need decides. View-only on TUQ-2 gives 4 and TUQ-2 itself 3, with or without
  // recipients. On TUQ-1H a recipients list raises 1 to 2. An unknown suite gets 0, so this
  // function is not where a suite is refused.
  const std::vector<Case> cases = {
      {"TUQ-2 view-only", suite_id_tuq2, view_only, 4},
      {"TUQ-2", suite_id_tuq2, sample_header(suite_id_tuq2), 3},
      {"TUQ-2 with recipients", suite_id_tuq2, multi_recipient_header(3), 3},
      {"TUQ-1H with recipients", suite_id_tuq1h, multi_recipient_header(3, suite_id_tuq1h), 2},
      {"TUQ-1H", suite_id_tuq1h, sample_header(suite_id_tuq1h), 1},
      {"TUQ-1", suite_id_tuq1, sample_header(suite_id_tuq1), 0},
      {"unknown suite", 0x0009, sample_header(suite_id_tuq1), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_minor_version(c.suite, c.header), c.minor);
  }
}

TEST(SuiteLayout, Rules) {
  struct Case {
    std::string name;
    std::uint16_t suite;
    std::function<Header()> header;
    std::string text;  // empty when the header passes
  };
  // Wrong pairings are made by taking the sample header of another suite, which is valid by itself
  // and only fails to fit the suite it is checked against. An unknown suite has no layout rule
  // here and passes.
  const std::vector<Case> cases = {
      {"TUQ-1 with V1", suite_id_tuq1, [] { return sample_header(suite_id_tuq1); }, ""},
      {"TUQ-1H with X-Wing keys", suite_id_tuq1h, [] { return sample_header(suite_id_tuq1h); }, ""},
      {"TUQ-2 with MLKEM1024-P384 keys", suite_id_tuq2, [] { return sample_header(suite_id_tuq2); }, ""},
      {"unknown suite passes here", 0x0002, [] { return sample_header(suite_id_tuq2); }, ""},
      {"view-only on TUQ-1H", suite_id_tuq1h,
       [] {
         Header h = sample_header(suite_id_tuq1h);
         // The layout and the keys fit TUQ-1H, so the view-only flag is the only thing to refuse.
         h.view_only = true;
         return h;
       },
       "malformed view_only requires suite 0x0004"},
      {"TUQ-1 with V2", suite_id_tuq1, [] { return sample_header(suite_id_tuq1h); },
       "malformed suite 0x0001 requires key envelope layout V1"},
      {"TUQ-1H with V1", suite_id_tuq1h, [] { return sample_header(suite_id_tuq1); },
       "malformed suite 0x0003 requires key envelope layout V2"},
      {"TUQ-1H with a 1665-byte key", suite_id_tuq1h,
       [] {
         Header h = sample_header(suite_id_tuq1h);
         // Only the second envelope is altered and the first keeps its X-Wing length, so checking
         // just the first key would let this header through.
         h.key_envelopes[1].encapsulated_key.resize(1665);
         return h;
       },
       "malformed suite 0x0003 requires X-Wing encapsulated keys"},
      {"TUQ-2 with V1", suite_id_tuq2, [] { return sample_header(suite_id_tuq1); },
       "malformed suite 0x0004 requires key envelope layout V2"},
      {"TUQ-2 with X-Wing keys", suite_id_tuq2, [] { return sample_header(suite_id_tuq1h); },
       "malformed suite 0x0004 requires MLKEM1024-P384 encapsulated keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_suite_layout(c.suite, c.header());
    // An empty text stands for success, and on an unexpected failure the error is printed.
    if (c.text.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.text);
    }
  }
}

// ---- envelope lookup ----

TEST(EnvelopeLookup, FirstMatchOrNone) {
  // The envelopes are the service's with key id 0x51, followed by the recipients' with 0x60, 0x61
  // and 0x62.
  const Header header = multi_recipient_header(3);
  // Addresses are compared and not contents: the result points into the header, so it is usable
  // only as long as the header lives and its envelope list is not changed.
  EXPECT_EQ(find_envelope_by_role(header, EnvelopeRole::Service), &header.key_envelopes[0]);
  // Three envelopes have this role, and the first in the list is returned.
  EXPECT_EQ(find_envelope_by_role(header, EnvelopeRole::RecipientOrganization), &header.key_envelopes[1]);
  // 0x61 belongs to the second recipient, at index 2. It is a named variable because a view into
  // it is taken below.
  const Id16 second = id16(0x61);
  EXPECT_EQ(find_recipient_envelope(header, second), &header.key_envelopes[2]);
  // The service envelope's key id does not count as a recipient's.
  EXPECT_EQ(find_recipient_envelope(header, id16(0x51)), nullptr);
  // The first 15 bytes agree with a stored key id, but an id of the wrong length must not count as
  // a match.
  EXPECT_EQ(find_recipient_envelope(header, ByteView(second).first(15)), nullptr);

  // A header without a recipient envelope gives null, so callers have to check the result before
  // they use it.
  Header service_only = sample_header();
  service_only.key_envelopes.pop_back();
  EXPECT_EQ(find_envelope_by_role(service_only, EnvelopeRole::RecipientOrganization), nullptr);
  EXPECT_EQ(envelope_role_text(EnvelopeRole::Service), "service");
  EXPECT_EQ(envelope_role_text(EnvelopeRole::RecipientOrganization), "recipient organization");
}

}  // namespace
}  // namespace tuq::format
