/*
 * Exercises the packing, verifying and decrypting of artifacts from end to end, in memory and with
 * deterministic randomness. A request is packed into bytes, those bytes are verified against a
 * trust store, the verified header gives up its key shares, and the shares decrypt the same bytes
 * again. Failure tests first make a good file, find the offset of a region by walking its length
 * fields, change a copy and then compare the error with its exact text or kind. That order
 * matters: offsets come from a file whose framing is intact, and decryption needs the artifact
 * that verification returned.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "tuq/crypto/hash.hpp"
#include "tuq/crypto/processor_paths.hpp"

namespace tuq::core {
namespace {

using namespace testing;

// Holds the decryption result next to whatever reached the sink. The plaintext is filled in even
// when the manifest is an error, so a test must check the manifest first.
struct Decrypted {
  CoreResult<Manifest> manifest;
  Bytes plaintext;
};

// Opens both shares from the verified header, then reads the file a second time to decrypt it. The
// service share goes before the recipient share; swapping them makes the key commitment fail. The
// sink is declared as 1 << 20 = 1048576 bytes, so larger plaintexts need a sink of their own.
Decrypted decrypt(const VerifiedArtifact& verified, const Bytes& file, const SuiteKeys& keys) {
  Shares shares = open_shares(verified.header, keys);
  DeclaredSizeBuffer sink(1 << 20);
  auto manifest = decrypt_artifact(verified, source_of(file), shares.service.view(), shares.recipient.view(), sink);
  return {std::move(manifest), Bytes(sink.bytes().begin(), sink.bytes().end())};
}

// Reads four bytes, lowest first: 50 00 00 00 gives 0x50 = 80. The caller must make sure that at +
// 3 is inside the bytes. Each byte is widened before its shift so that the top one cannot land in
// a sign bit.
std::uint32_t u32_at(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// Where the regions of a well-formed file lie.
struct Layout {
  std::size_t header_end = 0;
  std::size_t manifest_value = 0;    // first byte of the encrypted manifest's value
  std::size_t commitment_value = 0;  // first byte of the key commitment's value
  std::size_t policy_value = 0;      // first byte of the policy reference
  // Each entry points at a chunk's final flag, not at its ciphertext, which begins 5 bytes later.
  std::vector<std::size_t> chunk_starts;
  std::size_t trailer = 0;
  std::size_t signature = 0;
};

// Finds the regions by following the file's own length fields, independently of the library's
// reader. It needs a complete header and a chunk flagged as final, but reads nothing from the
// trailer on, so it also works on a file that stops right after its last chunk.
Layout layout_of(const Bytes& file) {
  Layout layout;
  // The length at offset 12 counts only what follows the 16-byte preamble, so the preamble is
  // added to get an absolute offset.
  layout.header_end = 16 + u32_at(file, 12);
  for (std::size_t at = 16; at < layout.header_end;) {
    // A header field is a two-byte tag, lowest byte first, a four-byte length and then the value.
    // The value therefore starts at + 6, and the length leaves those 6 bytes out.
    std::uint16_t tag = static_cast<std::uint16_t>(file[at] | file[at + 1] << 8);
    std::uint32_t length = u32_at(file, at + 2);
    if (tag == 0x800D) layout.manifest_value = at + 6;
    if (tag == 0x800B) layout.commitment_value = at + 6;
    if (tag == 0x8008) layout.policy_value = at + 6;
    at += 6 + length;
  }
  std::size_t at = layout.header_end;
  for (;;) {
    layout.chunk_starts.push_back(at);
    // Only this flag ends the walk. An empty plaintext still has one final chunk, so there is at
    // least one entry in chunk_starts.
    bool final = file[at] == 1;
    // Five bytes of framing, the flag and the length, come before the sealed data, and the length
    // includes the 16-byte tag. A full 64-byte chunk has length 80 and moves the walk on by 85.
    at += 5 + u32_at(file, at + 1);
    if (final) break;
  }
  layout.trailer = at;
  // A 0x04 in byte 10 marks the suite whose payload commitment is 64 bytes; the other suites used
  // here have 32.
  std::size_t commitment_length = file[10] == 0x04 ? 64 : 32;
  // The trailer opens with 4 bytes of magic and 8 of chunk count, then the commitment, then 4
  // bytes that begin with the signature scheme. With a 32-byte commitment the signature starts 12
  // + 32 + 4 = 48 bytes into the trailer.
  layout.signature = at + 12 + commitment_length + 4;
  return layout;
}

// The expected chunk counts follow from chunks of 64 bytes: 64 bytes fit in one, 65 need a second,
// 128 fill exactly two without an empty third, and 200 make three full chunks and one of 8. Size 0
// still counts as one chunk.
TEST(Pipeline, RoundTripsEverySizeAroundTheChunkBoundary) {
  struct Case {
    crypto::Suite suite;
    std::size_t size;
    std::uint64_t chunks;
    std::uint8_t minor;
    std::size_t signature;
  };
  const Case cases[] = {
      {crypto::Suite::Tuq1, 0, 1, 0, 64},      {crypto::Suite::Tuq1, 1, 1, 0, 64},
      {crypto::Suite::Tuq1, 64, 1, 0, 64},     {crypto::Suite::Tuq1, 65, 2, 0, 64},
      {crypto::Suite::Tuq1H, 128, 2, 1, 3373}, {crypto::Suite::Tuq1H, 200, 4, 1, 3373},
      {crypto::Suite::Tuq2, 100, 2, 3, 34483},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(crypto::suite_name(c.suite)) + " size " + std::to_string(c.size));
    const SuiteKeys& keys = shared_keys(c.suite);
    Bytes plaintext = pattern(c.size);
    Packed packed = pack_bytes(keys, plaintext);
    ASSERT_TRUE(packed.outcome) << packed.outcome.error().message();
    EXPECT_EQ(packed.outcome->chunk_count, c.chunks);
    EXPECT_EQ(packed.outcome->plaintext_length, c.size);

    auto verified = verify_artifact(source_of(packed.file), trust_for(keys));
    ASSERT_TRUE(verified) << verified.error().message();
    EXPECT_EQ(verified->version.minor, c.minor);
    EXPECT_EQ(verified->trailer.signature.size(), c.signature);
    EXPECT_EQ(verified->trailer.signature_scheme, crypto::suite_signature_scheme(c.suite));
    EXPECT_EQ(verified->header.artifact_id, packed.outcome->artifact_id);
    // The header bytes kept by verification include the preamble, while header_length does not,
    // hence the added 16.
    EXPECT_EQ(verified->header_bytes, Bytes(packed.file.begin(), packed.file.begin() + 16 + verified->header_length));
    Decrypted decrypted = decrypt(*verified, packed.file, keys);
    ASSERT_TRUE(decrypted.manifest) << decrypted.manifest.error().message();
    EXPECT_EQ(decrypted.manifest->files[0].name, "report.pdf");
    EXPECT_EQ(decrypted.plaintext, plaintext);
  }
}

TEST(Pipeline, ShortReadsMakeTheSameFile) {
  const SuiteKeys& keys = shared_keys(crypto::Suite::Tuq1);
  Bytes plaintext = pattern(300);
  Packed whole = pack_bytes(keys, plaintext);
  // Seven does not divide 64, so chunk ends fall inside a piece. The files can only match if
  // packing keeps reading until a chunk is full instead of closing it on a short read.
  Packed pieces = pack_bytes(keys, plaintext, {.read_piece = 7});
  ASSERT_TRUE(whole.outcome && pieces.outcome);
  EXPECT_EQ(whole.file, pieces.file);
  // Same keys and plaintext, but another seed: the artifact id comes from the random source, not
  // from the content.
  Packed other = pack_bytes(keys, plaintext, {.random_seed = 8});
  EXPECT_NE(other.outcome->artifact_id, whole.outcome->artifact_id);
  EXPECT_NE(other.file, whole.file);
}

// Writes the high half of each byte first, in lowercase. The expected digests are lowercase too,
// and the comparison is by exact text.
std::string hex_of(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

// Packing is deterministic for a given random source. These digests were
// taken from the one-thread chunk loop: any change in how the chunk work is
// shared out that changed a byte of a file shows here, and so does any path
// of the hashes under the signatures (SHA-2 lanes, Keccak) that this
// processor runs and signs with differently from the others.
TEST(Pack, FilesAreByteForByteWhatTheyWere) {
  struct Case {
    crypto::Suite suite;
    std::size_t size;
    std::uint32_t chunk_size;
    const char* sha256;
  };
  const Case cases[] = {
      {crypto::Suite::Tuq1, 200000, 65536, "b9c64eae5d2984798d46859e88a06d447febf82cdfb56065ed16a2307ec9ba5b"},
      {crypto::Suite::Tuq1, 1000, 64, "5440e0c070a6abf4b32f452472170080cda83dbec26cab621ca5851c72a39425"},
      {crypto::Suite::Tuq1H, 200000, 65536, "e258bbc78e9093df9f607fc2bc74891cd4141e27610e71e7672586e67e002555"},
      {crypto::Suite::Tuq1H, 1000, 64, "aadcd1f5d2e533f1e3a168ad9e1fbf08e85f7a7205e0d513ccceef685f63726f"},
      {crypto::Suite::Tuq2, 200000, 65536, "f05e1dcc4e3946721d2863be36137de32f42206646b92254dbb6e35f8ec70fc1"},
      {crypto::Suite::Tuq2, 1000, 64, "4650a9cc337fa22796edcded0a2ce310b8908174295d8ffe6e1c06336f56f48f"},
  };
  for (const crypto::ProcessorPath& path : crypto::processor_paths_that_run_here()) {
    SCOPED_TRACE(path.name);
    // The guard has to stay in scope for the whole inner loop, so that the packing and the digest
    // taken of its result both happen while this path is selected.
    const crypto::UsingProcessorPath using_path(path);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(crypto::suite_name(c.suite)) + " size " + std::to_string(c.size));
      Packed packed = pack_bytes(shared_keys(c.suite), pattern(c.size), {.chunk_size = c.chunk_size});
      ASSERT_TRUE(packed.outcome) << packed.outcome.error().message();
      EXPECT_EQ(hex_of(crypto::sha256(packed.file)), c.sha256);
      // The parts a service records are the file's own first and last bytes.
      const Bytes& header = packed.outcome->header_region;
      const Bytes& trailer = packed.outcome->trailer;
      ASSERT_FALSE(header.empty());
      ASSERT_FALSE(trailer.empty());
      // Strictly greater, because at least one chunk lies between header and trailer. This also
      // keeps the two comparisons below from running past the start or end of the file.
      ASSERT_GT(packed.file.size(), header.size() + trailer.size());
      EXPECT_TRUE(std::equal(header.begin(), header.end(), packed.file.begin()));
      // Comparing backwards from both ends checks that the trailer is the file's suffix without
      // having to compute where it starts.
      EXPECT_TRUE(std::equal(trailer.rbegin(), trailer.rend(), packed.file.rbegin()));
    }
  }
}

TEST(Pack, ReadsFromABufferedByteSource) {
  const SuiteKeys& keys = shared_keys(crypto::Suite::Tuq1);
  Bytes plaintext = pattern(200);
  Packed expected = pack_bytes(keys, plaintext);
  ByteSourceInput input(format::ByteSource::from_bytes(plaintext));
  Bytes file;
  // The seed must equal the one pack_bytes uses when none is given, otherwise the files would
  // differ for reasons unrelated to the input type.
  crypto::DeterministicRandom random(7);
  ASSERT_TRUE(pack_artifact(make_request(keys, plaintext.size()), input, sink_into(file), random));
  EXPECT_EQ(file, expected.file);
}

TEST(Pack, RefusesRequestsBeforeWritingAnything) {
  const SuiteKeys& tuq1 = shared_keys(crypto::Suite::Tuq1);
  const SuiteKeys& tuq2 = shared_keys(crypto::Suite::Tuq2);
  struct Case {
    const char* name;
    // Packing runs while the table is being built; the loop afterwards only inspects the stored
    // results.
    Packed packed;
    const char* text;
  };
  // Only the signing key belongs to another suite. The recipient and service keys fit TUQ-2, so
  // the refusal can come from nothing but the signing key.
  PackRequest signing_only = PackRequest{.suite = crypto::Suite::Tuq2,
                                         .sender_org = id("acme"),
                                         .signing_key = tuq1.signing,
                                         .recipient_org = id("globex"),
                                         .recipient_key = tuq2.recipient.public_key(),
                                         .recipients = {},
                                         .service_id = id("tuq.example"),
                                         .service_key = tuq2.service.public_key(),
                                         .policy_ref = id("personal"),
                                         .manifest = make_single_file_manifest("a", 4)};
  PackRequest further = make_request(tuq2, 4);
  // The base request is valid for TUQ-2, so the one extra recipient with a TUQ-1 key is what gets
  // it refused.
  further.recipients.push_back({id("initech"), tuq1.recipient.public_key()});
  PackRequest bad_name = make_request(tuq1, 4);
  // CON is a reserved device name on Windows, so it is refused even though its characters are
  // ordinary.
  bad_name.manifest.files[0].name = "CON";
  // Must outlive the table, whose entries keep only the pointer from c_str().
  const std::string suite2 =
      "invalid request: keys do not match suite 0x0004 (maximum (ML-KEM-1024 + P-384, Ed25519 + ML-DSA-87 + "
      "SLH-DSA, SHA-512))";
  Case cases[] = {
      {"chunk size 63", pack_bytes(tuq1, pattern(4), {.chunk_size = 63}),
       "invalid request: chunk size must be 64..=16777216"},
      {"chunk size 2^24 + 1", pack_bytes(tuq1, pattern(4), {.chunk_size = 16777217}),
       "invalid request: chunk size must be 64..=16777216"},
      {"ed25519 signing key for TUQ-2", pack_request(signing_only, pattern(4)), suite2.c_str()},
      {"further recipient of another kind", pack_request(further, pattern(4)), suite2.c_str()},
      {"unsafe name", pack_request(bad_name, pattern(4)), "invalid manifest: unsafe file name \"CON\""},
      {"view only outside TUQ-2", pack_bytes(tuq1, pattern(4), {.view_only = true}),
       "integrity verification failed: malformed view_only requires suite 0x0004"},
      {"expiry before creation", pack_bytes(tuq1, pattern(4), {.expires_at = 5}), nullptr},
  };
  for (Case& c : cases) {
    ASSERT_FALSE(c.packed.outcome) << c.name;
    // A null text asks only that packing fails and writes nothing; the wording of that error is
    // left open.
    if (c.text != nullptr) {
      EXPECT_EQ(c.packed.outcome.error().message(), c.text) << c.name;
    }
    EXPECT_TRUE(c.packed.file.empty()) << c.name;
  }
  // Shows that the lower limit is inclusive: 63 is refused above, 64 works.
  EXPECT_TRUE(pack_bytes(tuq1, pattern(70), {.chunk_size = 64}).outcome);
}

TEST(Pack, LargestChunkSizeIsAccepted) {
  // 16777216 is 2^24, the inclusive upper limit; one more is refused in the test above. Ten bytes
  // still make a single chunk.
  Packed packed = pack_bytes(shared_keys(crypto::Suite::Tuq1), pattern(10), {.chunk_size = 16777216});
  ASSERT_TRUE(packed.outcome) << packed.outcome.error().message();
  EXPECT_EQ(packed.outcome->chunk_count, 1u);
}

TEST(Pack, SourceThatDisagreesWithTheManifestLeavesNoTrailer) {
  const SuiteKeys& keys = shared_keys(crypto::Suite::Tuq1);
  // The source holds 11 bytes, so the manifest is wrong by one in each direction. The mismatch is
  // found after output has begun, which is why the file is not empty here, unlike for a refused
  // request.
  for (std::uint64_t declared : {10u, 12u}) {
    Packed packed = pack_bytes(keys, pattern(11), {.declared_size = declared});
    ASSERT_FALSE(packed.outcome);
    EXPECT_EQ(packed.outcome.error().message(), "plaintext length does not match the manifest");
    // The walk relies on the final chunk being present; it ends exactly at the end of the file
    // when no trailer follows.
    Layout layout = layout_of(packed.file);
    EXPECT_EQ(layout.trailer, packed.file.size()) << "header and chunks, nothing after";
  }
}

TEST(Pack, FurtherRecipientsGetTheirOwnEnvelopes) {
  const SuiteKeys& keys = shared_keys(crypto::Suite::Tuq1H);
  SuiteKeys second = make_keys(crypto::Suite::Tuq1H, 201);
  SuiteKeys third = make_keys(crypto::Suite::Tuq1H, 202);
  Packed packed = pack_bytes(
      keys, pattern(20),
      {.recipients = {{id("initech"), second.recipient.public_key()}, {id("umbrella"), third.recipient.public_key()}}});
  ASSERT_TRUE(packed.outcome) << packed.outcome.error().message();
  auto verified = verify_artifact(source_of(packed.file), trust_for(keys));
  ASSERT_TRUE(verified);
  const format::Header& header = verified->header;
  // One service envelope, one for the main recipient and two for the further ones, in that order.
  // The recipient list has no service entry, so it holds three.
  ASSERT_EQ(header.key_envelopes.size(), 4u);
  EXPECT_EQ(header.key_envelopes[0].role, format::EnvelopeRole::Service);
  EXPECT_EQ(header.key_envelopes[3].key_id, crypto::compute_kem_key_id(third.recipient.public_key()).bytes);
  ASSERT_EQ(header.recipients.size(), 3u);
  EXPECT_EQ(header.recipients[0].text(), "globex");
  EXPECT_EQ(header.recipients[2].text(), "umbrella");
  // Further recipients raise the minor version: the same suite with a single recipient gives 1.
  EXPECT_EQ(verified->version.minor, 2);

  auto own = open_envelope(header, format::EnvelopeRole::RecipientOrganization, third.recipient);
  auto first = open_envelope(header, format::EnvelopeRole::RecipientOrganization, keys.recipient);
  ASSERT_TRUE(own && first);
  // Each recipient's envelope wraps the same share, so each of them can decrypt the one set of
  // chunks.
  EXPECT_EQ(*own, *first);
  SuiteKeys stranger = make_keys(crypto::Suite::Tuq1H, 203);
  EXPECT_EQ(open_envelope(header, format::EnvelopeRole::RecipientOrganization, stranger.recipient).error().message(),
            "key does not match the recipient organization key envelope");
  EXPECT_EQ(open_envelope(header, format::EnvelopeRole::Service, stranger.service).error().message(),
            "key does not match the service key envelope");
}

// The expected errors also pin the order of the checks. Magic bytes and trailer structure are
// judged first, then the payload commitment, and the signature last, so only damage to the
// signature itself gets as far as the signature error.
TEST(Verify, TamperingInEachRegionIsRefusedWithItsError) {
  const SuiteKeys& keys = shared_keys(crypto::Suite::Tuq1);
  Packed packed = pack_bytes(keys, pattern(150));
  ASSERT_TRUE(packed.outcome);
  const Layout layout = layout_of(packed.file);
  // 150 bytes make chunks of 64, 64 and 22. The table below indexes all three starts.
  ASSERT_EQ(layout.chunk_starts.size(), 3u);
  struct Case {
    const char* region;
    std::size_t offset;
    const char* text;
  };
  const std::string commitment = "payload commitment does not match the trailer";
  const Case cases[] = {
      {"preamble magic", 1, "integrity verification failed: not a TUQ file (bad magic bytes)"},
      {"preamble minor version", 9, commitment.c_str()},
      {"header key commitment", layout.commitment_value + 5, commitment.c_str()},
      {"encrypted manifest", layout.manifest_value + 3, commitment.c_str()},
      {"chunk 0 ciphertext", layout.chunk_starts[0] + 5, commitment.c_str()},
      {"chunk 1 ciphertext", layout.chunk_starts[1] + 40, commitment.c_str()},
      {"final chunk ciphertext", layout.chunk_starts[2] + 6, commitment.c_str()},
      {"final chunk tag", layout.trailer - 1, commitment.c_str()},
      {"trailer magic", layout.trailer, "integrity verification failed: malformed trailer magic"},
      {"trailer chunk count", layout.trailer + 4, "integrity verification failed: malformed trailer chunk count"},
      {"trailer commitment", layout.trailer + 12, commitment.c_str()},
      {"trailer scheme", layout.trailer + 12 + 32, "unsupported signature algorithm 0x0000"},
      {"signature", layout.signature + 10, "signature verification failed"},
  };
  for (const Case& c : cases) {
    Bytes file = packed.file;
    // Flips the lowest bit in a fresh copy, so faults do not add up. The chunk offsets skip the 5
    // framing bytes, since a changed flag or length would alter how the rest is parsed. In the
    // scheme case, the flip turns 0x0001 into the 0x0000 named in the error.
    file[c.offset] ^= 0x01;
    auto verified = verify_artifact(source_of(file), trust_for(keys));
    ASSERT_FALSE(verified) << c.region;
    EXPECT_EQ(verified.error().message(), c.text) << c.region;
  }
}

TEST(Verify, PolicyIsNotBoundToEnvelopesButToTheSignature) {
  const SuiteKeys& keys = shared_keys(crypto::Suite::Tuq1);
  Packed packed = pack_bytes(keys, pattern(10));
  Bytes file = packed.file;
  file[layout_of(file).policy_value] = 'e';  // "default" becomes "eefault", still an identifier
  auto header = read_artifact_header(source_of(file));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->header.policy_ref.text(), "eefault");
  // The envelope still opens with the changed policy in the header, so opening one says nothing
  // about the policy being genuine. Verification is what catches the change, because the payload
  // commitment covers the header.
  EXPECT_TRUE(open_envelope(header->header, format::EnvelopeRole::RecipientOrganization, keys.recipient));
  EXPECT_EQ(verify_artifact(source_of(file), trust_for(keys)).error().message(),
            "payload commitment does not match the trailer");
}

TEST(Verify, TruncatedExtendedAndUntrustedFiles) {
  const SuiteKeys& keys = shared_keys(crypto::Suite::Tuq1);
  Packed packed = pack_bytes(keys, pattern(100));
  Bytes truncated(packed.file.begin(), packed.file.end() - 1);
  EXPECT_EQ(verify_artifact(source_of(truncated), trust_for(keys)).error().message(),
            "integrity verification failed: container is truncated");
  // Ends right after the header, without a single chunk, and must give the same error as a file
  // that lacks only its last byte.
  Bytes header_only(packed.file.begin(),
                    packed.file.begin() + static_cast<std::ptrdiff_t>(layout_of(packed.file).header_end));
  EXPECT_EQ(verify_artifact(source_of(header_only), trust_for(keys)).error().message(),
            "integrity verification failed: container is truncated");
  Bytes extended = packed.file;
  extended.push_back(0);
  EXPECT_EQ(verify_artifact(source_of(extended), trust_for(keys)).error().message(),
            "integrity verification failed: unexpected data after the trailer");

  // Trust belongs to the pair of sender name and key. Here the right key is stored under another
  // name; below, the right name is stored with another key. Both are refused.
  auto elsewhere = verify_artifact(source_of(packed.file), trust_for(keys, "acme-other"));
  ASSERT_FALSE(elsewhere);
  std::string key_id = crypto::compute_signing_key_id(keys.signing.public_key()).hex();
  EXPECT_EQ(elsewhere.error().message(), "sender acme (key " + key_id + ") is not in the trust store");
  TrustStore other_key;
  other_key.insert(id("acme"), make_keys(crypto::Suite::Tuq1, 5).signing.public_key());
  EXPECT_EQ(verify_artifact(source_of(packed.file), other_key).error().kind(), CoreError::Kind::UntrustedSender);

  // Damage past the header leaves the header readable.
  Bytes damaged = packed.file;
  damaged[layout_of(damaged).signature] ^= 1;
  // Offset 9 lies past the 5 framing bytes, so only ciphertext changes and the lengths still lead
  // to the same places.
  damaged[layout_of(damaged).chunk_starts[0] + 9] ^= 1;
  auto header = read_artifact_header(source_of(damaged));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->suite_id, 0x0001);
  EXPECT_EQ(header->header.sender_org.text(), "acme");
}

TEST(Verify, ExpiryIsCarriedNotJudged) {
  const SuiteKeys& keys = shared_keys(crypto::Suite::Tuq1);
  // Long expired by any clock: verification leaves that decision to the caller.
  Packed packed = pack_bytes(keys, pattern(10), {.expires_at = 1700000001});
  // Packing refuses an expiry that comes before creation, so this value has to stay later than the
  // creation time the fixture uses.
  ASSERT_TRUE(packed.outcome);
  auto verified = verify_artifact(source_of(packed.file), trust_for(keys));
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->header.expires_at, 1700000001);
  EXPECT_TRUE(decrypt(*verified, packed.file, keys).manifest);
}

// The suite id is passed apart from the header, which allows pairings that packing itself would
// refuse to produce.
TEST(CheckEnvelopes, SuiteAndLayoutCombinations) {
  const SuiteKeys& keys1 = shared_keys(crypto::Suite::Tuq1);
  const SuiteKeys& keys1h = shared_keys(crypto::Suite::Tuq1H);
  const SuiteKeys& keys2 = shared_keys(crypto::Suite::Tuq2);
  format::Header v1 = read_artifact_header(source_of(pack_bytes(keys1, pattern(1)).file))->header;
  format::Header xwing = read_artifact_header(source_of(pack_bytes(keys1h, pattern(1)).file))->header;
  format::Header max = read_artifact_header(source_of(pack_bytes(keys2, pattern(1)).file))->header;
  format::Header no_service = v1;
  // The service envelope comes first and the recipient's last. With no further recipients these
  // are the only two, so each removal leaves just the other.
  no_service.key_envelopes.erase(no_service.key_envelopes.begin());
  format::Header no_recipient = v1;
  no_recipient.key_envelopes.pop_back();
  TrustStore trust;
  // One name may hold several keys; a later insert does not replace an earlier one. With all three
  // trusted, a refusal below cannot be blamed on an unknown sender.
  trust.insert(id("acme"), keys1.signing.public_key());
  trust.insert(id("acme"), keys1h.signing.public_key());
  trust.insert(id("acme"), keys2.signing.public_key());
  struct Case {
    const char* name;
    std::uint16_t suite_id;
    // Refers to the headers above, which must stay alive and unchanged until the loop is done.
    const format::Header& header;
    const char* text;  // null: accepted
  };
  const Case cases[] = {
      {"TUQ-1 with V1", 0x0001, v1, nullptr},
      {"TUQ-1H with X-Wing V2", 0x0003, xwing, nullptr},
      {"TUQ-2 with MLKEM1024-P384 V2", 0x0004, max, nullptr},
      {"TUQ-1 with V2", 0x0001, xwing, "invalid request: suite and envelope layout disagree"},
      {"TUQ-1H with V1", 0x0003, v1, "invalid request: suite and envelope layout disagree"},
      {"TUQ-1H with 1665-byte keys", 0x0003, max, "invalid request: suite and envelope layout disagree"},
      {"TUQ-2 with 1120-byte keys", 0x0004, xwing, "invalid request: suite and envelope layout disagree"},
      {"TUQ-2 with V1", 0x0004, v1, "invalid request: suite and envelope layout disagree"},
      {"suite id 2", 0x0002, v1, "unsupported cipher suite 0x0002"},
      {"no service envelope", 0x0001, no_service, "artifact is missing the required service key envelope"},
      {"no recipient envelope", 0x0001, no_recipient,
       "artifact is missing the required recipient organization key envelope"},
  };
  // An absent envelope is reported as missing, which is a different error from a key that fits
  // none of the envelopes.
  EXPECT_EQ(open_envelope(no_recipient, format::EnvelopeRole::RecipientOrganization, keys1.recipient).error().message(),
            "artifact is missing the required recipient organization key envelope");
  EXPECT_EQ(open_envelope(no_service, format::EnvelopeRole::Service, keys1.service).error().message(),
            "artifact is missing the required service key envelope");
  for (const Case& c : cases) {
    auto checked = check_envelopes_and_sender(c.suite_id, c.header, trust);
    if (c.text == nullptr) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message();
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().message(), c.text) << c.name;
    }
  }
}

TEST(Decrypt, WrongSharesChangedFilesAndSmallSinks) {
  const SuiteKeys& keys = shared_keys(crypto::Suite::Tuq1H);
  Packed packed = pack_bytes(keys, pattern(100));
  auto verified = verify_artifact(source_of(packed.file), trust_for(keys));
  ASSERT_TRUE(verified);
  Shares shares = open_shares(verified->header, keys);

  DeclaredSizeBuffer swapped_sink(1000);
  // With the shares exchanged the key commitment fails before any chunk is decrypted, so the sink
  // stays empty.
  auto swapped =
      decrypt_artifact(*verified, source_of(packed.file), shares.recipient.view(), shares.service.view(), swapped_sink);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message(), "key commitment does not match");
  EXPECT_TRUE(swapped_sink.bytes().empty());

  // A valid file of the same content, keys and length, but from another seed. Decryption must
  // still refuse it, since it is not the file that was verified.
  Packed other = pack_bytes(keys, pattern(100), {.random_seed = 99});
  DeclaredSizeBuffer sink(1000);
  EXPECT_EQ(decrypt_artifact(*verified, source_of(other.file), shares.service.view(), shares.recipient.view(), sink)
                .error()
                .message(),
            "artifact changed between verification and decryption");

  Bytes truncated(packed.file.begin(), packed.file.end() - 3);
  EXPECT_EQ(decrypt_artifact(*verified, source_of(truncated), shares.service.view(), shares.recipient.view(), sink)
                .error()
                .kind(),
            CoreError::Kind::Format);
  Bytes chunk_changed = packed.file;
  // Offset 8 is the fourth ciphertext byte of the second chunk. The chunk's own tag catches this,
  // so the error is about authentication and not about a changed file.
  chunk_changed[layout_of(chunk_changed).chunk_starts[1] + 8] ^= 1;
  EXPECT_EQ(decrypt_artifact(*verified, source_of(chunk_changed), shares.service.view(), shares.recipient.view(), sink)
                .error()
                .message(),
            "authenticated decryption failed");

  // One byte less than the plaintext. Together with the sink of exactly 100 below, this fixes the
  // limit as inclusive.
  DeclaredSizeBuffer small(99);
  auto overflow =
      decrypt_artifact(*verified, source_of(packed.file), shares.service.view(), shares.recipient.view(), small);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "I/O error: larger than the file says");

  DeclaredSizeBuffer exact(100);
  auto again =
      decrypt_artifact(*verified, source_of(packed.file), shares.service.view(), shares.recipient.view(), exact);
  ASSERT_TRUE(again) << "a failed attempt leaves the verified artifact usable";
  EXPECT_TRUE(std::ranges::equal(exact.bytes(), pattern(100)));
}

// None of these bytes affects the plaintext, yet a change to them is refused: decryption also
// holds the trailer against the one that was verified.
TEST(Decrypt, AChangedTrailerIsAChangedFile) {
  const SuiteKeys& keys = shared_keys(crypto::Suite::Tuq1);
  Packed packed = pack_bytes(keys, pattern(100));
  auto verified = verify_artifact(source_of(packed.file), trust_for(keys));
  ASSERT_TRUE(verified);
  Shares shares = open_shares(verified->header, keys);
  const Layout layout = layout_of(packed.file);
  // Taken from the verified artifact, so the scheme offset follows the suite; for TUQ-1 it is 12 +
  // 32 = 44 bytes into the trailer.
  const std::size_t commitment_length = verified->payload_commitment.size();
  struct Case {
    const char* region;
    std::size_t at;
  };
  const Case cases[] = {
      {"signature scheme", layout.trailer + 12 + commitment_length},
      {"first signature byte", layout.signature},
      {"last signature byte", packed.file.size() - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    Bytes changed = packed.file;
    changed[c.at] ^= 1;
    DeclaredSizeBuffer sink(1000);
    auto manifest =
        decrypt_artifact(*verified, source_of(changed), shares.service.view(), shares.recipient.view(), sink);
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().message(), "artifact changed between verification and decryption");
  }
}

TEST(Decrypt, EmptyFileDecryptsToNothing) {
  const SuiteKeys& keys = shared_keys(crypto::Suite::Tuq1);
  Packed packed = pack_bytes(keys, {});
  ASSERT_TRUE(packed.outcome);
  // The single chunk carries no plaintext, but it still has the final flag and a tag, which is how
  // a reader knows that the content is complete and really empty.
  EXPECT_EQ(packed.outcome->chunk_count, 1u);
  auto verified = verify_artifact(source_of(packed.file), trust_for(keys));
  ASSERT_TRUE(verified);
  Decrypted decrypted = decrypt(*verified, packed.file, keys);
  ASSERT_TRUE(decrypted.manifest);
  EXPECT_TRUE(decrypted.plaintext.empty());
  EXPECT_EQ(decrypted.manifest->files[0].size, 0u);
}

}  // namespace
}  // namespace tuq::core
