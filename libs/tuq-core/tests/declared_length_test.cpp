/*
 * Checks how decryption treats a correctly signed file whose encrypted manifest is one that
 * packing would not write: a wrong plaintext size, or a file name that is now refused. The builder
 * assembles such a file from the crypto and format parts and hands both key shares back to the
 * test, which verifies the file and then decrypts it without opening an envelope. The last test
 * covers the sink the others decrypt into, which must keep its bytes in one place and refuse more
 * than its size.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "tuq/crypto/key_schedule.hpp"
#include "tuq/crypto/payload_stream.hpp"
#include "tuq/crypto/transcript.hpp"
#include "tuq/format/container.hpp"

namespace tuq::core {
namespace {

using namespace testing;

// Packing refuses a manifest that disagrees with the payload, or that an
// earlier version wrote under a looser name rule, so such a file is
// assembled here from the same parts, around the manifest's JSON as given.
Bytes build_with_manifest_json(const SuiteKeys& keys, const Bytes& plaintext, const Bytes& json,
                               crypto::KeyShare& service_share, crypto::KeyShare& recipient_share) {
  // The fixed seed makes each build repeatable. The artifact id, nonce prefix, shares, envelopes
  // and signature draw from this one source in turn, so a draw added in between changes everything
  // after it.
  crypto::DeterministicRandom random(3);
  const crypto::Suite suite = keys.suite;
  format::Id16 artifact_id{};
  random.fill(artifact_id);
  format::NoncePrefix nonce_prefix{};
  random.fill(nonce_prefix);
  service_share = random.secret_array<32>();
  recipient_share = random.secret_array<32>();
  crypto::ArtifactKeys artifact_keys = crypto::derive_artifact_keys(suite, artifact_id, service_share, recipient_share);
  format::Id16 sender_key_id = crypto::compute_signing_key_id(keys.signing.public_key()).bytes;
  crypto::EnvelopeContext context{artifact_id, sender_key_id, "acme", "globex", "tuq.example"};
  std::vector<format::KeyEnvelope> envelopes;
  // Each role's share is sealed to that role's own public key. The context holds the same artifact
  // id, sender key id and names as the header below, and the two have to agree for the envelopes
  // to be opened from the header.
  for (auto [role, key, share] :
       {std::tuple{format::EnvelopeRole::Service, &keys.service, &service_share},
        std::tuple{format::EnvelopeRole::RecipientOrganization, &keys.recipient, &recipient_share}}) {
    auto sealed = crypto::seal_envelope(suite, share_role(role), key->public_key(), context, share->view(), random);
    envelopes.push_back(
        {role, crypto::compute_kem_key_id(key->public_key()).bytes, sealed->encapsulated_key, sealed->ciphertext});
  }
  // The header carries a commitment to the keys derived from both shares, so it can only be filled
  // in after derive_artifact_keys.
  format::KeyCommitment commitment{};
  std::copy_n(artifact_keys.key_commitment.data(), 32, commitment.begin());
  format::Header header{.artifact_id = artifact_id,
                        .created_at = 1,
                        .sender_org = id("acme"),
                        .sender_key_id = sender_key_id,
                        .recipient_org = id("globex"),
                        .service_id = id("tuq.example"),
                        .policy_ref = id("default"),
                        .chunk_size = 64,
                        .nonce_prefix = nonce_prefix,
                        .key_commitment = commitment,
                        .key_envelopes = envelopes,
                        .envelope_layout = format::EnvelopeLayout::V1,
                        .encrypted_manifest = *seal_manifest(artifact_keys, artifact_id, json)};
  Bytes file;
  auto writer = format::start_container_writer(sink_into(file), crypto::suite_id(suite), header);
  // The digest is taken over the header bytes the writer produced, so the writer has to be started
  // first. The payload stream, the transcript and the signature all take this digest, which ties
  // them to this exact header.
  crypto::HeaderDigest digest = crypto::hash_header(suite, writer->header_bytes());
  crypto::PayloadStream stream = crypto::init_payload_stream(artifact_keys.payload_key.view(), nonce_prefix, digest);
  crypto::PayloadTranscript transcript = crypto::begin_payload_transcript(suite, digest);
  // The whole plaintext goes into one chunk marked as the last, so it should not exceed the
  // header's chunk size of 64; the tests here use 11 bytes. The buffer needs room for the tag
  // behind the ciphertext.
  Bytes ciphertext(plaintext.size() + crypto::chunk_tag_size);
  (void)crypto::encrypt_chunk_into(stream, plaintext, true, ciphertext);
  (void)format::write_chunk(*writer, true, ciphertext);
  // The transcript has to see the same final flag and ciphertext as the container, or the signed
  // commitment would not describe the chunk in the file.
  crypto::hash_chunk(transcript, true, ciphertext);
  // Finishing uses up the transcript, so it comes after the last chunk. The chunk count and
  // commitment it yields go both into the signature and into the end of the container.
  crypto::PayloadCommitment payload = crypto::finish_payload_transcript(std::move(transcript));
  auto signature = crypto::sign_artifact(suite, keys.signing, digest, payload.chunk_count, payload.commitment, random);
  (void)format::finish_container(
      std::move(*writer), {payload.chunk_count, payload.commitment, signature->signature_scheme, signature->signature});
  return file;
}

// The declared size goes only into the manifest while the payload keeps its real length, so the
// two can disagree in a file that is otherwise well formed.
Bytes build_with_declared_size(const SuiteKeys& keys, const Bytes& plaintext, std::uint64_t declared,
                               crypto::KeyShare& service_share, crypto::KeyShare& recipient_share) {
  return build_with_manifest_json(keys, plaintext, *write_manifest(make_single_file_manifest("a.bin", declared)),
                                  service_share, recipient_share);
}

// A single file an earlier version sent under a name this one no longer
// writes (a character that hides text, a Unicode space at the end) decrypts
// with its name as sent; the opener shows it mended.
TEST(Decrypt, NamesEarlierVersionsWroteAreRead) {
  const SuiteKeys& keys = shared_keys(crypto::Suite::Tuq1);
  for (const std::string name : {"invoice\u202efdp.exe", "a\u200bb.txt", "\ufeffnotes.txt", "plan\u3000"}) {
    SCOPED_TRACE(debug_quoted(name));
    // Shows first that the current writer refuses the name, which is why the JSON is put together
    // by hand. The names hold no quote or backslash and need no escaping, and the size of 11
    // matches pattern(11), leaving the name as the only oddity.
    ASSERT_FALSE(write_manifest(make_single_file_manifest(name, 11)));
    const std::string text = R"({"tuq_manifest":1,"files":[{"name":")" + name + R"(","size":11}]})";
    crypto::KeyShare service, recipient;
    Bytes file = build_with_manifest_json(keys, pattern(11), Bytes(text.begin(), text.end()), service, recipient);
    auto verified = verify_artifact(source_of(file), trust_for(keys));
    ASSERT_TRUE(verified) << verified.error().message();
    // Room for 100 bytes is far more than the 11 written, so the sink's own limit plays no part in
    // the result.
    DeclaredSizeBuffer sink(100);
    auto manifest = decrypt_artifact(*verified, source_of(file), service.view(), recipient.view(), sink);
    ASSERT_TRUE(manifest) << manifest.error().message();
    EXPECT_EQ(manifest->files.front().name, name);
  }
}

TEST(Decrypt, PlaintextMustMatchTheDeclaredSize) {
  const SuiteKeys& keys = shared_keys(crypto::Suite::Tuq1);
  struct Case {
    std::uint64_t declared;
    std::size_t written;  // what reaches the sink before the refusal
  };
  // With 10 declared, the single 11-byte chunk is already too long and is refused before the sink
  // gets any of it. With 12 declared, the chunk fits and is written, and the missing byte only
  // shows at the end of the payload.
  for (Case c : {Case{10, 0}, Case{12, 11}}) {
    crypto::KeyShare service, recipient;
    Bytes file = build_with_declared_size(keys, pattern(11), c.declared, service, recipient);
    auto verified = verify_artifact(source_of(file), trust_for(keys));
    // Verification succeeds although the size is wrong, because the signature is genuine and the
    // manifest is still encrypted at this point; the mismatch can only come out during decryption.
    ASSERT_TRUE(verified) << verified.error().message();
    DeclaredSizeBuffer sink(100);
    auto manifest = decrypt_artifact(*verified, source_of(file), service.view(), recipient.view(), sink);
    ASSERT_FALSE(manifest) << c.declared;
    EXPECT_EQ(manifest.error().message(), "plaintext length does not match the manifest");
    EXPECT_EQ(sink.bytes().size(), c.written) << c.declared;
  }
}

// The plaintext must stay where it was first written: a buffer that grew
// would leave unwiped copies of it behind in freed memory.
TEST(DeclaredSizeBuffer, KeepsThePlaintextInOneWipedPlace) {
  const Bytes plaintext = pattern(1000);
  DeclaredSizeBuffer sink(plaintext.size());
  EXPECT_TRUE(sink.bytes().empty());
  ASSERT_TRUE(sink.write_all(ByteView(plaintext).first(1)));
  // Taken after the first byte is in, so that every later write can be compared with the address
  // where the plaintext began.
  const std::uint8_t* const first = sink.bytes().data();
  // Steps of 7 from offset 1 do not divide the 999 remaining bytes evenly: the last write starts
  // at 995 and carries 5 bytes, ending exactly at the sink's size.
  for (std::size_t at = 1; at < plaintext.size(); at += 7) {
    ASSERT_TRUE(sink.write_all(ByteView(plaintext).subspan(at, std::min<std::size_t>(7, plaintext.size() - at))));
    ASSERT_EQ(sink.bytes().data(), first) << "moved after " << at << " bytes";
  }
  EXPECT_TRUE(std::ranges::equal(sink.bytes(), plaintext));
  // The sink is full now, so a single byte more must fail, and the size check below shows that it
  // left the content as it was.
  auto beyond = sink.write_all(ByteView(plaintext).first(1));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "larger than the file says");
  EXPECT_EQ(sink.bytes().size(), plaintext.size());
}

}  // namespace
}  // namespace tuq::core
