#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tuq/core/error.hpp"
#include "tuq/core/manifest.hpp"
#include "tuq/crypto/keys.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/crypto/suite.hpp"
#include "tuq/format/header.hpp"
#include "tuq/format/io.hpp"

namespace tuq::core {

inline constexpr std::uint32_t default_chunk_size = 65536;

// A further recipient of a file; its key is borrowed from the caller.
struct RecipientKey {
  format::Identifier org;
  const crypto::KemPublicKey& key;
};

// What to pack; every key is borrowed from the caller for the call.
struct PackRequest {
  crypto::Suite suite;
  format::Identifier sender_org;
  const crypto::SigningSecretKey& signing_key;
  format::Identifier recipient_org;
  const crypto::KemPublicKey& recipient_key;
  std::vector<RecipientKey> recipients{};  // empty for one recipient; at most 14
  format::Identifier service_id;
  const crypto::KemPublicKey& service_key;
  format::Identifier policy_ref;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at{};
  std::optional<std::uint32_t> chunk_size{};  // 65536 when absent
  bool view_only = false;
  Manifest manifest;
};

struct PackOutcome {
  format::Id16 artifact_id{};
  std::uint64_t chunk_count = 0;
  std::uint64_t plaintext_length = 0;
  crypto::Suite suite = crypto::Suite::Tuq1;
  // What a service records of the file, as written: the preamble with the
  // header body, and the encoded trailer. Nobody reads the file back for them.
  std::vector<std::uint8_t> header_region{};
  std::vector<std::uint8_t> trailer{};
};

// The suite's description in the key-mismatch message.
std::string_view suite_description(crypto::Suite suite) noexcept;

// A plaintext source over a buffered byte source, e.g. the input file opened
// with `format::ByteSource::open_file(path, 8192)`.
class ByteSourceInput final : public format::RawInput {
 public:
  explicit ByteSourceInput(format::ByteSource source) : source_(std::move(source)) {}
  std::expected<std::size_t, std::error_code> read(crypto::MutableByteView into) override {
    return source_.read_some(into);
  }

 private:
  format::ByteSource source_;
};

// Reads the source until the buffer is full or the source ends, repeating
// interrupted reads; the number of bytes placed at the start of the buffer.
CoreResult<std::size_t> fill_buffer(format::RawInput& source, crypto::MutableByteView buffer);

// Writes one complete protected file into the sink. After a failure the sink
// may hold the bytes produced so far (never a trailer): the caller discards them.
CoreResult<PackOutcome> pack_artifact(const PackRequest& request, format::RawInput& source, format::ByteSink sink,
                                      crypto::RandomSource& random);

}  // namespace tuq::core
