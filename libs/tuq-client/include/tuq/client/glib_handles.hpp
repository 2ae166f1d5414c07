#pragma once

// Owners of what GLib hands back, freed on every path out; for every layer
// that calls GLib.

#include <glib.h>

#include <memory>

namespace tuq::client {

struct GErrorFree {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

}  // namespace tuq::client
