/*
 * Turns a ViewerError into one line of text: two kinds wrap the detail in a fixed phrase,
 * NoSuchPage leaves it out, and Session passes it on unchanged.
 */
#include "tuq/viewer/error.hpp"

namespace tuq::viewer {

std::string fmt_viewer_error(const ViewerError& error) {
  switch (error.kind()) {
    case ViewerError::Kind::Message: return "this file can't be shown: " + error.detail();
    case ViewerError::Kind::TooLarge: return "this file is too large to show (" + error.detail() + ")";
    case ViewerError::Kind::NoSuchPage: return "no such page";
    case ViewerError::Kind::Session: return error.detail();
  }
  return error.detail();
}

}  // namespace tuq::viewer
