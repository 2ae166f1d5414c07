#pragma once

// Requests of a personal account, proven with the device's signing key: the
// canonical request text, its signature and the five headers that carry them,
// the clock they use, and the sign-up binding value.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/error.hpp"
#include "tuq/crypto/keys.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/protocol/http_client.hpp"

namespace tuq::protocol {

// Whole seconds since 1970 (the fraction dropped); 0 before 1970. The clock of
// signed requests and of every freshness check of registry records.
std::int64_t unix_seconds_now() noexcept;

struct SignedRequest {
  std::string account;
  crypto::KeyId key_id;
  std::int64_t time = 0;
  std::array<std::uint8_t, 16> nonce{};
  crypto::Bytes signature;
};

// Seven lines joined by line feeds: method (ASCII upper case), path with query,
// SHA-256 of the body in hex, time, nonce in hex, account, key id in hex.
std::string canonical_request(std::string_view method, std::string_view path, crypto::ByteView body,
                              std::string_view account, const crypto::KeyId& key_id, std::int64_t time,
                              const std::array<std::uint8_t, 16>& nonce);

// Signs the canonical text with purpose AccountRequest under a fresh nonce.
// An "ed25519" device key is refused (WrongKeyKind): nothing may be sent then.
crypto::CryptoResult<SignedRequest> sign_request(const crypto::SigningSecretKey& key, std::string_view account,
                                                 std::string_view method, std::string_view path, crypto::ByteView body,
                                                 std::int64_t time);
crypto::CryptoResult<SignedRequest> sign_request(const crypto::SigningSecretKey& key, std::string_view account,
                                                 std::string_view method, std::string_view path, crypto::ByteView body,
                                                 std::int64_t time, crypto::RandomSource& random);

// "tuq-account", "tuq-key-id", "tuq-time", "tuq-nonce", "tuq-signature", in
// this order.
std::vector<HttpHeader> signed_headers(const SignedRequest& signed_request);

// A whole signed request, ready for send_service_request: signed now, with
// the five headers; the body (when given) is borrowed and sent as signed.
// Callers report a failure as "signing the request: {}".
crypto::CryptoResult<ServiceRequest> make_signed_request(const crypto::SigningSecretKey& key, std::string_view account,
                                                         HttpMethod method, std::string path,
                                                         std::optional<crypto::ByteView> body);

// The whole signed request of a personal account: the base-URL policy first
// (InsecureUrl, nothing signed), then signed at the current time, sent on the
// shared client, and its reply handed back for reading. A key that cannot sign
// is InvalidResponse "signing the request: {}". The path is signed as given; a
// path inside the base URL is not part of the signed text.
ProtocolResult<HttpReply> send_signed_request(const HttpClient& client, std::string_view base_url,
                                              const crypto::SigningSecretKey& key, std::string_view account,
                                              HttpMethod method, std::string path,
                                              std::optional<crypto::ByteView> body);

// 64 hex digits: SHA-256 over the sign-up label and the two length-prefixed
// (16-bit little-endian) encoded public keys, signing key first.
std::string sign_up_nonce(crypto::ByteView signing_public_key, crypto::ByteView kem_public_key);

}  // namespace tuq::protocol
