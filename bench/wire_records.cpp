// Decode and encode throughput of the largest wire records beside a plain
// parse of the same bytes (reading over every value without keeping it, and
// building a generic value tree), to show what the strict record readers cost.

#include <benchmark/benchmark.h>

#include <string>

#include "tuq/json/json.hpp"
#include "tuq/protocol/wire/wire.hpp"

namespace {

namespace json = tuq::json;
using namespace tuq::protocol::wire;

// Gives repeatable ids without a random source. Byte i is n * 31 + i cut to eight bits, so n = 9
// starts at 279 - 256 = 23 and goes on 24, 25. Since only n modulo 256 matters, id_of(0) and
// id_of(256) are equal: don't rely on these ids being unique.
Id id_of(std::size_t n) {
  Id id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(n * 31 + i);
  return id;
}

// A full page: the administration commands ask for at most 1000 entries.
const std::string& audit_page_text() {
  // Built on the first call and kept for the rest of the run, so callers may hold the reference.
  // The benchmarks call this before their timed loops to keep the building out of the figures.
  static const std::string text = [] {
    AuditPage page;
    page.chain_valid = true;
    // Sequence numbers run downwards, and the values vary from entry to entry: 999 gives "user-0"
    // and, being divisible by 3, the policy text, while 1000 gives "user-1" and no text. The
    // quotes in that text make the encoder escape and the decoder unescape.
    for (std::int64_t seq = 1000; seq > 0; --seq) {
      page.entries.push_back({seq, 1'700'000'000 + seq, "decryption_authorized", "user-" + std::to_string(seq % 37),
                              tuq::crypto::to_hex(id_of(static_cast<std::size_t>(seq))),
                              tuq::crypto::to_hex(id_of(static_cast<std::size_t>(seq) + 1)),
                              seq % 3 == 0 ? std::optional<std::string>("policy \"default\" matched") : std::nullopt,
                              std::string(64, 'a')});
    }
    return json::encode(page).value();
  }();
  return text;
}

// An account with 200 sent files of 5 recipients each and 200 received files.
const std::string& history_text() {
  static const std::string text = [] {
    History history;
    for (std::size_t f = 0; f < 200; ++f) {
      FileStatus sent{id_of(f),      "acct-sender", "sender@example.com",
                      1'700'000'000, 1'800'000'000, {true, false, 1'800'000'000, f % 2 == 0, false},
                      false,         std::nullopt,  {}};
      // The same five accounts, acct-0 to acct-4, recur in each sent file, which makes 1000
      // recipient records in all.
      for (std::size_t r = 0; r < 5; ++r)
        sent.recipients.push_back({"acct-" + std::to_string(r), "r" + std::to_string(r) + "@example.com",
                                   RecipientState::approved, 1'700'000'100, std::nullopt});
      // The recipients must be in place before this move, which hands the whole record over
      // without copying them.
      history.sent.push_back(std::move(sent));
      history.received.push_back({id_of(f + 1000), "acct-other", std::nullopt, 1'700'000'200,
                                  RecipientState::not_opened, std::nullopt, std::nullopt, f % 5 == 0});
    }
    return json::encode(history).value();
  }();
  return text;
}

// Call it after the timed loop, with the size of one encoded text: the library wants the total
// over all iterations and divides by the time itself. Encoders report the text's size too, so
// their rates compare directly with the decoders'.
void report(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_AuditPageDecode(benchmark::State& state) {
  const std::string& text = audit_page_text();
  for (auto _ : state) benchmark::DoNotOptimize(decode_audit_page(text));
  report(state, text.size());
}

void BM_AuditPageEncode(benchmark::State& state) {
  // The dereference takes a successful decode for granted, so the sample page must stay one that
  // the strict reader accepts.
  const AuditPage page = *decode_audit_page(audit_page_text());
  for (auto _ : state) benchmark::DoNotOptimize(json::encode(page));
  report(state, audit_page_text().size());
}

// The same into a writer that already has room: growing a large output buffer
// (fresh pages, copies) is most of the cost above.
void BM_AuditPageEncodeReserved(benchmark::State& state) {
  const AuditPage page = *decode_audit_page(audit_page_text());
  for (auto _ : state) {
    // A new writer each time keeps the single allocation in the measurement and leaves out only
    // the repeated growing.
    json::Writer writer;
    writer.reserve(audit_page_text().size());
    json::write(writer, page);
    benchmark::DoNotOptimize(writer.text().data());
  }
  report(state, audit_page_text().size());
}

void BM_AuditPageSkip(benchmark::State& state) {
  const std::string& text = audit_page_text();
  for (auto _ : state) {
    // Each pass needs its own reader, starting again at the beginning of the text.
    json::Reader reader(text);
    benchmark::DoNotOptimize(reader.skip_value());
  }
  report(state, text.size());
}

void BM_AuditPageValueTree(benchmark::State& state) {
  const std::string& text = audit_page_text();
  for (auto _ : state) benchmark::DoNotOptimize(json::parse_value(text));
  report(state, text.size());
}

void BM_HistoryDecode(benchmark::State& state) {
  const std::string& text = history_text();
  for (auto _ : state) benchmark::DoNotOptimize(decode_history(text));
  report(state, text.size());
}

void BM_HistoryEncode(benchmark::State& state) {
  // Decoded once, outside the loop, so that only encoding is timed.
  const History history = *decode_history(history_text());
  for (auto _ : state) benchmark::DoNotOptimize(json::encode(history));
  report(state, history_text().size());
}

void BM_HistorySkip(benchmark::State& state) {
  const std::string& text = history_text();
  for (auto _ : state) {
    json::Reader reader(text);
    benchmark::DoNotOptimize(reader.skip_value());
  }
  report(state, text.size());
}

void BM_HistoryValueTree(benchmark::State& state) {
  const std::string& text = history_text();
  for (auto _ : state) benchmark::DoNotOptimize(json::parse_value(text));
  report(state, text.size());
}

}  // namespace

BENCHMARK(BM_AuditPageDecode);
BENCHMARK(BM_AuditPageEncode);
BENCHMARK(BM_AuditPageEncodeReserved);
BENCHMARK(BM_AuditPageSkip);
BENCHMARK(BM_AuditPageValueTree);
BENCHMARK(BM_HistoryDecode);
BENCHMARK(BM_HistoryEncode);
BENCHMARK(BM_HistorySkip);
BENCHMARK(BM_HistoryValueTree);

// Supplies main, so this program must not define its own. Passing --benchmark_filter=History runs
// just the four history rows.
BENCHMARK_MAIN();
