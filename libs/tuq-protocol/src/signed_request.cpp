#include "tuq/protocol/signed_request.hpp"

#include <chrono>

#include "tuq/crypto/hash.hpp"
#include "tuq/crypto/labels.hpp"
#include "tuq/crypto/signature.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/json/text.hpp"
#include "tuq/protocol/url.hpp"

namespace tuq::protocol {

std::int64_t unix_seconds_now() noexcept {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

std::string canonical_request(std::string_view method, std::string_view path, crypto::ByteView body,
                              std::string_view account, const crypto::KeyId& key_id, std::int64_t time,
                              const std::array<std::uint8_t, 16>& nonce) {
  std::string text;
  text.reserve(method.size() + path.size() + account.size() + 160);
  for (char c : method) text.push_back(json::to_upper_ascii(c));
  text.push_back('\n');
  text.append(path);
  text.push_back('\n');
  text.append(crypto::to_hex(crypto::sha256(body)));
  text.push_back('\n');
  text.append(std::to_string(time));
  text.push_back('\n');
  text.append(crypto::to_hex(nonce));
  text.push_back('\n');
  text.append(account);
  text.push_back('\n');
  text.append(key_id.hex());
  return text;
}

crypto::CryptoResult<SignedRequest> sign_request(const crypto::SigningSecretKey& key, std::string_view account,
                                                 std::string_view method, std::string_view path, crypto::ByteView body,
                                                 std::int64_t time, crypto::RandomSource& random) {
  SignedRequest signed_request;
  signed_request.account = std::string(account);
  signed_request.key_id = crypto::compute_signing_key_id(key.public_key());
  signed_request.time = time;
  random.fill(signed_request.nonce);
  const std::string text =
      canonical_request(method, path, body, account, signed_request.key_id, time, signed_request.nonce);
  auto signature = crypto::sign_purpose(key, crypto::SignaturePurpose::AccountRequest, crypto::as_bytes(text), random);
  if (!signature) return std::unexpected(signature.error());
  signed_request.signature = std::move(*signature);
  return signed_request;
}

crypto::CryptoResult<SignedRequest> sign_request(const crypto::SigningSecretKey& key, std::string_view account,
                                                 std::string_view method, std::string_view path, crypto::ByteView body,
                                                 std::int64_t time) {
  return sign_request(key, account, method, path, body, time, crypto::system_random());
}

std::vector<HttpHeader> signed_headers(const SignedRequest& signed_request) {
  return {
      {.name = "tuq-account", .value = signed_request.account},
      {.name = "tuq-key-id", .value = signed_request.key_id.hex()},
      {.name = "tuq-time", .value = std::to_string(signed_request.time)},
      {.name = "tuq-nonce", .value = crypto::to_hex(signed_request.nonce)},
      {.name = "tuq-signature", .value = json::base64_encode(signed_request.signature)},
  };
}

crypto::CryptoResult<ServiceRequest> make_signed_request(const crypto::SigningSecretKey& key, std::string_view account,
                                                         HttpMethod method, std::string path,
                                                         std::optional<crypto::ByteView> body) {
  auto signed_request =
      sign_request(key, account, method_name(method), path, body.value_or(crypto::ByteView()), unix_seconds_now());
  if (!signed_request) return std::unexpected(signed_request.error());
  ServiceRequest request;
  request.method = method;
  request.path = std::move(path);
  request.headers = signed_headers(*signed_request);
  request.body = body;
  return request;
}

ProtocolResult<HttpReply> send_signed_request(const HttpClient& client, std::string_view base_url,
                                              const crypto::SigningSecretKey& key, std::string_view account,
                                              HttpMethod method, std::string path,
                                              std::optional<crypto::ByteView> body) {
  if (auto url = check_service_url(base_url, client.dev()); !url) return std::unexpected(std::move(url.error()));
  auto request = make_signed_request(key, account, method, std::move(path), body);
  if (!request)
    return std::unexpected(ProtocolError::invalid_response("signing the request: " + request.error().message()));
  return send_service_request(client, base_url, *request);
}

std::string sign_up_nonce(crypto::ByteView signing_public_key, crypto::ByteView kem_public_key) {
  const auto length = [](crypto::ByteView key) {
    const auto size = static_cast<std::uint16_t>(key.size());
    return std::array<std::uint8_t, 2>{static_cast<std::uint8_t>(size & 0xFF), static_cast<std::uint8_t>(size >> 8)};
  };
  const auto signing_length = length(signing_public_key);
  const auto kem_length = length(kem_public_key);
  const crypto::Bytes message = crypto::concat(
      {crypto::as_bytes(crypto::labels::sign_up), signing_length, signing_public_key, kem_length, kem_public_key});
  return crypto::to_hex(crypto::sha256(message));
}

}  // namespace tuq::protocol
