/*
 * Describes the JSON of the share release calls, and reads and writes PersonalReleaseResponse,
 * which holds one of two records told apart by a status member. Plain records go through constant
 * tables handed out by describe, and every table here refuses unknown members. The tagged response
 * takes another path: the codec opens the container, finds the tag in the object or the array
 * form, holds the other values as generic JSON, and lets the table of the chosen record read them.
 */
#include "tuq/protocol/wire/release.hpp"

#include <fmt/format.h>

namespace tuq::protocol::wire {

namespace {

using json::defaulted_field;
using json::field;
using json::optional_field;
using json::UnknownKeys;

constexpr auto sealed_share = json::record<SealedShare>(
    "struct SealedShare", UnknownKeys::refuse, field<&SealedShare::encapped_key, json::Base64Bytes>("encapped_key"),
    field<&SealedShare::ciphertext, json::Base64Bytes>("ciphertext"));

// The payload travels as base64 bytes, not as nested JSON, so the bytes the signature is checked
// against need not be rebuilt by encoding a parsed value again.
constexpr auto signed_grant = json::record<SignedGrant>(
    "struct SignedGrant", UnknownKeys::refuse, field<&SignedGrant::payload, json::Base64Bytes>("payload"),
    field<&SignedGrant::signature, json::Base64Bytes>("signature"), field<&SignedGrant::key_id, json::Hex16>("key_id"));

constexpr auto release_response =
    json::record<ReleaseResponse>("struct ReleaseResponse", UnknownKeys::refuse,
                                  field<&ReleaseResponse::share>("share"), field<&ReleaseResponse::grant>("grant"));

constexpr auto agent_release_response = json::record<AgentReleaseResponse>(
    "struct AgentReleaseResponse", UnknownKeys::refuse, field<&AgentReleaseResponse::share>("share"));

constexpr auto release_request = json::record<ReleaseRequest>(
    "struct ReleaseRequest", UnknownKeys::refuse,
    field<&ReleaseRequest::header_region, json::Base64Bytes>("header_region"),
    field<&ReleaseRequest::trailer, json::Base64Bytes>("trailer"), field<&ReleaseRequest::id_token>("id_token"),
    field<&ReleaseRequest::client_key, json::HexBytes>("client_key"), field<&ReleaseRequest::txn, json::Hex16>("txn"));

constexpr auto agent_release_request = json::record<AgentReleaseRequest>(
    "struct AgentReleaseRequest", UnknownKeys::refuse,
    field<&AgentReleaseRequest::header_region, json::Base64Bytes>("header_region"),
    field<&AgentReleaseRequest::id_token>("id_token"),
    field<&AgentReleaseRequest::client_key, json::HexBytes>("client_key"),
    field<&AgentReleaseRequest::txn, json::Hex16>("txn"), field<&AgentReleaseRequest::grant>("grant"));

constexpr auto personal_release_request = json::record<PersonalReleaseRequest>(
    "struct PersonalReleaseRequest", UnknownKeys::refuse,
    field<&PersonalReleaseRequest::header_region, json::Base64Bytes>("header_region"),
    field<&PersonalReleaseRequest::trailer, json::Base64Bytes>("trailer"),
    field<&PersonalReleaseRequest::client_key, json::HexBytes>("client_key"),
    field<&PersonalReleaseRequest::txn, json::Hex16>("txn"), field<&PersonalReleaseRequest::mode>("mode"));

// The label is the text used for this record in error messages, so it names the variant of the
// response and not the C++ struct. The three fields listed here also set the length that
// read_array_form allows after the tag.
constexpr auto pending_release =
    json::record<PendingRelease>("struct variant PersonalReleaseResponse::Pending", UnknownKeys::refuse,
                                 field<&PendingRelease::request_id, json::Hex16>("request_id"),
                                 optional_field<&PendingRelease::sender_email>("sender_email"),
                                 field<&PendingRelease::expires_at, json::UnixTime>("expires_at"));

// Since view_only is defaulted, an answer with only a share is complete. Unknown members are still
// refused, so a misspelled view_only is an error and does not silently become the default.
constexpr auto released_share = json::record<ReleasedShare>("struct variant PersonalReleaseResponse::Released",
                                                            UnknownKeys::refuse, field<&ReleasedShare::share>("share"),
                                                            defaulted_field<&ReleasedShare::view_only>("view_only"));

constexpr auto opened_receipt = json::record<OpenedReceipt>(
    "struct OpenedReceipt", UnknownKeys::refuse, field<&OpenedReceipt::artifact_id, json::Hex16>("artifact_id"),
    field<&OpenedReceipt::txn, json::Hex16>("txn"));

constexpr auto artifact_registration =
    json::record<ArtifactRegistration>("struct ArtifactRegistration", UnknownKeys::refuse,
                                       field<&ArtifactRegistration::header_region, json::Base64Bytes>("header_region"),
                                       field<&ArtifactRegistration::trailer, json::Base64Bytes>("trailer"));

constexpr std::string_view tagged_expecting = "internally tagged enum PersonalReleaseResponse";
constexpr std::string_view status_key = "status";

// Reads the status value and turns it into the enum. The spellings offered in the error come from
// the enum's own description, so they stay in step when a status is added.
json::Result<ReleaseStatus> read_tag(json::Reader& reader) {
  auto text = reader.read_string_view("variant identifier");
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto status = json::from_spelling<ReleaseStatus>(*text)) return *status;
  return std::unexpected(reader.fix(json::unknown_variant(*text, describe(json::Tag<ReleaseStatus>{}).spellings)));
}

// The variant's fields are read from the members held while looking for the
// tag, by the variant's own record rules.
json::Result<PersonalReleaseResponse> read_variant(ReleaseStatus status, const json::Value& held) {
  if (status == ReleaseStatus::pending) {
    auto pending = json::from_value<PendingRelease>(held);
    if (!pending) return std::unexpected(std::move(pending.error()));
    return PersonalReleaseResponse(std::move(*pending));
  }
  // Any status other than pending ends up here. A new ReleaseStatus value needs its own branch,
  // and also its own field count in read_array_form.
  auto released = json::from_value<ReleasedShare>(held);
  if (!released) return std::unexpected(std::move(released.error()));
  return PersonalReleaseResponse(std::move(*released));
}

// Reads the object form in one pass without relying on member order. With
// {"request_id":...,"status":"pending"} the id comes before anything says which record it belongs
// to, so it is held as a generic value and decoded only after the closing brace.
json::Result<PersonalReleaseResponse> read_object_form(json::Reader& reader) {
  std::optional<ReleaseStatus> status;
  json::Object held;
  for (;;) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    if (**key == status_key) {
      // A second status is refused as soon as its name is seen, even if it repeats the same value.
      // Other repeated names are not compared here; both copies are held and go on to the record
      // reader.
      if (status) return std::unexpected(reader.close_object_after(json::duplicate_field(status_key)));
      if (auto ok = reader.member_colon(); !ok) return std::unexpected(std::move(ok.error()));
      auto tag = read_tag(reader);
      if (!tag) return std::unexpected(reader.close_object_after(std::move(tag.error())));
      status = *tag;
      continue;
    }
    // The name is copied before the reader moves on to the colon and the value, so the held member
    // does not depend on what next_key returned.
    std::string name(**key);
    if (auto ok = reader.member_colon(); !ok) return std::unexpected(std::move(ok.error()));
    auto value = json::read_value(reader);
    if (!value) return std::unexpected(reader.close_object_after(std::move(value.error())));
    held.push_back(json::Member{.key = std::move(name), .value = std::move(*value)});
  }
  // The tag can be reported missing only after the last member, since it may stand anywhere. An
  // empty object ends here too.
  if (!status) return std::unexpected(reader.close_object_after(json::missing_field(status_key)));
  if (auto ok = reader.end_object(); !ok) return std::unexpected(std::move(ok.error()));
  return read_variant(*status, json::Value(std::move(held)));
}

