/*
 * Turns the stages of opening a file into progress records and sends them as JSON events. A
 * reporter from forward_open_stage maps each stage through progress_for_stage and passes the
 * record to its sink; emit_open_progress encodes such a record for the window.
 */
#include "tuq/app/open_progress.hpp"

#include <array>
#include <type_traits>
#include <utility>

namespace tuq::app {

namespace {

struct StepRow {
  std::string_view step;
  std::uint8_t index;
};

// In the order of the stages.
constexpr std::array<StepRow, 8> step_rows{{
    {.step = "verifying", .index = 1},
    {.step = "signature_valid", .index = 2},
    {.step = "connecting", .index = 3},
    {.step = "authenticating", .index = 4},
    {.step = "checking_authorization", .index = 5},
    {.step = "awaiting_approval", .index = 5},
    {.step = "access_approved", .index = 6},
    {.step = "decrypting", .index = 7},
}};
// Checks the number of rows only. Their order must follow the alternatives of OpenStage by hand,
// or stages get another stage's label.
static_assert(step_rows.size() == std::variant_size_v<OpenStage>);

constexpr auto open_progress = json::record<OpenProgress>(
    "struct OpenProgress", json::UnknownKeys::refuse, json::field<&OpenProgress::step>("step"),
    json::field<&OpenProgress::index>("index"), json::optional_field<&OpenProgress::sender>("sender"),
    json::optional_field<&OpenProgress::work>("work", json::Omit::when_absent));

}  // namespace

json::RecordDescriptor<OpenProgress> describe(json::Tag<OpenProgress>) { return open_progress; }

OpenProgress progress_for_stage(const OpenStage& stage) {
  // The variant's position selects the row, so awaiting_approval, the sixth alternative, reads row
  // 5 and also reports index 5, like the stage before it.
  const StepRow& row = step_rows[stage.index()];
  OpenProgress out{.step = std::string(row.step), .index = row.index, .sender = std::nullopt, .work = std::nullopt};
  // Only two stages carry a sender; for the others it stays empty, and work is left for the caller
  // to fill.
  if (const auto* valid = std::get_if<client::stage::SignatureValid>(&stage)) out.sender = valid->sender;
  if (const auto* awaiting = std::get_if<client::stage::AwaitingApproval>(&stage)) out.sender = awaiting->sender;
  return out;
}

json::Result<std::string> write_open_progress(const OpenProgress& progress) { return json::encode(progress); }

void emit_open_progress(const EventEmitter& emit, const OpenProgress& progress) {
  if (!emit) return;
  // A report with no JSON form is dropped: progress is only shown, never relied on.
  if (const auto text = write_open_progress(progress)) (void)emit(open_progress_event, *text);
}

// The reporter owns the sink, and an empty sink makes it do nothing.
ProgressReporter forward_open_stage(ProgressSink sink) {
  return [sink = std::move(sink)](const OpenStage& stage) {
    if (sink) sink(progress_for_stage(stage));
  };
}

}  // namespace tuq::app
