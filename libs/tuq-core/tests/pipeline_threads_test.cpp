#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "byte_sink_plaintext.hpp"
#include "chunk_pipeline.hpp"
#include "fixture.hpp"

// The chunk work shared out over several threads must give what one thread
// gives: the same file, the same plaintext, and on a fault the same error and
// the same bytes before it.

namespace tuq::core {
namespace {

using namespace testing;

constexpr std::size_t thread_counts[] = {1, 2, 3, 8};

// A plaintext sink that keeps what it is given and refuses the write number
// `fail_at` (counted from 0), as a full disk would.
class FailingSink final : public PlaintextSink {
 public:
  explicit FailingSink(std::size_t fail_at = SIZE_MAX) : fail_at_(fail_at) {}
  std::expected<void, std::error_code> write_all(ByteView bytes) override {
    if (writes_++ == fail_at_) return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::expected<void, std::error_code> flush() override { return {}; }
  const Bytes& bytes() const noexcept { return bytes_; }

 private:
  std::size_t fail_at_;
  std::size_t writes_ = 0;
  Bytes bytes_;
};

// Serves bytes from memory and fails once `fail_at` bytes have been read.
class FailingInput final : public format::RawInput {
 public:
  FailingInput(Bytes bytes, std::size_t fail_at) : bytes_(std::move(bytes)), fail_at_(fail_at) {}
  std::expected<std::size_t, std::error_code> read(crypto::MutableByteView into) override {
    if (at_ >= fail_at_) return std::unexpected(std::make_error_code(std::errc::io_error));
    std::size_t n = std::min({into.size(), bytes_.size() - at_, fail_at_ - at_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, into.begin());
    at_ += n;
    return n;
  }

 private:
  Bytes bytes_;
  std::size_t fail_at_;
  std::size_t at_ = 0;
};

// Takes at most `limit` bytes, then refuses, as a full disk would.
class LimitedOutput final : public format::RawOutput {
 public:
  LimitedOutput(Bytes& out, std::size_t limit) : out_(out), limit_(limit) {}
  std::expected<std::size_t, std::error_code> write(ByteView from) override {
    if (out_.size() >= limit_) return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    std::size_t n = std::min(from.size(), limit_ - out_.size());
    out_.insert(out_.end(), from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

 private:
  Bytes& out_;
  std::size_t limit_;
};

struct Outcome {
  std::string outcome;  // "ok" or the error's message
  Bytes bytes;          // what reached the sink or the output
  bool operator==(const Outcome&) const = default;
};

template <typename T>
std::string outcome_of(const CoreResult<T>& result) {
  return result ? "ok" : result.error().message();
}

Outcome pack_with(const SuiteKeys& keys, const Bytes& plaintext, std::size_t threads,
                  std::size_t input_fails_at = SIZE_MAX, std::size_t output_limit = SIZE_MAX,
                  std::uint32_t chunk_size = 64) {
  FailingInput input(plaintext, input_fails_at);
  crypto::DeterministicRandom random(7);
  Outcome run;
  auto outcome = detail::pack_artifact(make_request(keys, plaintext.size(), {.chunk_size = chunk_size}), input,
                                       format::ByteSink(std::make_unique<LimitedOutput>(run.bytes, output_limit), 256),
                                       random, threads);
  run.outcome = outcome_of(outcome);
  return run;
}

Outcome decrypt_with(const VerifiedArtifact& verified, const Bytes& file, const SuiteKeys& keys, std::size_t threads,
                     PlaintextSink& sink) {
  Shares shares = open_shares(verified.header, keys);
  auto manifest = detail::decrypt_artifact(verified, source_of(file), shares.service.view(), shares.recipient.view(),
                                           sink, threads);
  return {outcome_of(manifest), {}};
}

TEST(ChunkThreads, SameFilesAndPlaintextOnEveryThreadCount) {
  struct Case {
    crypto::Suite suite;
    std::size_t size;
    std::uint32_t chunk_size;
  };
  const Case cases[] = {
      {crypto::Suite::Tuq1, 0, 64},    {crypto::Suite::Tuq1, 64, 64},        {crypto::Suite::Tuq1, 65, 64},
      {crypto::Suite::Tuq1, 5000, 64}, {crypto::Suite::Tuq1, 300000, 65536}, {crypto::Suite::Tuq1H, 4096, 64},
      {crypto::Suite::Tuq2, 1000, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(crypto::suite_name(c.suite)) + " size " + std::to_string(c.size));
    const SuiteKeys& keys = shared_keys(c.suite);
    const Bytes plaintext = pattern(c.size);
    const Outcome one = pack_with(keys, plaintext, 1, SIZE_MAX, SIZE_MAX, c.chunk_size);
    ASSERT_EQ(one.outcome, "ok");
    auto verified = detail::verify_artifact(source_of(one.bytes), trust_for(keys), 1);
    ASSERT_TRUE(verified) << verified.error().message();
    for (std::size_t threads : thread_counts) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      EXPECT_EQ(pack_with(keys, plaintext, threads, SIZE_MAX, SIZE_MAX, c.chunk_size), one);
      auto again = detail::verify_artifact(source_of(one.bytes), trust_for(keys), threads);
      ASSERT_TRUE(again) << again.error().message();
      EXPECT_EQ(again->payload_commitment, verified->payload_commitment);
      EXPECT_EQ(again->chunk_count, verified->chunk_count);
      FailingSink sink;
      EXPECT_EQ(decrypt_with(*verified, one.bytes, keys, threads, sink).outcome, "ok");
      EXPECT_EQ(sink.bytes(), plaintext);
    }
  }
}

struct FaultCase {
  const char* name;
  std::size_t tampered_chunk;  // SIZE_MAX: none
  std::size_t cut_in_chunk;    // the file ends inside this chunk; SIZE_MAX: not cut
  std::size_t sink_fails_at;   // the write refused; SIZE_MAX: none
  const char* expected;
};

// Packs `chunks` chunks of 64 bytes (the last one short), puts each case's
// faults in the file and the sink, and requires every thread count to report
// what one thread reports, with the same bytes in the sink.
void expect_faults_as_one_thread(std::size_t chunks, std::span<const FaultCase> cases) {
  const SuiteKeys& keys = shared_keys(crypto::Suite::Tuq1);
  const Bytes plaintext = pattern(64 * (chunks - 1) + 9);
  const Outcome packed = pack_with(keys, plaintext, 1);
  ASSERT_EQ(packed.outcome, "ok");
  auto verified = detail::verify_artifact(source_of(packed.bytes), trust_for(keys), 1);
  ASSERT_TRUE(verified);
  const std::size_t header_end = verified->header_bytes.size();
  const std::size_t framed = 5 + 64 + 16;
  auto chunk_byte = [&](std::size_t chunk) { return header_end + chunk * framed + 5 + 3; };

  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = packed.bytes;
    if (c.tampered_chunk != SIZE_MAX) file[chunk_byte(c.tampered_chunk)] ^= 1;
    if (c.cut_in_chunk != SIZE_MAX) file.resize(chunk_byte(c.cut_in_chunk));
    FailingSink first(c.sink_fails_at);
    const Outcome one = decrypt_with(*verified, file, keys, 1, first);
    EXPECT_EQ(one.outcome, c.expected);
    const std::string verified_once = outcome_of(detail::verify_artifact(source_of(file), trust_for(keys), 1));
    EXPECT_NE(verified_once, "ok");
    for (std::size_t threads : thread_counts) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      EXPECT_EQ(outcome_of(detail::verify_artifact(source_of(file), trust_for(keys), threads)), verified_once);
      FailingSink sink(c.sink_fails_at);
      EXPECT_EQ(decrypt_with(*verified, file, keys, threads, sink), one);
      EXPECT_EQ(sink.bytes(), first.bytes());
    }
  }
}

// Faults placed around one another: whichever comes first in the file is the
// one reported, and the sink holds the same bytes, whatever the thread count.
TEST(ChunkThreads, FirstFaultInFileOrderWinsOnEveryThreadCount) {
  const FaultCase cases[] = {
      {"tampered chunk", 17, SIZE_MAX, SIZE_MAX, "authenticated decryption failed"},
      {"sink fails first", 17, SIZE_MAX, 9, "I/O error: No space left on device"},
      {"tampered chunk first", 17, SIZE_MAX, 30, "authenticated decryption failed"},
      {"cut file", SIZE_MAX, 25, SIZE_MAX, "integrity verification failed: container is truncated"},
      {"sink fails before the cut", SIZE_MAX, 25, 3, "I/O error: No space left on device"},
      {"tampered chunk before the cut", 2, 25, SIZE_MAX, "authenticated decryption failed"},
      {"cut before the tampered chunk", 30, 25, SIZE_MAX, "integrity verification failed: container is truncated"},
      {"first chunk tampered", 0, SIZE_MAX, 0, "authenticated decryption failed"},
      {"last chunk tampered", 40, SIZE_MAX, SIZE_MAX, "authenticated decryption failed"},
  };
  expect_faults_as_one_thread(41, cases);
}

// A file many times the pipeline's ring: the faults come after its slots
// have been reused several times.
TEST(ChunkThreads, FaultsAfterTheRingHasWrappedOnEveryThreadCount) {
  const FaultCase cases[] = {
      {"tampered chunk", 333, SIZE_MAX, SIZE_MAX, "authenticated decryption failed"},
      {"sink fails first", 333, SIZE_MAX, 250, "I/O error: No space left on device"},
      {"cut file", SIZE_MAX, 390, SIZE_MAX, "integrity verification failed: container is truncated"},
      {"tampered chunk before the cut", 301, 390, SIZE_MAX, "authenticated decryption failed"},
      {"last chunk tampered", 400, SIZE_MAX, SIZE_MAX, "authenticated decryption failed"},
  };
  expect_faults_as_one_thread(401, cases);
}

// Decrypting into a buffered file sink, which takes a batch's chunks in one
// call: a full disk or a bad chunk leaves what one thread leaves, every chunk
// before the fault and nothing after it.
TEST(ChunkThreads, AFileSinkHoldsTheSameBytesOnEveryThreadCount) {
  const SuiteKeys& keys = shared_keys(crypto::Suite::Tuq1);
  const Bytes plaintext = pattern(64 * 400 + 9);
  const Outcome packed = pack_with(keys, plaintext, 1);
  ASSERT_EQ(packed.outcome, "ok");
  auto verified = detail::verify_artifact(source_of(packed.bytes), trust_for(keys), 1);
  ASSERT_TRUE(verified);
  const std::size_t tampered_at = verified->header_bytes.size() + 301 * (5 + 64 + 16) + 5 + 3;
  struct Case {
    const char* name;
    bool tampered;  // chunk 301
    std::size_t disk_bytes;
    std::size_t sink_buffer;
    const char* expected;
  };
  const Case cases[] = {
      {"whole file, buffer under a batch", false, SIZE_MAX, 100, "ok"},
      {"whole file, buffer over a batch", false, SIZE_MAX, 8192, "ok"},
      {"disk full inside a batch", false, 64 * 250 + 30, 100, "I/O error: No space left on device"},
      {"disk full, buffer over a batch", false, 64 * 250 + 30, 8192, "I/O error: No space left on device"},
      {"bad chunk inside a batch", true, SIZE_MAX, 100, "authenticated decryption failed"},
      {"disk full before the bad chunk", true, 64 * 290, 100, "I/O error: No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = packed.bytes;
    if (c.tampered) file[tampered_at] ^= 1;
    auto decrypt_into_file = [&](std::size_t threads) {
      Bytes written;
      ByteSinkPlaintextSink sink(
          format::ByteSink(std::make_unique<LimitedOutput>(written, c.disk_bytes), c.sink_buffer));
      Outcome run = decrypt_with(*verified, file, keys, threads, sink);
      // What the sink took, also when the run failed: the bytes it still
      // buffers depend on how they were handed to it.
      auto flushed = sink.flush();
      if (run.outcome == "ok" && !flushed) run.outcome = flushed.error().message();
      run.bytes = written;
      return run;
    };
    const Outcome one = decrypt_into_file(1);
    EXPECT_EQ(one.outcome, c.expected);
    const std::size_t kept = std::min({plaintext.size(), c.disk_bytes, c.tampered ? 301 * 64 : SIZE_MAX});
    EXPECT_EQ(one.bytes, Bytes(plaintext.begin(), plaintext.begin() + static_cast<std::ptrdiff_t>(kept)));
    for (std::size_t threads : thread_counts) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      EXPECT_EQ(decrypt_into_file(threads), one);
    }
  }
}

TEST(ChunkThreads, PackFaultsLeaveTheSameBytesOnEveryThreadCount) {
  const SuiteKeys& keys = shared_keys(crypto::Suite::Tuq1);
  struct Case {
    const char* name;
    std::size_t input_fails_at;
    std::size_t output_limit;
    std::size_t size = 64 * 30;
  };
  const Case cases[] = {
      {"input fails in the first chunk", 10, SIZE_MAX},
      {"input fails at a chunk boundary", 64 * 12, SIZE_MAX},
      {"input fails inside a chunk", 64 * 12 + 5, SIZE_MAX},
      {"input fails before the last chunk's end", 64 * 30 - 1, SIZE_MAX},
      {"output full", SIZE_MAX, 2000},
      {"output full before the input fails", 64 * 20, 1000},
      {"input fails before the output is full", 64 * 5, 3000},
      // After the pipeline's ring has been reused several times.
      {"input fails long after the start", 64 * 270 + 5, SIZE_MAX, 64 * 300},
      {"output full long after the start", SIZE_MAX, 64 * 250, 64 * 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes plaintext = pattern(c.size);
    const Outcome one = pack_with(keys, plaintext, 1, c.input_fails_at, c.output_limit);
    EXPECT_NE(one.outcome, "ok");
    for (std::size_t threads : thread_counts) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      EXPECT_EQ(pack_with(keys, plaintext, threads, c.input_fails_at, c.output_limit), one);
    }
  }
}

}  // namespace
}  // namespace tuq::core