// Reads the array form, where the tag has to be the first element and the rest follow in the field
// order of the chosen table. An empty array is reported as a missing status, the same error as for
// an empty object.
json::Result<PersonalReleaseResponse> read_array_form(json::Reader& reader) {
  auto first = reader.next_element();
  if (!first) return std::unexpected(std::move(first.error()));
  if (!*first) return std::unexpected(reader.close_array_after(json::missing_field(status_key)));
  auto tag = read_tag(reader);
  if (!tag) return std::unexpected(reader.close_array_after(std::move(tag.error())));
  json::Array rest;
  for (;;) {
    auto more = reader.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto value = json::read_value(reader);
    if (!value) return std::unexpected(reader.close_array_after(std::move(value.error())));
    rest.push_back(std::move(*value));
  }
  if (auto ok = reader.end_array(); !ok) return std::unexpected(std::move(ok.error()));
  // The remaining elements are the variant's fields; surplus ones are counted
  // against the variant's own length.
  const std::size_t fields =
      *tag == ReleaseStatus::pending ? pending_release.fields.size() : released_share.fields.size();
  // The real length is noted before the cut, because the length error below has to report it.
  // Cutting to the table's size lets the record reader judge the fields themselves first.
  const std::size_t given = rest.size();
  if (given > fields) rest.resize(fields);
  auto variant = read_variant(*tag, json::Value(std::move(rest)));
  // A bad field wins over surplus elements, as this runs only when the variant was read. Example:
  // "pending" followed by five good elements gives given = 5 and fields = 3, so the error reports
  // length 5 against "3 elements in sequence".
  if (variant && given > fields)
    return std::unexpected(
        json::invalid_length(given, fmt::format("{} element{} in sequence", fields, fields == 1 ? "" : "s")));
  return variant;
}

}  // namespace

