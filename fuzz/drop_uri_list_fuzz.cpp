// The file list another program hands a window when files are dropped on it.
// Every path read from it is absolute and whole; naming this computer can
// only add files; the page's event carries exactly the paths that are UTF-8,
// in their order, and reads back as JSON.

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.hpp"
#include "tuq/json/utf8.hpp"
#include "tuq/json/value.hpp"
#include "tuq/shell/gtk/drop.hpp"

int tuq_fuzz_one(const std::uint8_t* data, std::size_t size) {
  using namespace tuq;
  const std::string_view uri_list(reinterpret_cast<const char*>(data), size);
  const auto paths = shell::gtk::local_paths_from_uri_list(uri_list, "desk");
  const auto without_name = shell::gtk::local_paths_from_uri_list(uri_list, "");
  tuq_fuzz_require(without_name.size() <= paths.size());
  for (const auto& path : paths) {
    tuq_fuzz_require(path.starts_with('/'));
    tuq_fuzz_require(path.find('\0') == std::string::npos);
  }

  std::vector<std::string> readable;
  std::ranges::copy_if(paths, std::back_inserter(readable), [](const auto& p) { return json::is_valid_utf8(p); });
  const auto payload = shell::gtk::drop_event_payload(paths);
  tuq_fuzz_require(payload.has_value() == !readable.empty());
  if (!payload) return 0;
  const auto event = json::parse_value(*payload);
  tuq_fuzz_require(event.has_value());
  const json::Value* type = event->find("type");
  tuq_fuzz_require(type != nullptr && type->as_string() != nullptr && *type->as_string() == "drop");
  const json::Value* listed = event->find("paths");
  tuq_fuzz_require(listed != nullptr && listed->as_array() != nullptr);
  const json::Array& items = *listed->as_array();
  tuq_fuzz_require(items.size() == readable.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    tuq_fuzz_require(items[i].as_string() != nullptr && *items[i].as_string() == readable[i]);
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> tuq_fuzz_seeds() {
  std::vector<std::vector<std::uint8_t>> seeds;
  for (std::string_view list :
       {"file:///home/ann/report.tuq\r\n", "file:///home/ann/My%20Files/%C3%A9t%C3%A9.tuq\r\nfile:///b.pdf",
        "# from the file manager\r\nfile://localhost/a.tuq\r\nfile://desk/b.tuq\nfile://far/c.tuq\r\n",
        "http://example.com/a.tuq\r\nfile:///tmp/%FF.tuq\r\nfile:///a%2Fb\r\n"})
    seeds.emplace_back(list.begin(), list.end());
  return seeds;
}
