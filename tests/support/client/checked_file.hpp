#pragma once

// The artifact id a person's check of a received file shows, as the open
// page passes it on to the open: read from the file's header. A file with no
// readable header gives the zero id: its open is refused for what the file
// is, before any id is compared.

#include <filesystem>

#include "tuq/client/open/checked_artifact.hpp"
#include "tuq/client/open/file_status.hpp"

namespace tuq::test {

inline client::CheckedArtifactId checked_id_of(const std::filesystem::path& path) {
  auto id = client::resolve_artifact_id(path.string());
  return client::CheckedArtifactId{.bytes = id ? *id : format::Id16{}};
}

}  // namespace tuq::test
