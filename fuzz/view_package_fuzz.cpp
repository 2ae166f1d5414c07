// The view-only package reader, on decrypted bytes a sender could shape at
// will. A package it accepts keeps to the limits and writes back to an
// archive that reads as the same package.

#include "fuzz_target.hpp"
#include "tuq/client/view/view_package.hpp"

namespace {

// Presence of the original is compared before its contents, so the last line can dereference both:
// past that check, a.original being set means b.original is set too.
bool same(const tuq::client::ViewPackage& a, const tuq::client::ViewPackage& b) {
  if (a.display_entry != b.display_entry || a.display_bytes != b.display_bytes) return false;
  if (a.original.has_value() != b.original.has_value()) return false;
  return !a.original || (a.original->name == b.original->name && a.original->bytes == b.original->bytes);
}

}  // namespace

int tuq_fuzz_one(const std::uint8_t* data, std::size_t size) {
  using namespace tuq::client;
  auto package = read_view_package({data, size});
  if (!package) return 0;
  tuq_fuzz_require(is_display_entry_name(package->display_entry));
  tuq_fuzz_require(package->display_bytes.size() <= display_entry_limit);
  // A package without an original passes; one exactly at the limit does too.
  tuq_fuzz_require(!package->original || package->original->bytes.size() <= original_entry_limit);
  auto written = write_view_package(*package);
  // The writer has to take whatever the reader accepted, and the next step dereferences the
  // result.
  tuq_fuzz_require(written.has_value());
  auto again = read_view_package(*written);
  tuq_fuzz_require(again.has_value() && same(*again, *package));
  return 0;
}

std::vector<std::vector<std::uint8_t>> tuq_fuzz_seeds() {
  using namespace tuq::client;
  std::vector<std::vector<std::uint8_t>> seeds;
  auto bytes = [](std::string_view text) { return tuq::crypto::WipingBytes(text.begin(), text.end()); };
  ViewPackage text{"display.txt", bytes("hello\nworld\n"), std::nullopt};
  ViewPackage converted{"display.pdf", bytes("%PDF-1.4 converted"), ViewOriginal{"Budget.xlsx", bytes("sheet")}};
  // No display bytes and no original: the smallest package among the seeds.
  ViewPackage empty{"display.png", {}, std::nullopt};
  // A braced list of the packages themselves would copy each one; the reference wrappers let the
  // loop visit them in place.
  for (const ViewPackage& package : {std::cref(text), std::cref(converted), std::cref(empty)}) {
    auto written = write_view_package(package);
    seeds.emplace_back(written->begin(), written->end());
  }
  return seeds;
}
