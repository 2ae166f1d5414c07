// tuq-release: the maker's release tool (scripts/release drives it).
//
//   tuq-release keygen SECRET_FILE
//       makes a release-signing key, writes its secret file (owner-only, never
//       replaced) and prints "public_key=<base64>" and "fingerprint=<hex>": the
//       fingerprint is the build setting TUQ_RELEASE_KEY_FINGERPRINT
//   tuq-release fingerprint SECRET_FILE
//   tuq-release sign SECRET_FILE OUT_FILE --version V [--notes TEXT] [--released-at UNIX]
//       [--updater-key MINISIGN_PUBLIC_KEY] [--earlier VERSION ...] --package PLATFORM URL PACKAGE MINISIG ...
//       writes the signed release manifest (the server's .../manifest); the
//       versions released before this one decide what its notes add
//   tuq-release describe MANIFEST FINGERPRINT PLATFORM OUT_FOLDER RUNNING_VERSION...
//       writes, for each running version, OUT_FOLDER/RUNNING_VERSION: the
//       update description of PLATFORM from the signed manifest that the
//       server answers that version at .../download/<os>/<arch>/<running version>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/release/release.hpp"

namespace {

using tuq::release::ReleaseResult;

int usage() {
  std::fputs(
      "usage: tuq-release keygen SECRET_FILE\n"
      "       tuq-release fingerprint SECRET_FILE\n"
      "       tuq-release sign SECRET_FILE OUT_FILE --version V [--notes TEXT] [--released-at UNIX]\n"
      "                   [--updater-key MINISIGN_PUBLIC_KEY_FILE] [--earlier VERSION ...]\n"
      "                   --package PLATFORM URL PACKAGE MINISIG ...\n"
      "       tuq-release describe MANIFEST FINGERPRINT PLATFORM OUT_FOLDER RUNNING_VERSION...\n",
      stderr);
  return 2;
}

int failed(const std::string& text) {
  std::fprintf(stderr, "tuq-release: %s\n", text.c_str());
  return 1;
}

std::optional<std::string> read_file(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  std::string text;
  char chunk[65536];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, got);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return std::nullopt;
  return text;
}

ReleaseResult<tuq::crypto::SigningSecretKey> secret_key(const std::string& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(tuq::release::ReleaseError{"cannot read " + path});
  return tuq::release::read_secret_key(*text);
}

int sign(const std::vector<std::string>& args) {
  if (args.size() < 2) return usage();
  auto key = secret_key(args[0]);
  if (!key) return failed(key.error().text);
  tuq::release::ReleaseInput release;
  release.released_at = static_cast<std::int64_t>(std::time(nullptr));
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& flag = args[i];
    const std::size_t left = args.size() - i - 1;
    if (flag == "--version" && left >= 1) {
      release.version = args[++i];
    } else if (flag == "--notes" && left >= 1) {
      release.notes = args[++i];
    } else if (flag == "--released-at" && left >= 1) {
      const std::string& text = args[++i];
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), release.released_at);
      if (error != std::errc() || end != text.data() + text.size()) return failed("--released-at takes a Unix time");
    } else if (flag == "--updater-key" && left >= 1) {
      auto text = read_file(args[++i]);
      if (!text) return failed("cannot read " + args[i]);
      release.minisign_public_key = *text;
    } else if (flag == "--earlier" && left >= 1) {
      release.earlier_versions.push_back(args[++i]);
    } else if (flag == "--package" && left >= 4) {
      tuq::release::PackageInput package;
      package.platform = args[i + 1];
      package.url = args[i + 2];
      auto bytes = read_file(args[i + 3]);
      if (!bytes) return failed("cannot read " + args[i + 3]);
      auto signature = read_file(args[i + 4]);
      if (!signature) return failed("cannot read " + args[i + 4]);
      package.package.assign(bytes->begin(), bytes->end());
      package.minisign_signature = *signature;
      release.packages.push_back(std::move(package));
      i += 4;
    } else {
      return usage();
    }
  }
  if (release.version.empty()) return usage();
  auto manifest = tuq::release::sign_release(*key, release);
  if (!manifest) return failed(manifest.error().text);
  if (auto written = tuq::release::write_file(args[1], *manifest); !written) return failed(written.error().text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "keygen" && args.size() == 1) {
    auto pair = tuq::release::make_key_pair(tuq::crypto::system_random());
    if (!pair) return failed(pair.error().text);
    if (auto written = tuq::release::write_file(args[0], pair->secret_file, true); !written)
      return failed(written.error().text);
    std::printf("public_key=%s\nfingerprint=%s\n", pair->public_key.c_str(), pair->fingerprint.c_str());
    return 0;
  }
  if (command == "fingerprint" && args.size() == 1) {
    auto key = secret_key(args[0]);
    if (!key) return failed(key.error().text);
    std::printf("%s\n", tuq::release::fingerprint_of(*key).c_str());
    return 0;
  }
  if (command == "sign") return sign(args);
  if (command == "describe" && args.size() >= 5) {
    auto manifest = read_file(args[0]);
    if (!manifest) return failed("cannot read " + args[0]);
    const std::filesystem::path folder = args[3];
    for (std::size_t i = 4; i < args.size(); ++i) {
      // The file is named by the version: nothing else may name a path.
      if (args[i].empty() || args[i].find('/') != std::string::npos || args[i].starts_with('.'))
        return failed("not a version: " + args[i]);
      auto description = tuq::release::describe_update(*manifest, args[1], args[2], args[i]);
      if (!description) return failed(description.error().text);
      if (auto written = tuq::release::write_file(folder / args[i], *description); !written)
        return failed(written.error().text);
    }
    return 0;
  }
  return usage();
}
