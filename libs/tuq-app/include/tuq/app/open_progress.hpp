#pragma once

// The payload of the interface's "open-progress" event: one per stage an open
// reaches, which drives the interface's timeline of steps.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/client/open/open_stage.hpp"
#include "tuq/json/record.hpp"

namespace tuq::app {

using client::OpenStage;
using client::ProgressReporter;

struct OpenProgress {
  std::string step;
  std::uint8_t index = 0;
  std::optional<std::string> sender;  // the text of signature_valid and awaiting_approval
  // The id the interface gave the open, so that each open's steps reach its
  // own screen; left out of the JSON where there is none.
  std::optional<std::string> work;
  friend bool operator==(const OpenProgress&, const OpenProgress&) = default;
};

inline constexpr std::string_view open_progress_event = "open-progress";

// The stage's step name and index; awaiting_approval shares index 5 with
// checking_authorization, whose place it takes while the sender decides.
OpenProgress progress_for_stage(const OpenStage& stage);
json::Result<std::string> write_open_progress(const OpenProgress& progress);

// Sends one event with its JSON payload to the interface; false when it could not.
using EventEmitter = std::function<bool(std::string_view event, std::string payload)>;

// Sends "open-progress" with the payload; a failure to send is ignored.
void emit_open_progress(const EventEmitter& emit, const OpenProgress& progress);

// Receives the payloads an open produces.
using ProgressSink = std::function<void(const OpenProgress&)>;

// The reporter the client's open flows are given: each stage becomes its
// payload, handed to `sink`.
ProgressReporter forward_open_stage(ProgressSink sink);

json::RecordDescriptor<OpenProgress> describe(json::Tag<OpenProgress>);

}  // namespace tuq::app
