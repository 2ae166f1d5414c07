/*
 * Sends one input to its recipients as a protected file that the service has on record. The local
 * checks run first (presence, keys, addresses, expiry, a free output name), then the registry
 * lookups, then the reading and packing, so a mistake is reported before the costly work. The
 * packed file waits in a temporary file while its header region and trailer are recorded, and
 * takes its name last. SendContent carries the plaintext between the steps and is dropped as soon
 * as packing ends.
 */
#include "tuq/client/send/personal_send.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <variant>

#include "tuq/client/files/atomic_file.hpp"
#include "tuq/client/send/recipients.hpp"
#include "tuq/client/service/wall_clock.hpp"
#include "tuq/client/account/personal_request.hpp"
#include "tuq/client/keys/presence.hpp"
#include "tuq/client/send/seal.hpp"
#include "tuq/client/send/send_input.hpp"
#include "tuq/client/setup/setup.hpp"
#include "tuq/client/view/view_prepare.hpp"
#include "tuq/core/manifest.hpp"
#include "tuq/core/pack.hpp"
#include "tuq/format/io.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/protocol/service_record.hpp"
#include "tuq/protocol/wire/decode.hpp"
#include "files/file_io.hpp"
#include "sending.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;
namespace wire = protocol::wire;

// The view-only package as the packer's input: read from memory, never copied.
class MemoryInput final : public format::RawInput {
 public:
  explicit MemoryInput(crypto::ByteView bytes) : bytes_(bytes) {}
  std::expected<std::size_t, std::error_code> read(crypto::MutableByteView into) override {
    // offset_ never passes the size, so the subtraction can't wrap. A 10-byte package read through
    // a 4-byte buffer gives 4, 4, 2 and then 0, which marks the end.
    const std::size_t count = std::min(into.size(), bytes_.size() - offset_);
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (count > 0) std::memcpy(into.data(), bytes_.data() + offset_, count);
    offset_ += count;
    return count;
  }

 private:
  crypto::ByteView bytes_;
  std::size_t offset_ = 0;
};

// What is packed: the view-only package in memory, or the prepared file (a
// folder's archive is deleted when this is dropped).
struct SendContent {
  core::Manifest manifest;
  std::variant<crypto::WipingBytes, PreparedInput> source;
};

// Where the protected file goes: the chosen output, else beside the input.
std::expected<fs::path, ClientError> send_destination(const PersonalSendOptions& send) {
  if (send.output) return *send.output;
  // A view-only input is named as a plain file without looking at the disk: report.pdf gives
  // report.tuq. The other branch first finds out whether the input is a folder, since a folder
  // photos.v2 keeps its whole name and gives photos.v2.tuq.
  if (send.rules.view_only) return default_protected_path(send.input);
  return default_send_output(send.input);
}

std::expected<SendContent, ClientError> prepare_content(const fs::path& input, bool view_only) {
  if (view_only) {
    auto package = prepare_view_only_input(input);
    if (!package) return std::unexpected(std::move(package.error()));
    auto bytes = write_view_package(*package);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto file_name = input_file_name(input);
    if (!file_name) return std::unexpected(std::move(file_name.error()));
    core::Manifest manifest = core::make_single_file_manifest(*file_name, bytes->size());
    manifest.files.front().content_type = std::string(core::view_content_type);
    return SendContent{.manifest = std::move(manifest), .source = std::move(*bytes)};
  }
  auto prepared = prepare_send_input(input, std::nullopt);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // Zero stands in for the size until send_personal_file opens the source and fills in what
  // open_source reports.
  core::Manifest manifest = core::make_single_file_manifest(prepared->name, 0);
  manifest.files.front().content_type = prepared->content_type;
  return SendContent{.manifest = std::move(manifest), .source = std::move(*prepared)};
}

// A built-in identifier text; stops the program if it ever fails to parse.
format::Identifier expect_valid_identifier(std::expected<format::Identifier, format::FormatError> parsed) {
  if (!parsed) {
    std::fputs("valid identifier\n", stderr);
    std::abort();
  }
  return std::move(*parsed);
}

}  // namespace

std::expected<void, ClientError> check_device_key_active(const protocol::OrgRecord& record,
                                                         const crypto::SigningSecretKey& signing) {
  // The ID is computed from the public half of the key held here, so the answer depends on this
  // device's key and not on a stored ID. A key the record doesn't list as active ends as signed
  // out.
  const crypto::KeyId key_id = crypto::compute_signing_key_id(crypto::derive_signing_public_key(signing));
  if (detail::lists_active_signing_key(record, key_id)) return {};
  return std::unexpected(ClientError(ClientError::SignedOut{SignedOutReason::keys_replaced}));
}

