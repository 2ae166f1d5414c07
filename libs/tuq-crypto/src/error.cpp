/*
 * Turns a CryptoError into text in two forms: message() gives a sentence for people, debug() gives
 * the kind's name with its payload. Both switch on kind_ and read number_ or text_ only for the
 * kinds that carry them. PrintTo passes the debug form to a stream.
 */
#include "tuq/crypto/error.hpp"

#include <array>
#include <ostream>

namespace tuq::crypto {

std::string format_u16_hex(std::uint16_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "0x";
  // Takes the top four bits first and always emits four digits, so 31 becomes "0x001f".
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(digits[(value >> shift) & 0xF]);
  return out;
}

std::string CryptoError::message() const {
  switch (kind_) {
    case Kind::UnsupportedSuite: return "unsupported cipher suite " + format_u16_hex(number_);
    case Kind::UnsupportedSignatureAlgorithm: return "unsupported signature algorithm " + format_u16_hex(number_);
    case Kind::BadSignature: return "signature verification failed";
    case Kind::Decryption: return "authenticated decryption failed";
    case Kind::EnvelopeOpen: return "key share could not be unwrapped";
    case Kind::KeyCommitmentMismatch: return "key commitment does not match";
    case Kind::InvalidKey: return "invalid key encoding";
    case Kind::WrongKeyKind: return "wrong key kind for this operation";
    case Kind::Encryption: return "encryption failed";
    // The std::string wrapper gives + a string operand to join the literal to.
    case Kind::StreamState: return "stream misuse: " + std::string(text_);
  }
  // Reached when kind_ matches no case above.
  return "unknown cryptographic error";
}

std::string CryptoError::debug() const {
  // Indexed by the numeric value of kind_, so the names must stay in the order of the enumerators,
  // counted from zero. A new kind needs its name at the same position and a larger array.
  static constexpr std::array<const char*, 10> names = {"UnsupportedSuite", "UnsupportedSignatureAlgorithm",
                                                        "BadSignature",     "Decryption",
                                                        "EnvelopeOpen",     "KeyCommitmentMismatch",
                                                        "InvalidKey",       "WrongKeyKind",
                                                        "Encryption",       "StreamState"};
  std::string out = names[static_cast<std::size_t>(kind_)];
  if (kind_ == Kind::UnsupportedSuite || kind_ == Kind::UnsupportedSignatureAlgorithm) {
    // Appended piece by piece: g++ 12 at -O3 warns (-Wrestrict) on a literal
    // joined to a temporary string.
    out.append("(").append(std::to_string(number_)).append(")");
  } else if (kind_ == Kind::StreamState) {
    out.append("(\"").append(text_).append("\")");
  }
  return out;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CryptoError.
void PrintTo(const CryptoError& error, std::ostream* out) { *out << error.debug(); }

}  // namespace tuq::crypto