json::RecordDescriptor<SealedShare> describe(json::Tag<SealedShare>) { return sealed_share; }
json::RecordDescriptor<SignedGrant> describe(json::Tag<SignedGrant>) { return signed_grant; }
json::RecordDescriptor<ReleaseResponse> describe(json::Tag<ReleaseResponse>) { return release_response; }
json::RecordDescriptor<AgentReleaseResponse> describe(json::Tag<AgentReleaseResponse>) {
  return agent_release_response;
}
json::RecordDescriptor<ReleaseRequest> describe(json::Tag<ReleaseRequest>) { return release_request; }
json::RecordDescriptor<AgentReleaseRequest> describe(json::Tag<AgentReleaseRequest>) { return agent_release_request; }
json::RecordDescriptor<PersonalReleaseRequest> describe(json::Tag<PersonalReleaseRequest>) {
  return personal_release_request;
}
json::RecordDescriptor<PendingRelease> describe(json::Tag<PendingRelease>) { return pending_release; }
json::RecordDescriptor<ReleasedShare> describe(json::Tag<ReleasedShare>) { return released_share; }
json::RecordDescriptor<OpenedReceipt> describe(json::Tag<OpenedReceipt>) { return opened_receipt; }
json::RecordDescriptor<ArtifactRegistration> describe(json::Tag<ArtifactRegistration>) { return artifact_registration; }

// begin_container accepts both an object and an array and tells which one was opened; the form
// readers then start inside it and close it themselves.
json::Result<PersonalReleaseResponse> read_personal_release_response(json::Reader& reader) {
  auto container = reader.begin_container(tagged_expecting);
  if (!container) return std::unexpected(std::move(container.error()));
  if (*container == json::Reader::Container::object) return read_object_form(reader);
  return read_array_form(reader);
}

json::Result<void> PersonalReleaseResponseCodec::read(json::Reader& reader, PersonalReleaseResponse& out) {
  auto value = read_personal_release_response(reader);
  if (!value) return std::unexpected(std::move(value.error()));
  // The target is assigned only after the whole value was read, so a failed read leaves out as it
  // was.
  out = std::move(*value);
  return {};
}

// Writes the object form with status first, then adds the variant's members to the same open
// object, so they sit beside the tag and not in a nested object. Neither record may therefore have
// a member called status.
void PersonalReleaseResponseCodec::write(json::Writer& writer, const PersonalReleaseResponse& value) {
  writer.begin_object().key(status_key);
  if (const auto* pending = std::get_if<PendingRelease>(&value)) {
    writer.string(json::spelling(ReleaseStatus::pending));
    json::write_members(writer, *pending);
  } else {
    writer.string(json::spelling(ReleaseStatus::released));
    // std::get throws std::bad_variant_access if the value holds anything but a ReleasedShare, so
    // a further alternative would need its own branch above.
    json::write_members(writer, std::get<ReleasedShare>(value));
  }
  writer.end_object();
}

}  // namespace tuq::protocol::wire
