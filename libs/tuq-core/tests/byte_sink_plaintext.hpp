#pragma once

// Decryption into a buffered byte sink, as into a file: for the core's tests
// and benchmarks, which have no output folder of the program's to write into.

#include <span>
#include <system_error>
#include <utility>

#include "tuq/core/artifact.hpp"
#include "tuq/format/io.hpp"

namespace tuq::core::testing {

class ByteSinkPlaintextSink final : public PlaintextSink {
 public:
  explicit ByteSinkPlaintextSink(format::ByteSink sink) : sink_(std::move(sink)) {}
  std::expected<void, std::error_code> write_all(crypto::ByteView bytes) override { return sink_.write_all(bytes); }
  std::expected<void, std::error_code> write_all_parts(std::span<const crypto::ByteView> parts) override {
    return sink_.write_all_parts(parts);
  }
  std::expected<void, std::error_code> flush() override { return sink_.flush(); }

 private:
  format::ByteSink sink_;
};

}  // namespace tuq::core::testing
