#pragma once

// What the updater's tests build packages from: a folder of their own, a
// throwaway minisign key made and used by the minisign program, and tar.gz
// archives written entry by entry (so that unsafe entries can be made too).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/temp_folder.hpp"
#include "tuq/crypto/bytes.hpp"
#include "tuq/json/codec.hpp"

extern char** environ;

namespace tuq::shell::updater::testing {

namespace fs = std::filesystem;

inline std::string base64_of(const std::string& text) {
  return json::base64_encode(crypto::Bytes(text.begin(), text.end()));
}

using TempFolder = ::tuq::testing::TempFolder;

inline std::string read_text(const fs::path& path) {
  std::string text;
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, got);
    std::fclose(file);
  }
  return text;
}

inline void write_bytes(const fs::path& path, crypto::ByteView bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline crypto::Bytes read_bytes(const fs::path& path) {
  const std::string text = read_text(path);
  return {text.begin(), text.end()};
}

// Runs a program with its arguments (no shell) and waits; true on exit 0.
inline bool run(std::vector<std::string> arguments, const fs::path& quiet_output = "/dev/null") {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, quiet_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, quiet_output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = 0;
  const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A key pair of the minisign program, without a password.
class MinisignKey {
 public:
  MinisignKey() {
    EXPECT_TRUE(
        run({"minisign", "-G", "-W", "-f", "-p", (folder_ / "key.pub").string(), "-s", (folder_ / "key.sec").string()}))
        << "the minisign program is needed";
  }
  // The public key file's text.
  [[nodiscard]] std::string public_key() const { return read_text(folder_ / "key.pub"); }

  // The signature file's text for `file`.
  [[nodiscard]] std::string sign(crypto::ByteView file, const std::string& trusted_comment, bool legacy = false) const {
    const fs::path input = folder_ / "input";
    write_bytes(input, file);
    std::vector<std::string> arguments{"minisign", "-S",           "-s", (folder_ / "key.sec").string(),
                                       "-m",       input.string(), "-x", (folder_ / "input.minisig").string(),
                                       "-t",       trusted_comment};
    if (legacy) arguments.emplace_back("-l");
    EXPECT_TRUE(run(arguments));
    return read_text(folder_ / "input.minisig");
  }

 private:
  TempFolder folder_;
};

// A tar archive built entry by entry in the POSIX ustar form.
class TarBuilder {
 public:
  TarBuilder& file(const std::string& name, const std::string& content, unsigned mode = 0644) {
    entry(name, '0', content, mode);
    return *this;
  }
  TarBuilder& folder(const std::string& name) {
    entry(name, '5', "", 0755);
    return *this;
  }
  TarBuilder& link(const std::string& name, const std::string& target, char type = '2') {
    entry(name, type, "", 0777, target);
    return *this;
  }
  TarBuilder& special(const std::string& name, char type) {
    entry(name, type, "", 0644);
    return *this;
  }
  // The header's checksum spoiled.
  TarBuilder& damaged_file(const std::string& name) {
    entry(name, '0', "x", 0644);
    tar_[tar_.size() - 2 * 512 + 148] ^= 1;
    return *this;
  }

  [[nodiscard]] crypto::Bytes tar() const {
    crypto::Bytes out = tar_;
    out.resize(out.size() + 2 * 512, 0);
    return out;
  }
  [[nodiscard]] crypto::Bytes tar_gz() const { return gzip(tar()); }

  static crypto::Bytes gzip(crypto::ByteView data) {
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    crypto::Bytes out(deflateBound(&stream, static_cast<uLong>(data.size())) + 64);
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
  }

 private:
  void entry(const std::string& name, char type, const std::string& content, unsigned mode,
             const std::string& link_target = "") {
    std::array<std::uint8_t, 512> header{};
    const auto put = [&](std::size_t offset, const std::string& text) {
      std::copy(text.begin(), text.end(), header.begin() + static_cast<std::ptrdiff_t>(offset));
    };
    const auto octal = [](std::uint64_t value, int width) {
      char text[24];
      std::snprintf(text, sizeof text, "%0*llo", width, static_cast<unsigned long long>(value));
      return std::string(text);
    };
    put(0, name.substr(0, 100));
    put(100, octal(mode, 7));
    put(108, octal(0, 7));
    put(116, octal(0, 7));
    put(124, octal(content.size(), 11));
    put(136, octal(1'700'000'000, 11));
    header[156] = static_cast<std::uint8_t>(type);
    put(157, link_target.substr(0, 100));
    put(257, std::string("ustar", 5));
    put(263, "00");
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < header.size(); ++i) sum += (i >= 148 && i < 156) ? ' ' : header[i];
    put(148, octal(sum, 6));
    header[154] = 0;
    header[155] = ' ';
    tar_.insert(tar_.end(), header.begin(), header.end());
    tar_.insert(tar_.end(), content.begin(), content.end());
    tar_.resize(tar_.size() + (512 - content.size() % 512) % 512, 0);
  }

  crypto::Bytes tar_;
};

// A program tree as the update package holds it: the program, the marker,
// a VERSION file, the changelog naming the version and what a test adds, in
// the package's one folder, with
// the list of its entries beside the marker as the packaging writes it.
class ProgramTree {
 public:
  explicit ProgramTree(const std::string& version) {
    file("bin/tuq-desktop", "#!/bin/sh\necho " + version + "\n", 0755);
    file("share/tuq-desktop/self-update", "");
    file("share/tuq-desktop/VERSION", version + "\n");
    file("share/doc/quillora/changelog.gz", changelog(version));
  }
  // The changelog as the packaging compresses it, its newest entry `version`.
  static std::string changelog(const std::string& version) {
    const std::string text = "quillora (" + version +
                             ") unstable; urgency=medium\n\n  * A release.\n\n -- Quillora <support@quillora.com>  "
                             "Thu, 24 Dec 2026 20:30:00 +0000\n";
    const crypto::Bytes packed = TarBuilder::gzip(crypto::as_bytes(text));
    return {packed.begin(), packed.end()};
  }
  ProgramTree& file(const std::string& path, const std::string& content, unsigned mode = 0644) {
    files_.push_back({path, content, mode});
    return *this;
  }
  // The tree without one of its files (and without it in its list).
  ProgramTree& without(const std::string& path) {
    std::erase_if(files_, [&](const File& f) { return f.path == path; });
    return *this;
  }
  // The list leaves out what it would name next, as a list of an older
  // packaging, or one written by hand, might.
  ProgramTree& unlisted(const std::string& path, const std::string& content) {
    unlisted_.push_back({path, content, 0644});
    return *this;
  }

  // "d 0 PATH" and "f SIZE PATH", sorted by path.
  [[nodiscard]] std::string entry_list() const {
    std::map<std::string, std::string> lines;
    for (const File& f : files_) {
      for (auto slash = f.path.find('/'); slash != std::string::npos; slash = f.path.find('/', slash + 1))
        lines[f.path.substr(0, slash)] = "d 0 " + f.path.substr(0, slash);
      lines[f.path] = "f " + std::to_string(f.content.size()) + " " + f.path;
    }
    std::string text;
    for (const auto& [path, line] : lines) text += line + "\n";
    return text;
  }

  // The package's tar archive, entry by entry under "quillora/".
  [[nodiscard]] TarBuilder builder() const {
    TarBuilder tar;
    tar.folder("quillora/");
    std::set<std::string> folders;
    const auto add = [&](const File& f) {
      for (auto slash = f.path.find('/'); slash != std::string::npos; slash = f.path.find('/', slash + 1))
        if (folders.insert(f.path.substr(0, slash)).second) tar.folder("quillora/" + f.path.substr(0, slash) + "/");
      tar.file("quillora/" + f.path, f.content, f.mode);
    };
    for (const File& f : files_) add(f);
    for (const File& f : unlisted_) add(f);
    add({"share/tuq-desktop/entries", entry_list(), 0644});
    return tar;
  }
  [[nodiscard]] crypto::Bytes package() const { return builder().tar_gz(); }

 private:
  struct File {
    std::string path;
    std::string content;
    unsigned mode;
  };
  std::vector<File> files_;
  std::vector<File> unlisted_;
};

// The smallest package the updater accepts, as a tar archive to add to.
inline TarBuilder program_tree(const std::string& version) { return ProgramTree(version).builder(); }

// The package unpacked by tar into `folder`, as a person would
// ("tar -xzf quillora-....tar.gz -C FOLDER"), which makes FOLDER/quillora;
// `strip` drops the package's own folder, as tar's --strip-components=1
// does, leaving the tree directly in FOLDER.
inline void unpack_with_tar(const crypto::Bytes& package, const fs::path& folder, bool strip = false) {
  TempFolder scratch;
  write_bytes(scratch / "package.tar.gz", package);
  fs::create_directories(folder);
  std::vector<std::string> arguments{"tar", "-xzf", (scratch / "package.tar.gz").string(), "-C", folder.string()};
  if (strip) arguments.emplace_back("--strip-components=1");
  ASSERT_TRUE(run(arguments)) << "tar could not unpack the package into " << folder;
}

// An installed tree of `version` at `prefix`: the package unpacked by tar
// and its folder given that name.
inline void install_fake_tree(const fs::path& prefix, const std::string& version) {
  TempFolder scratch;
  unpack_with_tar(ProgramTree(version).package(), scratch.path());
  fs::create_directories(prefix.parent_path());
  fs::rename(scratch / "quillora", prefix);
}

}  // namespace tuq::shell::updater::testing
