#pragma once

#include "tuq/core/error.hpp"
#include "tuq/crypto/envelope.hpp"
#include "tuq/crypto/keys.hpp"
#include "tuq/format/header.hpp"

namespace tuq::core {

crypto::ShareRole share_role(format::EnvelopeRole role) noexcept;
// The values of a header that its envelopes are bound to.
crypto::EnvelopeContext envelope_context(const format::Header& header);
// The suite a header's envelopes were sealed under: V1 is "TUQ-1"; V2 is
// "TUQ-2" when the first encapsulated key has 1665 bytes, else "TUQ-1H".
crypto::Suite suite_of_envelope_layout(const format::Header& header) noexcept;

// Finds the envelope of the role for the holder's own key and opens it:
// MissingEnvelope or EnvelopeKeyMismatch when there is none, Crypto
// (EnvelopeOpen) when it does not open.
CoreResult<crypto::KeyShare> open_envelope(const format::Header& header, format::EnvelopeRole role,
                                           const crypto::KemSecretKey& key);

}  // namespace tuq::core
