// The archive entry-name rule and the names received entries are created
// under. A name the rule accepts is created as it stands; a name the
// extraction side accepts lands strictly below the extraction folder, one
// level per component, under a name the rule accepts, no longer than the
// stored one, and is accepted again as a folder name; a name it refuses the
// rule refuses too, and the refusal gives the received name's reason.

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "tuq/client/folders/entry_names.hpp"

int tuq_fuzz_one(const std::uint8_t* data, std::size_t size) {
  using namespace tuq::client;
  const std::string name(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path root = "/extract/root";
  const auto reason = check_entry_name(name);
  const auto placed = unsafe_entry_error(root, name);
  if (!reason) tuq_fuzz_require(placed.has_value() && placed->name == name);
  if (placed && !name.ends_with('/')) {
    tuq_fuzz_require(!placed->is_directory && !check_entry_name(placed->name) && placed->name.size() <= name.size());
    std::size_t depth = 0;
    for (const auto& component : placed->path.lexically_relative(root)) {
      tuq_fuzz_require(component != "." && component != ".." && !component.empty());
      ++depth;
    }
    tuq_fuzz_require(depth == static_cast<std::size_t>(std::count(name.begin(), name.end(), '/')) + 1);
    tuq_fuzz_require(placed->path.native().starts_with(root.native() + "/"));
    if (name.size() < max_entry_name_bytes) {
      const auto folder = unsafe_entry_error(root, name + "/");
      tuq_fuzz_require(folder.has_value() && folder->is_directory && folder->path == placed->path);
    }
  } else if (!placed && !name.ends_with('/')) {
    const auto received = received_entry_name(name);
    tuq_fuzz_require(reason.has_value() && !received.has_value());
    tuq_fuzz_require(placed.error().message().ends_with(": " + std::string(received.error())));
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> tuq_fuzz_seeds() {
  std::vector<std::vector<std::uint8_t>> seeds;
  for (std::string_view name : {"a/b/c.txt", "../evil", "C:/x", "dir/prn.doc.bak", "caf\xC3\xA9/\xE6\x96\x87.txt",
                                "a//b", "x/", ".profile", "CONOUT$.log", "name. ", "tab\there",
                                "invoice\xE2\x80\xAE"
                                "fdp.exe",
                                "dir\xC2\xA0/x",
                                "m\xDB\x8C\xE2\x80\x8C"
                                "x.pdf"})
    seeds.emplace_back(name.begin(), name.end());
  return seeds;
}
