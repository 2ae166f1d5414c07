// Writes the interface exactly as the program serves it, for the page tests:
// every file of the compiled asset table as the shell answers a request for
// it (pages with their composed content security policy), and the scripts the
// shell injects into every page.
//
// tuq-ui-pages OUTDIR
//   OUTDIR/files/<key>   the served bytes
//   OUTDIR/served.json   {"files": [{"key", "type", "csp"}], "scripts": [text...],
//                         "commands": [{"name", "args": [key...]}]}
//
// The commands are the shell's command list, each with its arguments' keys in
// the order its row reads them, for the tests of the interface's calls.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tuq/crypto/random.hpp"
#include "tuq/shell/assets.hpp"
#include "tuq/shell/bridge.hpp"
#include "tuq/shell/commands.hpp"
#include "tuq/shell/config.hpp"

namespace {

bool write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tuq-ui-pages OUTDIR\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  const auto table = tuq::shell::embedded_assets();
  const auto config = tuq::shell::built_in_config();
  auto& random = tuq::crypto::system_random();

  std::string manifest = "{\"files\":[";
  bool first = true;
  for (const auto& file : table.files()) {
    const auto served = tuq::shell::serve_asset(table, file.path, config.security.content_security_policy, random);
    if (!served || served->key != file.path) {
      std::fprintf(stderr, "tuq-ui-pages: %s is not served as itself\n", std::string(file.path).c_str());
      return 1;
    }
    if (!write_file(out / "files" / std::string(file.path).substr(1),
                    std::string(served->body.begin(), served->body.end()))) {
      std::fprintf(stderr, "tuq-ui-pages: cannot write %s\n", std::string(file.path).c_str());
      return 1;
    }
    manifest += first ? "" : ",";
    first = false;
    manifest += "{\"key\":" + tuq::shell::json_quote(served->key) +
                ",\"type\":" + tuq::shell::json_quote(served->content_type) + ",\"csp\":" +
                (served->content_security_policy ? tuq::shell::json_quote(*served->content_security_policy)
                                                 : std::string("null")) +
                "}";
  }
  manifest += "],\"scripts\":[";
  if (config.security.freeze_prototype) {
    manifest += tuq::shell::json_quote(tuq::shell::freeze_prototype_script) + ",";
  }
  manifest += tuq::shell::json_quote(tuq::shell::bridge_script("page-test")) + "],\"commands\":[";
  first = true;
  for (const auto& command : tuq::shell::app_commands) {
    manifest += first ? "" : ",";
    first = false;
    manifest += "{\"name\":" + tuq::shell::json_quote(command.name) + ",\"args\":[";
    for (const auto& spec : command.args) {
      if (spec.key.empty()) break;
      manifest += (&spec == command.args.data() ? "" : ",") + tuq::shell::json_quote(spec.key);
    }
    manifest += "]}";
  }
  manifest += "]}";
  if (!write_file(out / "served.json", manifest)) {
    std::fprintf(stderr, "tuq-ui-pages: cannot write served.json\n");
    return 1;
  }
  return 0;
}
