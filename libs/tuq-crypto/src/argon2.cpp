/*
 * Derives Argon2id output through libargon2's context interface. Parameters and lengths are
 * checked before a context is filled, and whichever step fails, the output buffer is wiped and the
 * caller gets a failure. The fixed-size form runs the general one with no secret and no associated
 * data.
 */
#include "tuq/crypto/argon2.hpp"

#include <argon2.h>

#include <cstdint>
#include <limits>

namespace tuq::crypto::argon2id {
namespace {

// The context's length fields are 32 bits wide, so this bound keeps the casts in `derive` from
// cutting a length short.
constexpr std::size_t max_input = std::numeric_limits<std::uint32_t>::max();

// libargon2 takes non-const pointers but with no clearing flags set it only reads them.
std::uint8_t* input(ByteView bytes) noexcept { return const_cast<std::uint8_t*>(bytes.data()); }

bool acceptable(const Parameters& parameters, std::size_t salt_size, std::size_t output_size) noexcept {
  // Argon2 needs at least 8 KiB of memory per lane: 4 lanes need 32 KiB or more.
  return parameters.lanes >= 1 && parameters.lanes <= max_lanes && parameters.passes >= 1 &&
         parameters.memory_kib >= 8 * parameters.lanes && salt_size >= ARGON2_MIN_SALT_LENGTH &&
         output_size >= ARGON2_MIN_OUTLEN && output_size <= max_input;
}

}  // namespace

bool derive(ByteView password, ByteView salt, ByteView secret, ByteView associated_data, const Parameters& parameters,
            MutableByteView output) noexcept {
  if (!acceptable(parameters, salt.size(), output.size()) || password.size() > max_input || salt.size() > max_input ||
      secret.size() > max_input || associated_data.size() > max_input) {
    wipe(output);
    return false;
  }
  argon2_context context{};
  context.out = output.data();
  context.outlen = static_cast<std::uint32_t>(output.size());
  context.pwd = input(password);
  context.pwdlen = static_cast<std::uint32_t>(password.size());
  context.salt = input(salt);
  context.saltlen = static_cast<std::uint32_t>(salt.size());
  // An empty optional input is passed as null with length 0, which libargon2 takes as absent.
  context.secret = secret.empty() ? nullptr : input(secret);
  context.secretlen = static_cast<std::uint32_t>(secret.size());
  context.ad = associated_data.empty() ? nullptr : input(associated_data);
  context.adlen = static_cast<std::uint32_t>(associated_data.size());
  context.t_cost = parameters.passes;
  context.m_cost = parameters.memory_kib;
  context.lanes = parameters.lanes;
  // One thread: the lanes are computed one after another on the caller's thread.
  context.threads = 1;
  // The version is hashed into the result, so another value would give different keys for the same
  // password.
  context.version = ARGON2_VERSION_13;
  context.flags = ARGON2_DEFAULT_FLAGS;
  // Can still fail after the checks above, for instance when the memory cannot be allocated.
  if (argon2_ctx(&context, Argon2_id) != ARGON2_OK) {
    wipe(output);
    return false;
  }
  return true;
}

std::optional<SecretArray<32>> derive_key(ByteView password, ByteView salt, const Parameters& parameters) {
  SecretArray<32> key;
  if (!derive(password, salt, {}, {}, parameters, key.mutable_view())) return std::nullopt;
  return key;
}

}  // namespace tuq::crypto::argon2id