std::expected<PersonalSendOutcome, ClientError> send_personal_file(const ServiceClient& client,
                                                                   const PersonalSendOptions& send) {
  if (auto present = require_presence(client.presence_lock, presence_reasons::send_file).get(); !present)
    return std::unexpected(std::move(present.error()));
  auto signer = load_personal_signer(client);
  if (!signer) return std::unexpected(std::move(signer.error()));
  auto emails = parse_recipient_emails(send.to);
  if (!emails) return std::unexpected(std::move(emails.error()));
  const std::optional<std::int64_t> expires_at = send.rules.expires_at;
  // An expiry equal to the current second is refused as well: at 1000, an expiry of 1000 fails and
  // 1001 passes.
  if (expires_at && *expires_at <= unix_now()) return std::unexpected(ClientError::config("expiry is in the past"));
  auto chosen_destination = send_destination(send);
  if (!chosen_destination) return std::unexpected(std::move(chosen_destination.error()));
  const fs::path destination = std::move(*chosen_destination);
  if (auto free = detail::check_output_free(destination, ReplaceExisting::no); !free)
    return std::unexpected(std::move(free.error()));

  auto verifier = registry_verifier(client.config, client.http);
  if (!verifier) return std::unexpected(std::move(verifier.error()));
  auto own_record = lookup_org_record(*verifier, signer->account);
  if (!own_record) return std::unexpected(std::move(own_record.error()));
  if (auto active = check_device_key_active(*own_record, signer->signing); !active)
    return std::unexpected(std::move(active.error()));
  auto recipients = resolve_recipients(client, *emails);
  if (!recipients) return std::unexpected(std::move(recipients.error()));

  auto service = detail::service_sealing(*verifier);
  if (!service) return std::unexpected(std::move(service.error()));

  auto prepared_content = prepare_content(send.input, send.rules.view_only);
  if (!prepared_content) return std::unexpected(std::move(prepared_content.error()));
  // Held in an optional so that it can be destroyed right after packing instead of at the end of
  // the function.
  std::optional<SendContent> content(std::move(*prepared_content));
  std::optional<detail::SentFileInput> source_file;
  // For a view-only package this is null: source_file stays empty, and the size set with the
  // manifest stands.
  if (auto* prepared = std::get_if<PreparedInput>(&content->source)) {
    auto opened = detail::open_source(prepared->source);
    if (!opened) return std::unexpected(std::move(opened.error()));
    // Taken from the file as opened, the same descriptor that is packed next, and set before the
    // manifest moves into the request.
    content->manifest.files.front().size = opened->size;
    source_file.emplace(std::move(opened->file), opened->opened, prepared->source);
  }

  auto sender = check_account_id(format::Identifier::parse(signer->account));
  if (!sender) return std::unexpected(std::move(sender.error()));
  // front() is valid because parse_recipient_emails refuses an empty list and resolve_recipients
  // returns one entry for each address.
  const SendRecipient& first = recipients->front();
  std::vector<core::RecipientKey> further;
  // The request names the first recipient in its own fields and the rest in a list: with three,
  // entry 0 goes there and entries 1 and 2 go here.
  for (std::size_t i = 1; i < recipients->size(); ++i)
    further.push_back({(*recipients)[i].account_id, (*recipients)[i].key});
  const core::PackRequest pack{
      .suite = crypto::Suite::Tuq2,
      .sender_org = *sender,
      .signing_key = signer->signing,
      .recipient_org = first.account_id,
      .recipient_key = first.key,
      .recipients = std::move(further),
      .service_id = service->id,
      .service_key = service->key,
      .policy_ref = expect_valid_identifier(format::Identifier::parse("personal")),
      .created_at = unix_now(),
      .expires_at = expires_at,
      .view_only = send.rules.view_only,
      .manifest = std::move(content->manifest),
  };

  // The two inputs have different reader types, so a lambda called on the spot brings both to one
  // result. content must stay alive until it returns, as MemoryInput borrows the package bytes.
  auto packed = [&] {
    if (source_file) return detail::pack_beside(pack, *source_file, destination);
    MemoryInput reader(std::get<crypto::WipingBytes>(content->source));
    return detail::pack_beside(pack, reader, destination);
  }();
  // Packing has ended: a folder's archive and the package go now.
  content.reset();
  // Checked after the reset, so a failed pack drops the plaintext just as early as a good one.
  if (!packed) return std::unexpected(std::move(packed.error()));

  // The header region and trailer are moved out here; below, only artifact_id and suite of the
  // outcome are still read.
  const wire::PersonalUpload upload{
      .header_region = std::move(packed->outcome.header_region),
      .trailer = std::move(packed->outcome.trailer),
      .rules = send.rules,
  };
  const auto record = [&] {
    return signed_personal_request_with(client, HttpMethod::Post, "/v1/me/files", upload, wire::decode_file_status);
  };
  // The file takes its name only once the service has recorded it: under the
  // name lies only a file the service knows, and a refusal, a lost reply or
  // the process's end leaves nothing there (the unfinished file is unnamed,
  // or under our own partial name, which the next start removes). A name
  // taken while the file was written is found before the service hears of it.
  if (auto free = detail::check_output_free(destination, ReplaceExisting::no); !free)
    return std::unexpected(std::move(free.error()));
  if (auto recorded = record(); !recorded) return std::unexpected(std::move(recorded.error()));
  // The service knows the file now; a failure below leaves its record there.
  auto placed = move_into_place(std::move(packed->temp), destination, ReplaceExisting::no);
  if (!placed) return std::unexpected(std::move(placed.error()));

  PersonalSendOutcome result{
      .path = destination,
      .artifact_id = crypto::to_hex(packed->outcome.artifact_id),
      .recipients = {},
      .rules = send.rules,
      .expires_at = expires_at,
      .protection = std::string(core::suite_description(packed->outcome.suite)),
  };
  // Lists the recipients by the address in their registry record, which may be spelled differently
  // from what was typed.
  for (const SendRecipient& recipient : *recipients) result.recipients.push_back(directory_entry(recipient));
  return result;
}

}  // namespace tuq::client
