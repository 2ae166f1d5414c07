#pragma once

// The other side of a view: personal accounts of the loopback service made
// by e-mailed code, and a file packed by a sender's device for a recipient
// and recorded with the service, view-only (a view package around a text) or
// not. Failures are told as text, so that programs without gtest use it too.

#include <fcntl.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/test_service.hpp"
#include "client/artifact_files.hpp"
#include "protocol/test_service_personal.hpp"
#include "tuq/client/account/account_sign_up.hpp"
#include "tuq/client/account/personal_request.hpp"
#include "tuq/client/files/atomic_file.hpp"
#include "tuq/client/send/recipients.hpp"
#include "tuq/client/view/view_package.hpp"
#include "tuq/core/pack.hpp"
#include "tuq/crypto/bytes.hpp"
#include "tuq/format/container.hpp"
#include "tuq/protocol/signed_request.hpp"
#include "tuq/protocol/wire/decode.hpp"

namespace tuq::shell::testing {

inline client::ServiceDefaults loopback_defaults(const test::TestService& service) {
  return {service.base_url(), test::test_registry_fingerprint().hex(), true};
}

// Signs up `email` with the code the service e-mailed, installing the
// account's configuration at `paths` and its keys in `store`.
inline std::expected<client::InstalledAccount, std::string> sign_up_by_email(test::TestService& service,
                                                                             const client::ConfigPaths& paths,
                                                                             std::shared_ptr<client::KeyStore> store,
                                                                             std::string_view email) {
  namespace wire = protocol::wire;
  protocol::ServiceRequest request{client::HttpMethod::Post, "/v1/auth/email/code", {}, std::nullopt};
  const std::string body =
      wire::write_body(wire::EmailCodeRequest{std::string(email), wire::CodePurpose::sign_up}).value();
  request.body = crypto::as_bytes(body);
  auto http = *protocol::build_http_client(true);
  auto answer = protocol::fetch_record(http, service.base_url(), request, wire::decode_email_code_response);
  if (!answer) return std::unexpected("e-mail code not sent");
  client::EmailSignUpForm form;
  form.email = std::string(email);
  form.password = crypto::SecretBytes(crypto::as_bytes(std::string_view("plum-orbit-canyon-47")));
  form.challenge = answer->challenge;
  const std::string code = service.personal().email_code(email).value_or("");
  form.code = crypto::SecretBytes(crypto::as_bytes(std::string_view(code)));
  form.first_name = "Ana";
  form.last_name = "Lima";
  auto installed = client::create_account_by_email(paths, std::move(store), loopback_defaults(service), form,
                                                   client::NewKeys{}, false);
  if (!installed) return std::unexpected(installed.error().message());
  return std::move(*installed);
}

// Packs `content` as "plan.txt" for the recipient into `path` and records it;
// a view-only file may let its recipient ask to keep a copy, and any file may
// ask its sender before each open.
inline std::expected<void, std::string> send_file(const client::ServiceClient& sender, std::string_view to,
                                                  bool view_only, std::string_view content,
                                                  const std::filesystem::path& path, bool allow_share_requests = false,
                                                  bool require_approval = false) {
  namespace wire = protocol::wire;
  auto signer = client::load_personal_signer(sender);
  const std::vector<std::string> addresses{std::string(to)};
  auto recipients = client::resolve_recipients(sender, addresses);
  if (!signer || !recipients) return std::unexpected("no signer or recipient");
  crypto::Bytes payload(content.begin(), content.end());
  core::Manifest manifest = core::make_single_file_manifest("plan.txt", payload.size());
  if (view_only) {
    client::ViewPackage package{"display.txt", crypto::WipingBytes(content.begin(), content.end()), std::nullopt};
    auto zipped = client::write_view_package(package);
    if (!zipped) return std::unexpected(zipped.error().message());
    payload.assign(zipped->begin(), zipped->end());
    manifest = core::make_single_file_manifest("plan.txt", payload.size());
    manifest.files.front().content_type = std::string(core::view_content_type);
  }
  const auto service_key = crypto::parse_kem_public_key(
      crypto::KeyKind::MlKem1024P384,
      crypto::encode_kem_public_key(test::test_service_keys().service_kem_key.public_key()));
  core::PackRequest request{crypto::Suite::Tuq2,
                            *format::parse_identifier(signer->account),
                            signer->signing,
                            recipients->front().account_id,
                            recipients->front().key,
                            {},
                            *format::parse_identifier(test::test_service_keys().service_id),
                            *service_key,
                            *format::parse_identifier("personal"),
                            protocol::unix_seconds_now(),
                            std::nullopt,
                            std::nullopt,
                            view_only,
                            manifest};
  {
    auto input = std::make_unique<core::ByteSourceInput>(format::ByteSource::from_bytes(std::move(payload)));
    const client::FileHandle handle(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!handle.is_open()) return std::unexpected("cannot create " + path.string());
    auto packed = core::pack_artifact(request, *input, format::ByteSink::to_file(handle.fd()), crypto::system_random());
    if (!packed) return std::unexpected(packed.error().message());
  }
  auto header = tuq::test::read_artifact_header_file(path);
  if (!header) return std::unexpected("the packed header does not read back");
  std::ifstream file(path, std::ios::binary);
  crypto::Bytes all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t region = format::preamble_size + header->header_length;
  core::TrustStore trust;
  trust.insert(*format::parse_identifier(signer->account), signer->signing.public_key());
  auto verified = tuq::test::verify_artifact_file(path, trust);
  if (!verified) return std::unexpected("the packed file does not verify");
  wire::FileRules rules;
  rules.view_only = view_only;
  rules.allow_share_requests = allow_share_requests;
  rules.require_approval = require_approval;
  wire::PersonalUpload upload{crypto::Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(region)),
                              *format::encode_trailer(verified->trailer), rules};
  auto recorded = client::signed_personal_request_with(sender, client::HttpMethod::Post, "/v1/me/files", upload,
                                                       wire::decode_file_status);
  if (!recorded) return std::unexpected(recorded.error().message());
  return {};
}

// The artifact id the open page's check of `path` shows and passes on to the
// open or the view, as 32 hex digits; empty when the header can't be read.
inline std::string checked_artifact_hex(const std::filesystem::path& path) {
  auto header = tuq::test::read_artifact_header_file(path);
  return header ? crypto::to_hex(header->header.artifact_id) : std::string();
}

}  // namespace tuq::shell::testing
