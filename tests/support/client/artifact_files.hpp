#pragma once

// The core's reading of a protected file, by its path: the program opens a
// file itself and hands the core its source; tests and benchmarks that only
// have the path read it through these.

#include <filesystem>

#include "tuq/core/artifact.hpp"
#include "tuq/format/io.hpp"

namespace tuq::test {

inline core::CoreResult<format::ByteSource> artifact_source(const std::filesystem::path& path) {
  auto source = format::ByteSource::open_file(path, core::reader_buffer_size);
  if (!source) return std::unexpected(core::CoreError(source.error()));
  return std::move(*source);
}

inline core::CoreResult<core::VerifiedArtifact> verify_artifact_file(const std::filesystem::path& path,
                                                                     const core::TrustStore& trust_store) {
  auto source = artifact_source(path);
  if (!source) return std::unexpected(source.error());
  return core::verify_artifact(std::move(*source), trust_store);
}

inline core::CoreResult<core::ArtifactHeader> read_artifact_header_file(const std::filesystem::path& path) {
  auto source = artifact_source(path);
  if (!source) return std::unexpected(source.error());
  return core::read_artifact_header(std::move(*source));
}

inline core::CoreResult<core::Manifest> decrypt_artifact_file(const core::VerifiedArtifact& verified,
                                                              const std::filesystem::path& path,
                                                              crypto::ByteView service_share,
                                                              crypto::ByteView recipient_share,
                                                              core::PlaintextSink& sink) {
  auto source = artifact_source(path);
  if (!source) return std::unexpected(source.error());
  return core::decrypt_artifact(verified, std::move(*source), service_share, recipient_share, sink);
}

}  // namespace tuq::test
