/*
 * Opens one of an artifact's key envelopes with the holder's secret key and returns the key share
 * inside. The header supplies everything but the key: the envelope is picked by role and key id,
 * the cipher suite is worked out from the envelope layout, and the header's identities form the
 * context given to HPKE. HPKE opening fails unless that context equals the one used for sealing.
 */
#include "tuq/core/envelope.hpp"

namespace tuq::core {

crypto::ShareRole share_role(format::EnvelopeRole role) noexcept {
  return role == format::EnvelopeRole::Service ? crypto::ShareRole::Service : crypto::ShareRole::RecipientOrganization;
}

crypto::EnvelopeContext envelope_context(const format::Header& header) {
  crypto::EnvelopeContext context;
  context.artifact_id = header.artifact_id;
  context.sender_key_id = header.sender_key_id;
  context.sender_org = header.sender_org.text();
  context.recipient_org = header.recipient_org.text();
  context.service_id = header.service_id.text();
  return context;
}

crypto::Suite suite_of_envelope_layout(const format::Header& header) noexcept {
  if (header.envelope_layout == format::EnvelopeLayout::V1) return crypto::Suite::Tuq1;
  // Outside V1 the size of the first envelope's encapsulated key decides. The empty check must
  // stay in front, since front() on an empty list is undefined; a header without envelopes gives
  // Tuq1H.
  bool max = !header.key_envelopes.empty() &&
             header.key_envelopes.front().encapsulated_key.size() == format::mlkem1024_p384_encapsulated_key_size;
  return max ? crypto::Suite::Tuq2 : crypto::Suite::Tuq1H;
}

CoreResult<crypto::KeyShare> open_envelope(const format::Header& header, format::EnvelopeRole role,
                                           const crypto::KemSecretKey& key) {
  crypto::KeyId own_id = crypto::compute_kem_key_id(key.public_key());
  std::string label(format::envelope_role_text(role));
  const format::KeyEnvelope* envelope = format::find_envelope_by_role(header, role);
  if (envelope == nullptr) return std::unexpected(CoreError::missing_envelope(label));
  // The lookup by role has only shown that some recipient envelope exists, which keeps a missing
  // envelope apart from a wrong key; the one to open is found by this key's id.
  if (role == format::EnvelopeRole::RecipientOrganization) {
    envelope = format::find_recipient_envelope(header, own_id.view());
  } else if (envelope->key_id != own_id.bytes) {
    envelope = nullptr;
  }
  if (envelope == nullptr) return std::unexpected(CoreError::envelope_key_mismatch(label));

  auto share = crypto::open_envelope_hpke(suite_of_envelope_layout(header), share_role(role), key,
                                          envelope_context(header), envelope->encapsulated_key, envelope->ciphertext);
  if (!share) return std::unexpected(CoreError(share.error()));
  return std::move(*share);
}

}  // namespace tuq::core
