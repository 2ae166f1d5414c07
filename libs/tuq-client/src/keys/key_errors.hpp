#pragma once

#include "tuq/client/client_error.hpp"
#include "tuq/protocol/registry.hpp"

namespace tuq::client::detail {

// A record without an active encryption key is the setup's to mend; any
// other fault of the key is the record's.
inline ClientError encryption_key_error(const protocol::EncryptionKeyError& error) {
  if (error.kind() == protocol::EncryptionKeyError::Kind::NoActiveKey) return ClientError::config(error.message());
  return ClientError::other(error.message());
}

}  // namespace tuq::client::detail
