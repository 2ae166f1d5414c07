/*
 * Supplies what the core tests need to pack and open files without a disk: keys made from seeds, a
 * trust store, byte sources and sinks in memory, and requests with fixed names. A test usually
 * takes shared_keys, passes them with a plaintext to pack_bytes, and reads the outcome and the
 * file's bytes from the result. PackOptions travels along that whole path, one part shaping the
 * request and the other the reading and the randomness. The names and times are constants, so the
 * same keys, plaintext and options describe the same request.
 */
#pragma once

// Tests build requests and options with designated initializers, naming only what a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// Keys, in-memory sources and sinks, and a packer for the core tests.

#include <algorithm>
#include <memory>
#include <optional>

#include "tuq/core/artifact.hpp"
#include "tuq/core/envelope.hpp"
#include "tuq/core/pack.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/format/io.hpp"

namespace tuq::core::testing {

using crypto::Bytes;
using crypto::ByteView;

// The parse result is dereferenced unchecked, so pass only text that is a valid identifier.
inline format::Identifier id(std::string_view text) { return *format::parse_identifier(text); }

struct SuiteKeys {
  crypto::Suite suite;
  crypto::SigningSecretKey signing;
  crypto::KemSecretKey recipient;
  crypto::KemSecretKey service;
};

// All three keys come from one random source in the order signing, recipient, service. Changing
// that order gives different keys for the same seed.
inline SuiteKeys make_keys(crypto::Suite suite, std::uint64_t seed) {
  crypto::DeterministicRandom random(seed);
  auto signing = crypto::generate_signing_secret_key(crypto::suite_signing_kind(suite), random);
  auto recipient = crypto::generate_kem_secret_key(crypto::suite_kem_kind(suite), random);
  auto service = crypto::generate_kem_secret_key(crypto::suite_kem_kind(suite), random);
  return {suite, std::move(*signing), std::move(*recipient), std::move(*service)};
}

// Key generation (SLH-DSA above all) is slow enough to share keys between tests.
inline const SuiteKeys& shared_keys(crypto::Suite suite) {
  // The first call makes the keys of all three suites, whichever one it asks for; later calls only
  // pick one. The returned reference stays valid until the program ends.
  static const SuiteKeys tuq1 = make_keys(crypto::Suite::Tuq1, 101);
  static const SuiteKeys tuq1h = make_keys(crypto::Suite::Tuq1H, 102);
  static const SuiteKeys tuq2 = make_keys(crypto::Suite::Tuq2, 103);
  switch (suite) {
    case crypto::Suite::Tuq1: return tuq1;
    case crypto::Suite::Tuq1H: return tuq1h;
    case crypto::Suite::Tuq2: break;
  }
  return tuq2;
}

// The default name is the sender that make_request sets. Another name stores the same key under an
// owner that does not match those files.
inline TrustStore trust_for(const SuiteKeys& keys, std::string_view org = "acme") {
  TrustStore store;
  store.insert(id(org), keys.signing.public_key());
  return store;
}

// Serves bytes from memory, at most `piece` bytes per read.
class MemoryInput final : public format::RawInput {
 public:
  explicit MemoryInput(Bytes bytes, std::size_t piece = SIZE_MAX) : bytes_(std::move(bytes)), piece_(piece) {}
  std::expected<std::size_t, std::error_code> read(crypto::MutableByteView into) override {
    // At the end of the bytes the middle term is 0, so the read returns 0. Ten bytes with a piece
    // of 4 arrive as 4, 4, 2 and then 0.
    std::size_t n = std::min({into.size(), bytes_.size() - at_, piece_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, into.begin());
    at_ += n;
    return n;
  }

 private:
  Bytes bytes_;
  std::size_t at_ = 0;
  std::size_t piece_;
};

// Appends to a vector the test keeps, so the bytes outlive the sink.
class VectorOutput final : public format::RawOutput {
 public:
  explicit VectorOutput(Bytes& out) : out_(out) {}
  std::expected<std::size_t, std::error_code> write(ByteView from) override {
    out_.insert(out_.end(), from.begin(), from.end());
    return from.size();
  }

 private:
  // A reference, so the vector has to stay alive and in place for as long as the sink is used.
  Bytes& out_;
};

inline format::ByteSink sink_into(Bytes& out) { return format::ByteSink(std::make_unique<VectorOutput>(out)); }
inline format::ByteSource source_of(const Bytes& file) { return format::ByteSource::from_bytes(file); }

struct PackOptions {
  // Small enough that a plaintext of a few hundred bytes already spans several chunks.
  std::optional<std::uint32_t> chunk_size = 64;
  std::optional<std::uint64_t> declared_size;  // else the plaintext's size
  std::optional<std::int64_t> expires_at;
  bool view_only = false;
  std::size_t read_piece = SIZE_MAX;
  std::uint64_t random_seed = 7;
  std::vector<RecipientKey> recipients;
};

inline PackRequest make_request(const SuiteKeys& keys, std::uint64_t size, const PackOptions& options = {}) {
  // A declared size set in the options replaces the real one, which lets a test pack with a
  // manifest that disagrees with the input.
  Manifest manifest = make_single_file_manifest("report.pdf", options.declared_size.value_or(size));
  return PackRequest{.suite = keys.suite,
                     .sender_org = id("acme"),
                     .signing_key = keys.signing,
                     .recipient_org = id("globex"),
                     .recipient_key = keys.recipient.public_key(),
                     .recipients = options.recipients,
                     .service_id = id("tuq.example"),
                     .service_key = keys.service.public_key(),
                     .policy_ref = id("default"),
                     .created_at = 1700000000,
                     .expires_at = options.expires_at,
                     .chunk_size = options.chunk_size,
                     .view_only = options.view_only,
                     .manifest = std::move(manifest)};
}

// The file is kept apart from the outcome, so a test can also look at what reached the sink when
// packing failed.
struct Packed {
  CoreResult<PackOutcome> outcome;
  Bytes file;
};

inline Packed pack_request(const PackRequest& request, const Bytes& plaintext, const PackOptions& options = {}) {
  // The result type needs some value from the start; this error is only a placeholder, overwritten
  // by the outcome of pack_artifact.
  Packed packed{std::unexpected(CoreError::length_mismatch()), {}};
  MemoryInput input(plaintext, options.read_piece);
  crypto::DeterministicRandom random(options.random_seed);
  packed.outcome = pack_artifact(request, input, sink_into(packed.file), random);
  return packed;
}

// The options are passed twice because make_request reads the sizes, expiry and recipients, while
// pack_request reads only read_piece and random_seed.
inline Packed pack_bytes(const SuiteKeys& keys, const Bytes& plaintext, const PackOptions& options = {}) {
  return pack_request(make_request(keys, plaintext.size(), options), plaintext, options);
}

inline Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  // The values run 3, 10, 17 and wrap at 256, as at index 37, where 262 becomes 6. They repeat
  // only after 256 bytes, so neighbouring 64-byte chunks differ and a swapped or lost one shows.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

struct Shares {
  crypto::KeyShare service;
  crypto::KeyShare recipient;
};

// Both results are dereferenced unchecked, so the header's envelopes must have been sealed to
// these same keys.
inline Shares open_shares(const format::Header& header, const SuiteKeys& keys) {
  return {*open_envelope(header, format::EnvelopeRole::Service, keys.service),
          *open_envelope(header, format::EnvelopeRole::RecipientOrganization, keys.recipient)};
}

}  // namespace tuq::core::testing
