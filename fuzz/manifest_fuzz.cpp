// The manifest reader. A manifest it accepts keeps the received name rule;
// one whose name also keeps the sending rule writes back to JSON that reads
// as the same manifest, and one whose name doesn't is not written at all:
// names an earlier version sent are opened, but this one never sends them.

#include <string>

#include "fuzz_target.hpp"
#include "tuq/core/manifest.hpp"

int tuq_fuzz_one(const std::uint8_t* data, std::size_t size) {
  using namespace tuq::core;
  auto manifest = read_manifest({data, size});
  if (!manifest) return 0;
  tuq_fuzz_require(validate_manifest(*manifest, NameRule::received).has_value());
  tuq_fuzz_require(sum_manifest_sizes(*manifest) == manifest->files.front().size);
  auto written = write_manifest(*manifest);
  if (!validate_manifest(*manifest, NameRule::sending)) {
    tuq_fuzz_require(!written.has_value());
    return 0;
  }
  tuq_fuzz_require(written.has_value());
  auto again = read_manifest(*written);
  tuq_fuzz_require(again.has_value() && *again == *manifest);
  return 0;
}

std::vector<std::vector<std::uint8_t>> tuq_fuzz_seeds() {
  using namespace tuq::core;
  std::vector<std::vector<std::uint8_t>> seeds;
  Manifest plain = make_single_file_manifest("report.pdf", 1234);
  Manifest full = make_single_file_manifest("folder.zip", 0);
  full.files[0].content_type = std::string(folder_content_type);
  full.classification = "internal";
  full.description = "two\nlines \"quoted\" \\ r\u00e9sum\u00e9";
  for (const Manifest& manifest : {plain, full}) seeds.push_back(*write_manifest(manifest));
  const std::string other_order =
      R"({"files":[{"size":1,"x":[{}],"name":"a"}],"classification":null,"tuq_manifest":1})";
  seeds.emplace_back(other_order.begin(), other_order.end());
  // A name an earlier version could send: read, never written back.
  const std::string received_only = "{\"tuq_manifest\":1,\"files\":[{\"name\":\"a\u2067b\",\"size\":1}]}";
  seeds.emplace_back(received_only.begin(), received_only.end());
  return seeds;
}
