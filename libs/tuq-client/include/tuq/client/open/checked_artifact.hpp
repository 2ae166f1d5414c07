#pragma once

#include "tuq/format/header.hpp"

namespace tuq::client {

// The artifact id of the file the person was shown and agreed to open. An
// open is given it with the path, so that another file put at that path
// after the check is refused before any service is asked, not opened in its
// place.
struct CheckedArtifactId {
  format::Id16 bytes{};
  friend bool operator==(const CheckedArtifactId&, const CheckedArtifactId&) = default;
};

}  // namespace tuq::client
