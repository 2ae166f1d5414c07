#pragma once

// The stages an open reports as it goes, in order, so that the interface can
// show how far it got.

#include <cstdint>
#include <functional>
#include <string>

namespace tuq::client {

enum class OpenStageKind : std::uint8_t {
  verifying,
  signature_valid,  // carries the sender
  connecting,
  authenticating,
  checking_authorization,
  awaiting_approval,  // carries a text
  access_approved,
  decrypting,
};

struct OpenStage {
  OpenStageKind kind = OpenStageKind::verifying;
  std::string text;  // the sender of signature_valid, the text of awaiting_approval; else empty
  friend bool operator==(const OpenStage&, const OpenStage&) = default;
};

// Receives each stage on the thread that runs the open.
using ProgressReporter = std::function<void(const OpenStage&)>;

}  // namespace tuq::client
