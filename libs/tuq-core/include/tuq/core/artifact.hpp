#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "tuq/core/error.hpp"
#include "tuq/core/manifest.hpp"
#include "tuq/crypto/keys.hpp"
#include "tuq/crypto/secret.hpp"
#include "tuq/crypto/suite.hpp"
#include "tuq/crypto/transcript.hpp"
#include "tuq/format/container.hpp"
#include "tuq/format/header.hpp"
#include "tuq/format/io.hpp"

namespace tuq::core {

// The sender keys a reader accepts, by (organisation id, key id).
class TrustStore {
 public:
  // Stores the key under the id computed from it, replacing an earlier one.
  void insert(const format::Identifier& org, crypto::SigningPublicKey key);
  [[nodiscard]] const crypto::SigningPublicKey* find(std::string_view org, const crypto::KeyId& key_id) const;
  [[nodiscard]] std::size_t size() const noexcept { return keys_.size(); }

 private:
  std::map<std::pair<std::string, crypto::KeyId>, crypto::SigningPublicKey> keys_;
};

// What a first, verifying pass over a file establishes; the second pass must match it.
struct VerifiedArtifact {
  format::Header header;
  crypto::SigningPublicKey sender_key;
  crypto::Bytes header_bytes;
  format::Trailer trailer;
  format::FormatVersion version;
  std::uint16_t suite_id = 0;
  std::uint32_t header_length = 0;
  crypto::HeaderDigest header_digest;
  crypto::Suite suite = crypto::Suite::Tuq1;
  crypto::Bytes payload_commitment;
  std::uint64_t chunk_count = 0;
};

struct ArtifactHeader {
  format::FormatVersion version;
  std::uint16_t suite_id = 0;
  std::uint32_t header_length = 0;
  format::Header header;
};

struct SenderCheck {
  crypto::Suite suite;
  crypto::SigningPublicKey sender_key;
};

// Where decryption puts the plaintext, chunk by chunk.
class PlaintextSink {
 public:
  virtual ~PlaintextSink() = default;
  virtual std::expected<void, std::error_code> write_all(crypto::ByteView bytes) = 0;
  // The parts one after the other, as `write_all` each would; a sink that
  // can hands them on in one call.
  virtual std::expected<void, std::error_code> write_all_parts(std::span<const crypto::ByteView> parts) {
    for (crypto::ByteView part : parts) {
      if (auto written = write_all(part); !written) return written;
    }
    return {};
  }
  virtual std::expected<void, std::error_code> flush() = 0;
};

// An in-memory sink sized to the plaintext the header declares; a write
// beyond it fails with "larger than the file says" and appends nothing.
// The declared size is reserved once, at the first write, in memory that is
// wiped when the sink is released: the plaintext is never moved or copied.
class DeclaredSizeBuffer final : public PlaintextSink {
 public:
  explicit DeclaredSizeBuffer(std::uint64_t capacity) : capacity_(capacity) {}
  std::expected<void, std::error_code> write_all(crypto::ByteView bytes) override;
  std::expected<void, std::error_code> flush() override { return {}; }
  [[nodiscard]] crypto::ByteView bytes() const noexcept { return storage_.view().first(size_); }
  [[nodiscard]] std::uint64_t capacity() const noexcept { return capacity_; }

 private:
  crypto::SecretBytes storage_;
  std::size_t size_ = 0;
  std::uint64_t capacity_;
};

inline constexpr std::size_t reader_buffer_size = 8 * 1024;

CoreResult<SenderCheck> check_envelopes_and_sender(std::uint16_t suite_id, const format::Header& header,
                                                   const TrustStore& trust_store);
// Checks the container, the sender and the trailer signature; decrypts nothing.
CoreResult<VerifiedArtifact> verify_artifact(format::ByteSource source, const TrustStore& trust_store);
// The preamble and header only, with all their checks.
CoreResult<ArtifactHeader> read_artifact_header(format::ByteSource source);
// Reads the same file again, proves it unchanged, and decrypts it into the
// sink. The sink's content is unusable unless this returns the manifest.
CoreResult<Manifest> decrypt_artifact(const VerifiedArtifact& verified, format::ByteSource source,
                                      crypto::ByteView service_share, crypto::ByteView recipient_share,
                                      PlaintextSink& sink);

}  // namespace tuq::core
