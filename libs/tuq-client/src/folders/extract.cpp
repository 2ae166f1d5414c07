#include "tuq/client/folders/extract.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tuq/client/folders/entry_name.hpp"
#include "tuq/client/folders/entry_names.hpp"
#include "tuq/client/files/held_folder.hpp"
#include "tuq/client/files/temporary_file.hpp"
#include "tuq/client/files/unfinished_work.hpp"
#include "tuq/client/folders/zip_archive.hpp"
#include "tuq/core/manifest.hpp"
#include "tuq/threads/pool.hpp"
#include "tuq/json/utf8.hpp"
#include "files/file_io.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;

// The reader's failure: an I/O failure stays Io, anything else is the
// archive's fault.
ClientError extract_error_text(const ZipReader& reader, const std::string& description) {
  if (const std::error_code failure = reader.io_failure())
    return ClientError::io(failure, "reading the folder archive: " + failure.message());
  return unsafe_folder_error(description);
}

// A name in the sender's folder that the disk it is opened to cannot hold is
// the sender's choice, not a fault of that disk: said as such, with the
// system's own text kept.
ClientError creating_failed(const fs::path& shown, std::string_view name, std::error_code code) {
  if (code == std::errc::filename_too_long)
    return ClientError::io_at(
        code,
        "the sender's folder holds a name longer than the disk it is opened to allows: " + display_path(shown) + " (" +
            std::to_string(name.size()) + " bytes: " + code.message() + ")",
        shown);
  return detail::io_error("creating", shown, code);
}

// ---- entry types ----

constexpr std::uint32_t type_mask = 0170000;
constexpr std::uint32_t type_regular = 0100000;
constexpr std::uint32_t type_directory = 0040000;
constexpr std::uint32_t link_bits = 0120000;

enum class Host : std::uint8_t { dos = 0, unix_like = 3, windows_ntfs = 10, vfat = 14 };

// The mode recorded in the external attributes, as the archive's maker meant it.
std::optional<std::uint32_t> recorded_mode(const ZipEntryInfo& info) noexcept {
  const std::uint32_t attributes = info.external_attributes;
  if (attributes == 0) return std::nullopt;
  if ((attributes >> 16) != 0) return attributes >> 16;
  switch (static_cast<Host>(info.version_made_by >> 8)) {
    case Host::unix_like: return 0u;
    case Host::dos:
    case Host::windows_ntfs:
    case Host::vfat: return (attributes & 0x10) != 0 ? type_directory : type_regular;
    default: return std::nullopt;
  }
}

// The components of an entry name, without a final "/", into `components`.
void split_components(std::string_view name, std::vector<std::string_view>& components) {
  if (name.ends_with('/')) name.remove_suffix(1);
  components.clear();
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    components.push_back(name.substr(start, slash == std::string_view::npos ? name.npos : slash - start));
    if (slash == std::string_view::npos) return;
    start = slash + 1;
  }
}

// ---- the tree of placed names ----

// Every path the extraction placed, one node per component: a 100,000-entry
// folder keeps each name once, in one buffer, and looks paths up by the
// index of their parent and their last name instead of by whole strings.
// Node 0 is the folder being filled.
class NameTree {
 public:
  using Node = std::uint32_t;
  static constexpr Node root = 0;
  enum class Kind : std::uint8_t { placed, folder, file };

  NameTree() {
    nodes_.push_back({});
    nodes_.front().kind = Kind::folder;
    names_.push_back('\0');
  }

  // The child of `parent` sent as `sent`, if that path was sent before.
  [[nodiscard]] std::optional<Node> sent_child(Node parent, std::string_view sent) const {
    return find(sent_index_, parent, sent, &NameTree::sent_name);
  }
  // Whether `parent` has a child placed as `name`.
  [[nodiscard]] bool is_taken(Node parent, std::string_view name) const {
    return find(placed_index_, parent, name, &NameTree::placed_name).has_value();
  }
  // A new node below `parent`, sent as `sent` and placed as `placed` (not taken).
  Node add(Node parent, std::string_view sent, std::string_view placed) {
    Node_ node{.parent = parent, .sent = append(sent)};
    node.sent_size = static_cast<std::uint16_t>(sent.size());
    node.placed = sent == placed ? node.sent : append(placed);
    node.placed_size = static_cast<std::uint16_t>(placed.size());
    nodes_.push_back(node);
    const auto added = static_cast<Node>(nodes_.size() - 1);
    if ((nodes_.size() + 1) * 2 > sent_index_.size()) {
      rebuild(sent_index_, &NameTree::sent_name);
      rebuild(placed_index_, &NameTree::placed_name);
    } else {
      insert(sent_index_, added, &NameTree::sent_name);
      insert(placed_index_, added, &NameTree::placed_name);
    }
    return added;
  }

  [[nodiscard]] Node parent(Node node) const { return nodes_[node].parent; }
  // One past the last node.
  [[nodiscard]] Node end() const { return static_cast<Node>(nodes_.size()); }
  // The children of `parent` already created, in the order they were placed.
  [[nodiscard]] std::vector<Node> created_children(Node parent) const {
    std::vector<Node> children;
    for (Node node = 1; node < nodes_.size(); ++node)
      if (nodes_[node].parent == parent && nodes_[node].kind != Kind::placed) children.push_back(node);
    return children;
  }
  [[nodiscard]] Kind kind(Node node) const { return nodes_[node].kind; }
  void set_kind(Node node, Kind kind) { nodes_[node].kind = kind; }
  // The name as placed, ending in a NUL (for the system's calls).
  [[nodiscard]] const char* placed_c_str(Node node) const { return names_.data() + nodes_[node].placed; }
  [[nodiscard]] std::string_view placed_name(Node node) const {
    return {names_.data() + nodes_[node].placed, nodes_[node].placed_size};
  }

  // The nodes from the root's child down to `node`.
  void chain(Node node, std::vector<Node>& into) const {
    into.clear();
    for (; node != root; node = parent(node)) into.push_back(node);
    std::ranges::reverse(into);
  }
  // The path as placed, "a/b/c".
  [[nodiscard]] std::string placed_path(Node node) const { return path_of(node, &NameTree::placed_name); }
  // The path as the sender named it.
  [[nodiscard]] std::string sent_path(Node node) const { return path_of(node, &NameTree::sent_name); }
  // Whether the node's name is not the one the sender gave it.
  [[nodiscard]] bool is_renamed(Node node) const { return placed_name(node) != sent_name(node); }

 private:
  struct Node_ {
    Node parent = 0;
    std::uint32_t sent = 0;    // offsets in names_
    std::uint32_t placed = 0;  // the same as `sent` when the name was not mended
    std::uint16_t sent_size = 0;
    std::uint16_t placed_size = 0;
    Kind kind = Kind::placed;
  };
  using NameOf = std::string_view (NameTree::*)(Node) const;
  static constexpr Node empty_slot = UINT32_MAX;

  [[nodiscard]] std::string_view sent_name(Node node) const {
    return {names_.data() + nodes_[node].sent, nodes_[node].sent_size};
  }

  [[nodiscard]] std::string path_of(Node node, NameOf name_of) const {
    std::vector<Node> nodes;
    chain(node, nodes);
    std::string path;
    for (const Node each : nodes) {
      if (!path.empty()) path += '/';
      path += (this->*name_of)(each);
    }
    return path;
  }

  std::uint32_t append(std::string_view name) {
    const auto offset = static_cast<std::uint32_t>(names_.size());
    names_.append(name);
    names_.push_back('\0');
    return offset;
  }

  static std::size_t hash(Node parent, std::string_view name) {
    return std::hash<std::string_view>{}(name) ^ (static_cast<std::size_t>(parent) * 0x9E3779B97F4A7C15ULL);
  }

  [[nodiscard]] std::optional<Node> find(const std::vector<Node>& index, Node parent, std::string_view name,
                                         NameOf name_of) const {
    if (index.empty()) return std::nullopt;
    const std::size_t mask = index.size() - 1;
    for (std::size_t slot = hash(parent, name) & mask;; slot = (slot + 1) & mask) {
      const Node node = index[slot];
      if (node == empty_slot) return std::nullopt;
      if (nodes_[node].parent == parent && (this->*name_of)(node) == name) return node;
    }
  }

  void insert(std::vector<Node>& index, Node node, NameOf name_of) const {
    const std::size_t mask = index.size() - 1;
    std::size_t slot = hash(nodes_[node].parent, (this->*name_of)(node)) & mask;
    while (index[slot] != empty_slot) slot = (slot + 1) & mask;
    index[slot] = node;
  }

  // Twice the slots there are nodes, at least: probes stay short.
  void rebuild(std::vector<Node>& index, NameOf name_of) const {
    std::size_t slots = 64;
    while (slots < nodes_.size() * 4) slots *= 2;
    index.assign(slots, empty_slot);
    for (Node node = 1; node < nodes_.size(); ++node) insert(index, node, name_of);
  }

  std::vector<Node_> nodes_;
  std::string names_;  // every name, each followed by a NUL
  std::vector<Node> sent_index_;
  std::vector<Node> placed_index_;
};

// ---- names that became alike ----

// The paths, as sent, that end in a name needing no mending: every folder and
// file the sender named as it stands. A mended name never takes one of them,
// so that the sender's own "a_b.txt" keeps its name beside a mended
// "a\u{200b}b.txt". Known only once the whole directory is read: an archive
// may list the plain name after the mended one. Nothing is kept when no name
// needs mending, as in almost every folder.
class KeptNames {
 public:
  // From the archive's directory; a damaged directory stops the walk, and
  // the extraction then fails where it is damaged.
  static KeptNames of(ZipReader& reader, std::uint64_t max_entries) {
    KeptNames kept;
    bool any_mended = false;
    walk(reader, max_entries,
         [&](std::string_view name) { any_mended = any_mended || mend_received_name(name) != name; });
    if (!any_mended) return kept;
    std::vector<std::string_view> sent;
    walk(reader, max_entries, [&](std::string_view name) {
      split_components(name, sent);
      std::string path;
      for (const std::string_view component : sent) {
        if (!path.empty()) path += '/';
        path += component;
        if (mend_received_name(component) == component) kept.paths_.insert(path);
      }
    });
    return kept;
  }

  [[nodiscard]] bool holds(const std::string& sent_path) const { return paths_.contains(sent_path); }

 private:
  template <typename Each>
  static void walk(ZipReader& reader, std::uint64_t max_entries, Each each) {
    std::uint64_t index = 0;
    for (auto step = reader.first_entry(); step && *step && index < max_entries; step = reader.next_entry(), ++index) {
      auto info = reader.entry_info();
      if (!info) return;
      if (json::is_valid_utf8(info->raw_name)) each(std::string_view(info->raw_name));
    }
  }

  std::unordered_set<std::string> paths_;
};

// Received names are mended ("_" for what hides text), and two names sent
// apart can then become one: "a\u{200b}b.txt" and "a\u{2060}b.txt", or the
// first and a plain "a_b.txt". A name the sender used as it stands keeps it;
// a mended one that would take a name already placed or kept for the sender
// gets one of its own: " (2)", " (3)"... before a file's extension, at the
// end of a folder's name. A path sent twice as it is stays one path, so a file
// sent twice is still a duplicate.
//
// The node an entry is created under, from its components as sent and as
// mended (the same number of each).
NameTree::Node place(NameTree& tree, const KeptNames& kept, const std::vector<std::string_view>& sent,
                     const std::vector<std::string_view>& mended, bool is_file) {
  NameTree::Node placed = NameTree::root;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (auto known = tree.sent_child(placed, sent[i])) {
      placed = *known;
      continue;
    }
    const std::string parent_sent = tree.sent_path(placed);
    const auto is_free = [&](std::string_view name) {
      if (tree.is_taken(placed, name)) return false;
      // The sender's own name at this place stays the sender's.
      if (name == sent[i]) return true;
      std::string path = parent_sent;
      if (!path.empty()) path += '/';
      path += name;
      return !kept.holds(path);
    };
    if (is_free(mended[i])) {
      placed = tree.add(placed, sent[i], mended[i]);
      continue;
    }
    const std::string_view name = mended[i];
    const std::size_t dot = is_file && i + 1 == sent.size() ? name.rfind('.') : std::string_view::npos;
    const bool has_extension = dot != std::string_view::npos && dot > 0;
    const std::string_view stem = has_extension ? name.substr(0, dot) : name;
    const std::string_view extension = has_extension ? name.substr(dot) : std::string_view();
    for (std::size_t number = 2;; ++number) {
      std::string variant = std::string(stem) + " (" + std::to_string(number) + ")" + std::string(extension);
      if (is_free(variant)) {
        placed = tree.add(placed, sent[i], variant);
        break;
      }
    }
  }
  return placed;
}

// ---- the folders being written ----

// The folder being filled and what has been created in it, by path. Names are
// taken as they are: where the file system keeps letter case apart (Linux),
// Makefile and makefile are two files and Docs/ and docs/ two folders. Where
// it folds case, the second name finds the first one's entry in place, which
// this extraction did not create under that spelling: never a merge, but the
// disk's limit, said as such (`clash`).
class ExtractionTree {
 public:
  using Node = NameTree::Node;

  // `shown` is the destination the user will see: messages never name the folder being filled.
  ExtractionTree(const UnfinishedFolder& root, fs::path shown) : root_(root), shown_root_(std::move(shown)) {}

  NameTree& names() noexcept { return names_; }
  [[nodiscard]] const NameTree& names() const noexcept { return names_; }

  // Opens (creating when missing) `folder` and every folder above it, from
  // the root down, never through a link; gives its descriptor, which stays
  // open until the next call: entries of one folder mostly come one after
  // another.
  std::expected<int, ClientError> open_folders(Node folder) {
    if (last_folder_ && folder == last_folder_node_) return last_folder_->fd();
    last_folder_.reset();
    FileHandle current(::fcntl(root_.root().fd(), F_DUPFD_CLOEXEC, 0));
    if (!current.is_open()) return std::unexpected(detail::io_error("opening", shown_root_, detail::last_error()));
    names_.chain(folder, chain_);
    for (const Node node : chain_) {
      const char* name = names_.placed_c_str(node);
      if (names_.kind(node) == NameTree::Kind::file) return std::unexpected(duplicate(node));
      if (names_.kind(node) == NameTree::Kind::placed) {
        if (auto made = root_.make_folder(current.fd(), name); !made) {
          if (made.error() == std::errc::file_exists) return std::unexpected(clash(current.fd(), node));
          return std::unexpected(creating_failed(shown_of(node), name, made.error()));
        }
        names_.set_kind(node, NameTree::Kind::folder);
        created_folders_.push_back(node);
      }
      FileHandle next(::openat(current.fd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.is_open()) {
        if (errno == ENOTDIR || errno == ELOOP) return std::unexpected(duplicate(node));
        return std::unexpected(detail::io_error("opening", shown_of(node), detail::last_error()));
      }
      current = std::move(next);
    }
    last_folder_node_ = folder;
    last_folder_ = std::make_shared<const FileHandle>(std::move(current));
    return last_folder_->fd();
  }

  // The folder open_folders opened last, shared with files still to be
  // created in it on the second lane: it closes with the last of them.
  [[nodiscard]] std::shared_ptr<const FileHandle> held_folder() const { return last_folder_; }

  // A new file `file` in `folder` (its parent, open), never an existing one
  // and never through a link.
  std::expected<FileHandle, ClientError> create_extracted_entry(int folder, Node file) {
    if (auto claimed = claim_file(file); !claimed) return std::unexpected(std::move(claimed.error()));
    auto made = root_.make_file(folder, names_.placed_c_str(file));
    if (!made) return std::unexpected(creation_failure(folder, file, made.error()));
    return std::move(*made);
  }

  // The file's name taken for it, before the file is made (here or on the
  // second lane): a second entry of the same path is a duplicate.
  std::expected<void, ClientError> claim_file(Node file) {
    if (names_.kind(file) != NameTree::Kind::placed) return std::unexpected(duplicate(file));
    names_.set_kind(file, NameTree::Kind::file);
    created_files_.push_back(file);
    return {};
  }

  // The failure to make `file` in the folder open as `folder`.
  [[nodiscard]] ClientError creation_failure(int folder, Node file, std::error_code code) const {
    if (code == std::errc::file_exists) return clash(folder, file);
    return creating_failed(shown_of(file), names_.placed_c_str(file), code);
  }

  // Every file's data and every folder's names on the disk, at the cost of
  // what this extraction wrote (`in_memory` bytes of the page cache, each
  // file in whole pages), not of what other programs left unwritten beyond
  // what flushing each file would cost. Each file on its own, on several
  // threads; instead in one flush of the file system when that has little
  // else to write, since each file's own flush waits for a commit of the file
  // system's journal and a flush of the disk's cache: with many in flight
  // each still costs about as long as the disk takes to write 16 KiB in
  // sequence, so 1,000 files cost what 16 MiB of other programs' data does,
  // and 100,000 files what 1.5 GiB does.
  std::expected<void, ClientError> flush(std::uint64_t in_memory) const {
    const std::uint64_t each_file = created_files_.size() * others_unwritten_per_file;
    const std::uint64_t allowed =
        created_files_.size() >= many_files ? std::max(others_unwritten_allowed, each_file) : each_file;
    if (created_files_.size() >= some_files && others_unwritten(in_memory) <= allowed) {
      if (::syncfs(root_.root().fd()) != 0)
        return std::unexpected(detail::io_error("writing", shown_root_, detail::last_error()));
      return {};
    }
    return flush_each();
  }

  // Where a node shows to the user: below the destination.
  [[nodiscard]] fs::path shown_of(Node node) const {
    std::vector<Node> nodes;
    names_.chain(node, nodes);
    fs::path shown = shown_root_;
    for (const Node each : nodes) shown /= names_.placed_name(each);
    return shown;
  }

 private:
  [[nodiscard]] ClientError duplicate(Node node) const {
    return unsafe_folder_error("duplicate entry " + names_.placed_path(node));
  }

  // An entry found in place where `node`, a name the archive holds once, was
  // to be made in the folder open as `folder`. The folder being filled
  // started empty, so the disk took the name for one made before: a disk
  // that folds letter case (exFAT, NTFS, many network shares) can't keep
  // README and readme apart. That is the disk's limit, not the sender's
  // fault; another disk opens the same file.
  [[nodiscard]] ClientError clash(int folder, Node node) const {
    const fs::path output_folder = target_folder(shown_root_);
    const std::string ours = names_.placed_path(node);
    const std::optional<Node> other = taken_by(folder, node);
    const std::string disk = ", which the disk that holds " + display_path(output_folder) + " can't keep apart";
    if (!other)
      return ClientError::io_at(std::make_error_code(std::errc::file_exists),
                                "the sender's folder holds a name (" + ours + ") that the disk that holds " +
                                    display_path(output_folder) + " takes for another one",
                                output_folder);
    const std::string theirs = names_.placed_path(*other);
    const std::string alike = differ_only_in_case(names_.placed_name(*other), names_.placed_name(node))
                                  ? "names that differ only in case"
                                  : "names that the disk takes for one";
    return ClientError::io_at(std::make_error_code(std::errc::file_exists),
                              "the sender's folder holds " + alike + " (" + theirs + ", " + ours + ")" + disk,
                              output_folder);
  }

  // The sibling already made that the disk finds under `node`'s name: the
  // one that is the same file or folder, or where the disk gives each
  // spelling of a name an inode of its own (exfat-fuse), the one whose name
  // differs from it only in case.
  [[nodiscard]] std::optional<Node> taken_by(int folder, Node node) const {
    struct stat found{};
    if (::fstatat(folder, names_.placed_c_str(node), &found, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    std::optional<Node> spelt_alike;
    for (const Node sibling : names_.created_children(names_.parent(node))) {
      // The node itself is claimed before it is made.
      if (sibling == node) continue;
      struct stat made{};
      if (::fstatat(folder, names_.placed_c_str(sibling), &made, AT_SYMLINK_NOFOLLOW) == 0 &&
          made.st_dev == found.st_dev && made.st_ino == found.st_ino)
        return sibling;
      if (!spelt_alike && differ_only_in_case(names_.placed_name(sibling), names_.placed_name(node)))
        spelt_alike = sibling;
    }
    return spelt_alike;
  }

  static bool differ_only_in_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::ranges::equal(a, b, {}, lower, lower);
  }

  // Below this many files, their own flushes share the journal's commits and
  // cost about what one flush of the file system does.
  static constexpr std::size_t some_files = 256;
  // From this many, up to 64 MiB of other programs' data is written with them
  // even where their own flushes would cost less.
  static constexpr std::size_t many_files = 2048;
  static constexpr std::uint64_t others_unwritten_allowed = std::uint64_t{64} << 20;
  static constexpr std::uint64_t others_unwritten_per_file = std::uint64_t{16} << 10;

  // The system's data waiting to be written beyond `ours` (what this
  // extraction may still have waiting); the largest number when it cannot be
  // read, which makes every file flush on its own.
  static std::uint64_t others_unwritten(std::uint64_t ours) {
    std::FILE* meminfo = std::fopen("/proc/meminfo", "re");
    if (meminfo == nullptr) return UINT64_MAX;
    std::uint64_t waiting = 0;
    int found = 0;
    std::array<char, 256> line{};
    while (std::fgets(line.data(), static_cast<int>(line.size()), meminfo) != nullptr) {
      unsigned long long kib = 0;
      if (std::sscanf(line.data(), "Dirty: %llu kB", &kib) == 1 ||
          std::sscanf(line.data(), "Writeback: %llu kB", &kib) == 1) {
        waiting += static_cast<std::uint64_t>(kib) * 1024;
        ++found;
      }
    }
    std::fclose(meminfo);
    if (found != 2) return UINT64_MAX;
    return waiting > ours ? waiting - ours : 0;
  }

  // Files of one folder flushed in one go, through one descriptor of it
  // (created_files_[first, first + count)); none: the folder itself.
  struct Task {
    Node folder = 0;
    std::uint32_t first = 0;
    std::uint32_t count = 0;
  };

  std::expected<void, ClientError> flush_each() const {
    std::vector<Task> tasks;
    for (std::size_t i = 0; i < created_files_.size(); ++i) {
      const Node folder = names_.parent(created_files_[i]);
      if (tasks.empty() || tasks.back().count == 0 || tasks.back().folder != folder ||
          tasks.back().count == files_per_flush)
        tasks.push_back({folder, static_cast<std::uint32_t>(i), 0});
      ++tasks.back().count;
    }
    for (const Node folder : created_folders_) tasks.push_back({folder, 0, 0});
    tasks.push_back({NameTree::root, 0, 0});
    std::vector<std::optional<ClientError>> failures(tasks.size());
    // Every file's data is on its way before any flush waits: the first
    // commit of the journal then records them all, rather than a few each.
    // Failures show in the second pass.
    threads::run_parallel(tasks.size(), flush_threads, [&](std::size_t index) { (void)flush(tasks[index], true); });
    threads::run_parallel(tasks.size(), flush_threads,
                          [&](std::size_t index) { failures[index] = flush(tasks[index], false); });
    for (std::optional<ClientError>& failure : failures)
      if (failure) return std::unexpected(std::move(*failure));
    return {};
  }

  // Files flushed in one go: a folder's files are split among several
  // tasks, since each file's flush waits for the disk on its own.
  static constexpr std::size_t files_per_flush = 16;
  // Flushes wait on the disk rather than work: many at once let each of the
  // disk's cache flushes serve many files.
  static constexpr std::size_t flush_threads = 64;

  // The folder below the root, reached without following a link.
  [[nodiscard]] std::expected<FileHandle, std::error_code> open_below(Node folder) const {
    FileHandle current(::fcntl(root_.root().fd(), F_DUPFD_CLOEXEC, 0));
    if (!current.is_open()) return std::unexpected(detail::last_error());
    std::vector<Node> nodes;
    names_.chain(folder, nodes);
    for (const Node node : nodes) {
      FileHandle next(
          ::openat(current.fd(), names_.placed_c_str(node), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.is_open()) return std::unexpected(detail::last_error());
      current = std::move(next);
    }
    return current;
  }

  // The task's files' data, or with no files the folder's own entries; with
  // `start_only`, the files' data only starts on its way to the disk.
  [[nodiscard]] std::optional<ClientError> flush(const Task& task, bool start_only) const {
    const auto failed = [&](Node node, std::error_code code) {
      return detail::io_error("writing", shown_of(node), code);
    };
    auto handle = open_below(task.folder);
    if (!handle) return failed(task.folder, handle.error());
    if (task.count == 0) {
      if (start_only) return std::nullopt;
      if (::fsync(handle->fd()) != 0) return failed(task.folder, detail::last_error());
      return std::nullopt;
    }
    for (std::uint32_t i = task.first; i < task.first + task.count; ++i) {
      const Node node = created_files_[i];
      FileHandle file(::openat(handle->fd(), names_.placed_c_str(node), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!file.is_open()) return failed(node, detail::last_error());
      if (start_only) {
        ::sync_file_range(file.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
      } else if (::fdatasync(file.fd()) != 0) {
        return failed(node, detail::last_error());
      }
    }
    return std::nullopt;
  }

  const UnfinishedFolder& root_;
  fs::path shown_root_;
  NameTree names_;
  std::vector<Node> created_folders_;  // in the order of their creation
  std::vector<Node> created_files_;
  std::vector<Node> chain_;  // open_folders' own, kept between calls
  Node last_folder_node_ = NameTree::root;
  std::shared_ptr<const FileHandle> last_folder_;
};

constexpr std::size_t copy_buffer_size = 64 * 1024;
constexpr std::uint64_t writeback_step = 8 << 20;
const std::uint64_t page_size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));

std::expected<void, std::error_code> write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(detail::last_error());
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

// Small files of some folders, created on a helper thread while this one
// reads the archive on and creates the files of the other folders: making a
// file is most of what unpacking a small folder costs, and files of two
// folders are made side by side, where in one folder each creation waits for
// the folder's lock. All the files of one folder take the same way, one
// after another in the archive's order, so that which of two names a disk
// takes for one is found as it would be one by one. The helper only makes it
// quicker: what it has not taken when this thread must wait, this thread
// creates itself, one at a time as the helper would.
class SecondLane {
 public:
  // Files of at most this size are read whole and handed over.
  static constexpr std::uint64_t file_limit = 256 * 1024;

  // A file to make in `folder` and fill with `data`.
  struct File {
    std::shared_ptr<const FileHandle> folder;
    NameTree::Node node = 0;
    std::string name;
    std::vector<unsigned char> data;
  };
  // The first file that failed, and what failed.
  struct Failure {
    std::shared_ptr<const FileHandle> folder;
    NameTree::Node node = 0;
    std::error_code code;
    bool creating = false;
  };

  explicit SecondLane(const UnfinishedFolder& root) : root_(root) {
    helper_ = threads::Helpers::start(1, [this](std::size_t) { help(); });
  }
  SecondLane(const SecondLane&) = delete;
  SecondLane& operator=(const SecondLane&) = delete;
  // Files not yet made are dropped: only a failed extraction leaves any.
  ~SecondLane() {
    {
      std::unique_lock lock(mutex_);
      waiting_.clear();
      closed_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !making_; });
    }
    helper_.wait();
  }

  // A buffer for the next file's data, empty, with the capacity of one used before.
  std::vector<unsigned char> buffer() {
    const std::scoped_lock lock(mutex_);
    std::vector<unsigned char> spare;
    if (!spares_.empty()) {
      spare = std::move(spares_.back());
      spares_.pop_back();
    }
    spare.clear();
    return spare;
  }

  // Hands `file` over; waits, making files itself, while many wait already.
  void add(File file) {
    std::unique_lock lock(mutex_);
    waiting_bytes_ += file.data.size();
    waiting_.push_back(std::move(file));
    changed_.notify_all();
    while (waiting_.size() > max_waiting_files || waiting_bytes_ > max_waiting_bytes) make_next(lock);
  }

  // Returns once every file handed over is made (or a failure stopped them).
  void finish() {
    std::unique_lock lock(mutex_);
    while (!waiting_.empty() || making_) make_next(lock);
  }

  [[nodiscard]] bool failed() const {
    const std::scoped_lock lock(mutex_);
    return failure_.has_value();
  }
  // After finish(): the failure of the first file that failed (files go in order, and none after it).
  [[nodiscard]] const std::optional<Failure>& failure() const noexcept { return failure_; }

 private:
  static constexpr std::size_t max_waiting_files = 256;
  // What waits is memory the unpacking holds besides its own: a few MiB
  // keep the helper busy without raising the open's peak much.
  static constexpr std::uint64_t max_waiting_bytes = std::uint64_t{2} << 20;

  // The helper's loop, until the lane is closed with nothing left.
  void help() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return closed_ || (!waiting_.empty() && !making_); });
      if (waiting_.empty() || making_) {
        if (closed_) return;
        continue;
      }
      make_next(lock);
    }
  }

  // Makes the next file, with `lock` let go meanwhile; when another thread is
  // making one, waits for it instead: the files go one at a time, in order.
  void make_next(std::unique_lock<std::mutex>& lock) {
    if (making_ || waiting_.empty()) {
      changed_.wait(lock);
      return;
    }
    File file = std::move(waiting_.front());
    waiting_.pop_front();
    waiting_bytes_ -= file.data.size();
    making_ = true;
    const bool stopped = failure_.has_value();
    lock.unlock();
    std::optional<Failure> failed;
    if (!stopped) failed = make(file);
    file.folder.reset();
    lock.lock();
    making_ = false;
    if (failed && !failure_) failure_ = std::move(failed);
    if (spares_.size() < max_spares && file.data.capacity() <= spare_capacity) spares_.push_back(std::move(file.data));
    changed_.notify_all();
  }

  [[nodiscard]] std::optional<Failure> make(const File& file) const {
    auto made = root_.make_file(file.folder->fd(), file.name.c_str());
    if (!made) return Failure{.folder = file.folder, .node = file.node, .code = made.error(), .creating = true};
    const auto failed = [&](std::error_code code) {
      return Failure{.folder = file.folder, .node = file.node, .code = code, .creating = false};
    };
    if (auto written = write_all(made->fd(), file.data.data(), file.data.size()); !written)
      return failed(written.error());
    if (const std::error_code code = made->close_checked()) return failed(code);
    return std::nullopt;
  }

  // Buffers kept for the next files, so that their memory is not touched
  // afresh for each (which costs more than the file's own writing); larger
  // ones go back to the allocator.
  static constexpr std::size_t max_spares = 32;
  static constexpr std::size_t spare_capacity = 64 * 1024;

  const UnfinishedFolder& root_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<File> waiting_;
  std::uint64_t waiting_bytes_ = 0;
  bool making_ = false;
  bool closed_ = false;
  std::optional<Failure> failure_;
  std::vector<std::vector<unsigned char>> spares_;
  threads::Helpers helper_;
};

struct Extraction {
  ZipReader& reader;
  ExtractionTree& tree;
  const KeptNames& kept;
  std::uint64_t archive_size;
  const ExtractLimits& limits;
  std::uint64_t written = 0;
  std::uint64_t in_memory_pages = 0;                // what `written` takes in the page cache, each file in whole pages
  int thrown_away_archive = -1;                     // the archive's descriptor when its used space may be given back
  std::uint64_t given_back_to = 0;                  // within the open entry
  std::vector<std::string_view> sent_components{};  // the open entry's, kept between entries
  std::vector<std::string_view> mended_components{};
  std::unique_ptr<unsigned char[]> buffer = std::make_unique_for_overwrite<unsigned char[]>(copy_buffer_size);
  SecondLane* lane = nullptr;                  // none: every file is made here
  std::vector<std::uint8_t> folder_ways = {};  // by folder: 0 not yet seen, 1 here, 2 on the lane
  bool next_on_lane = true;

  // Whether the files of `folder` go to the second lane: folders take turns as they first come.
  bool on_lane(NameTree::Node folder) {
    if (lane == nullptr) return false;
    if (folder_ways.size() <= folder) folder_ways.resize(folder + 1, 0);
    if (folder_ways[folder] == 0) {
      folder_ways[folder] = next_on_lane ? 2 : 1;
      next_on_lane = !next_on_lane;
    }
    return folder_ways[folder] == 2;
  }

  // Before `folder` is opened, made where missing: a folder to be made in a
  // folder whose files go to the second lane waits for the files handed
  // over, so that a name the disk takes for one is found in the archive's
  // order.
  void before_making_folders(NameTree::Node folder) {
    if (lane == nullptr) return;
    const NameTree& names = tree.names();
    for (NameTree::Node at = folder; at != NameTree::root; at = names.parent(at)) {
      const NameTree::Node parent = names.parent(at);
      if (names.kind(at) == NameTree::Kind::placed && parent < folder_ways.size() && folder_ways[parent] == 2) {
        lane->finish();
        return;
      }
    }
  }

  // A small file read whole and handed to the second lane, which makes it.
  std::expected<void, ClientError> hand_over(NameTree::Node placed, const ZipEntryInfo& info) {
    if (auto claimed = tree.claim_file(placed); !claimed) return std::unexpected(std::move(claimed.error()));
    const auto shown = [&] { return tree.shown_of(placed); };
    const std::uint64_t remaining = expansion_budget(archive_size, limits) - written;
    std::vector<unsigned char> data = lane->buffer();
    std::uint64_t copied = 0;
    while (copied <= remaining) {
      const auto ask = static_cast<std::size_t>(std::min<std::uint64_t>(copy_buffer_size, remaining + 1 - copied));
      auto got = reader.read(crypto::MutableByteView(buffer.get(), ask));
      if (!got) return std::unexpected(read_failure(got.error().text, shown()));
      if (*got == 0) break;
      data.insert(data.end(), buffer.get(), buffer.get() + *got);
      copied += *got;
    }
    if (auto refused = folder_tally_refusal(FolderTally{.entries = 0, .bytes = written + copied}, archive_size, limits))
      return std::unexpected(size_limit_error(*refused));
    if (copied != info.declared_size)
      return std::unexpected(damaged_archive(shown(), "its data ends before its recorded size"));
    if (auto closed = reader.close_entry(); !closed) return std::unexpected(read_failure(closed.error().text, shown()));
    written += copied;
    in_memory_pages += (copied + page_size - 1) / page_size;
    lane->add({.folder = tree.held_folder(),
               .node = placed,
               .name = std::string(tree.names().placed_name(placed)),
               .data = std::move(data)});
    return {};
  }

  // `own`, the failure of the entry at hand, unless a file of an earlier
  // entry failed on the second lane: the first failure is the one told.
  ClientError earliest(ClientError own) {
    std::optional<ClientError> on_lane = lane_failure();
    return on_lane ? std::move(*on_lane) : std::move(own);
  }

  // Once the second lane has made (or stopped making) every file handed
  // over: the failure of the first that failed, if one did.
  std::optional<ClientError> lane_failure() {
    if (lane == nullptr) return std::nullopt;
    lane->finish();
    const std::optional<SecondLane::Failure>& failure = lane->failure();
    if (!failure) return std::nullopt;
    if (failure->creating) return tree.creation_failure(failure->folder->fd(), failure->node, failure->code);
    return detail::io_error("writing", tree.shown_of(failure->node), failure->code);
  }

  // The whole pages of the archive the open entry has used since the last
  // call, once there are many: punched out, they leave the page cache
  // without being written. Nothing else reads them again (see
  // `used_by_open_entry`). A file system that can't punch holes keeps them.
  void give_back_used() {
    if (thrown_away_archive < 0) return;
    const auto [start, end] = reader.used_by_open_entry();
    const std::uint64_t from = (std::max(start, given_back_to) + page_size - 1) / page_size * page_size;
    const std::uint64_t to = end / page_size * page_size;
    if (to <= from || to - from < writeback_step) return;
    if (::fallocate(thrown_away_archive, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                    static_cast<off_t>(to - from)) != 0) {
      thrown_away_archive = -1;
      return;
    }
    given_back_to = to;
  }

  std::expected<void, ClientError> entry(std::uint64_t index) {
    auto info = reader.entry_info();
    if (!info)
      return std::unexpected(
          extract_error_text(reader, "invalid Zip archive: entry " + std::to_string(index) + " is damaged"));
    const std::string& name = info->raw_name;

    // The reader refuses what it can't unpack: encrypted entries and other
    // methods, and an entry whose records disagree, which the sender's
    // archive holds as it was packed.
    if (auto opened = reader.open_entry(); !opened) {
      ClientError refused = extract_error_text(reader, opened.error().text);
      if (const auto* artifact = refused.get_if<ClientError::Artifact>(); artifact && opened.error().damaged)
        refused = ClientError::Artifact{.message = artifact->message, .damaged_folder = true};
      return std::unexpected(std::move(refused));
    }

    if (!json::is_valid_utf8(name)) return std::unexpected(unsafe_folder_error("entry name is not UTF-8"));
    auto destination = unsafe_entry_error(fs::path(), name);
    if (!destination) return std::unexpected(std::move(destination.error()));
    const std::optional<std::uint32_t> mode = recorded_mode(*info);
    if (mode) {
      const std::uint32_t type = *mode & type_mask;
      if ((*mode & link_bits) == link_bits || (type != 0 && type != type_regular && type != type_directory))
        return std::unexpected(unsafe_folder_error(core::debug_quoted(name) + " is not a regular file or folder"));
    }
    const bool is_directory = destination->is_directory || (mode && (*mode & type_mask) == type_directory);
    split_components(name, sent_components);
    split_components(destination->name, mended_components);
    const NameTree::Node placed = place(tree.names(), kept, sent_components, mended_components, !is_directory);
    if (is_directory) {
      before_making_folders(placed);
      auto folder = tree.open_folders(placed);
      if (!folder) return std::unexpected(std::move(folder.error()));
      return {};
    }

    before_making_folders(tree.names().parent(placed));
    auto folder = tree.open_folders(tree.names().parent(placed));
    if (!folder) return std::unexpected(std::move(folder.error()));
    if (on_lane(tree.names().parent(placed))) {
      if (info->declared_size <= SecondLane::file_limit) return hand_over(placed, *info);
      // A larger file of a folder on the lane waits for the folder's files before it.
      lane->finish();
    }
    auto file = tree.create_extracted_entry(*folder, placed);
    if (!file) return std::unexpected(std::move(file.error()));
    // Made only for a message: most entries never need it.
    const auto shown = [&] { return tree.shown_of(placed); };
    const std::uint64_t budget = expansion_budget(archive_size, limits);
    const std::uint64_t remaining = budget - written;
    std::uint64_t copied = 0;
    std::uint64_t sent_to_disk = 0;
    while (copied <= remaining) {
      const std::uint64_t allowed = remaining + 1 - copied;
      const auto ask = static_cast<std::size_t>(std::min<std::uint64_t>(copy_buffer_size, allowed));
      auto got = reader.read(crypto::MutableByteView(buffer.get(), ask));
      if (!got) return std::unexpected(read_failure(got.error().text, shown()));
      if (*got == 0) break;
      if (auto ok = write_all(file->fd(), buffer.get(), *got); !ok)
        return std::unexpected(detail::io_error("writing", shown(), ok.error()));
      copied += *got;
      // A large file's data starts on its way to the disk as it is written,
      // so that the flush at the end has little left to wait for.
      if (copied - sent_to_disk >= writeback_step) {
        ::sync_file_range(file->fd(), static_cast<off_t>(sent_to_disk), static_cast<off_t>(copied - sent_to_disk),
                          SYNC_FILE_RANGE_WRITE);
        sent_to_disk = copied;
        give_back_used();
      }
    }
    if (auto refused = folder_tally_refusal(FolderTally{.entries = 0, .bytes = written + copied}, archive_size, limits))
      return std::unexpected(size_limit_error(*refused));
    // The reader stops at the recorded size; data that ends before it is cut off.
    if (copied != info->declared_size)
      return std::unexpected(damaged_archive(shown(), "its data ends before its recorded size"));
    give_back_used();
    given_back_to = 0;
    if (auto closed = reader.close_entry(); !closed) return std::unexpected(read_failure(closed.error().text, shown()));
    // The rest of a large file's data starts on its way to the disk; the
    // flush of the whole folder waits for it. A small file's is left to that
    // flush, which writes many small files together: started one by one,
    // each would be a request of its own to the disk.
    if (copied >= writeback_step && copied > sent_to_disk)
      ::sync_file_range(file->fd(), static_cast<off_t>(sent_to_disk), 0, SYNC_FILE_RANGE_WRITE);
    // A late write error can show only here.
    if (const std::error_code code = file->close_checked())
      return std::unexpected(detail::io_error("writing", shown(), code));
    written += copied;
    in_memory_pages += (copied + page_size - 1) / page_size;
    return {};
  }

  ClientError read_failure(std::string_view why, const fs::path& shown) const {
    if (const std::error_code failure = reader.io_failure())
      return ClientError::io(failure, "reading the folder archive: " + failure.message());
    return damaged_archive(shown, why);
  }

  // The archive came out of a file whose signature was checked: data that
  // fails its own check (a CRC, a length) is how the sender packed it.
  static ClientError damaged_archive(const fs::path& shown, std::string_view why) {
    return ClientError::Artifact{
        .message = "the sender's folder archive is damaged: " + display_path(shown) + ": " + std::string(why),
        .damaged_folder = true};
  }
};

// The output folder, open, once nothing is found under the destination's
// name: a clash is known before anything is unpacked, and the final move,
// which never replaces anything, still guards against one that comes later.
std::expected<FileHandle, ClientError> open_output_folder(const HeldFolder& output_folder,
                                                          const fs::path& destination) {
  auto held = output_folder.copy();
  if (!held) return std::unexpected(detail::io_error("opening", output_folder.path(), held.error()));
  FileHandle parent = std::move(*held).release_handle();
  struct stat existing{};
  if (::fstatat(parent.fd(), destination.filename().c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
    return std::unexpected(ClientError::already_exists(destination));
  if (errno != ENOENT) return std::unexpected(detail::io_error("opening", destination, detail::last_error()));
  return parent;
}

// The final move tried before anything is unpacked: a disk that is full or
// read-only fails that trial on the folder it makes for it, which is no move
// of anything, and says so of the output folder.
ClientError move_check_failed(const fs::path& destination, std::error_code code) {
  if (is_work_notes_failure(code)) return work_notes_error(code);
  if (code == std::errc::no_space_on_device || code.value() == EDQUOT || code == std::errc::read_only_file_system) {
    const fs::path output_folder = target_folder(destination);
    return ClientError::io_at(code, "unpacking the folder in " + display_path(output_folder) + ": " + code.message(),
                              output_folder);
  }
  return detail::io_error("moving the folder to", destination, code);
}

}  // namespace

std::uint64_t expansion_budget(std::uint64_t archive_size, const ExtractLimits& limits) noexcept {
  std::uint64_t scaled = 0;
  if (__builtin_mul_overflow(archive_size, limits.ratio, &scaled)) scaled = UINT64_MAX;
  std::uint64_t with_slack = 0;
  if (__builtin_add_overflow(scaled, limits.slack, &with_slack)) with_slack = UINT64_MAX;
  return std::min(limits.max_total, with_slack);
}

std::optional<std::string> folder_tally_refusal(const FolderTally& tally, std::uint64_t archive_size,
                                                const ExtractLimits& limits) {
  if (tally.entries > limits.max_entries)
    return "folder has " + std::to_string(tally.entries) + " entries (limit " + std::to_string(limits.max_entries) +
           ")";
  const std::uint64_t budget = expansion_budget(archive_size, limits);
  if (tally.bytes > budget) return "folder expands beyond the size limit (" + std::to_string(budget) + " bytes)";
  return std::nullopt;
}

ClientError size_limit_error(std::string_view text) { return unsafe_folder_error(text); }

std::expected<ExtractedFolder, ClientError> extract_folder_zip(FileHandle archive_file, std::uint64_t archive_size,
                                                               const HeldFolder& output_folder,
                                                               const fs::path& destination, const ExtractLimits& limits,
                                                               ArchiveAfter after) {
  auto parent = open_output_folder(output_folder, destination);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto workspace = UnfinishedFolder::create(*parent, target_folder(destination), partial_prefix);
  if (!workspace) {
    if (workspace.error() == std::errc::file_exists)
      return std::unexpected(ClientError::io(workspace.error(), std::string(too_many_temp_files)));
    return std::unexpected(detail::io_error("creating", destination, workspace.error()));
  }
  if (auto movable = workspace->check_final_move(); !movable)
    return std::unexpected(move_check_failed(destination, movable.error()));
  ExtractionTree tree(*workspace, destination);

  std::uint64_t in_memory = 0;
  {
    auto reader = ZipReader::open(archive_file.fd(), archive_size);
    if (!reader) {
      if (reader.error().io)
        return std::unexpected(ClientError::io(std::make_error_code(std::errc::io_error),
                                               "reading the folder archive: " + reader.error().text));
      return std::unexpected(unsafe_folder_error(reader.error().text));
    }
    if (auto refused =
            folder_tally_refusal(FolderTally{.entries = reader->entry_count(), .bytes = 0}, archive_size, limits))
      return std::unexpected(unsafe_folder_error(*refused));

    const KeptNames kept = KeptNames::of(*reader, limits.max_entries);
    Extraction extraction{
        .reader = *reader, .tree = tree, .kept = kept, .archive_size = archive_size, .limits = limits};
    if (after == ArchiveAfter::thrown_away) extraction.thrown_away_archive = archive_file.fd();
    std::optional<SecondLane> lane;
    if (reader->entry_count() > 1 && threads::worker_count() > 1) extraction.lane = &lane.emplace(*workspace);
    auto step = reader->first_entry();
    for (std::uint64_t index = 0; !step || *step; ++index) {
      if (!step)
        return std::unexpected(extraction.earliest(extract_error_text(
            *reader, step.error().text.empty() ? "invalid Zip archive: entry " + std::to_string(index) + " is damaged"
                                               : step.error().text)));
      // A directory whose count field says 0xFFFF is walked to its end: the limit holds there too.
      if (index >= limits.max_entries)
        return std::unexpected(
            extraction.earliest(unsafe_folder_error("folder has more than " + std::to_string(limits.max_entries) +
                                                    " entries (limit " + std::to_string(limits.max_entries) + ")")));
      if (auto done = extraction.entry(index); !done)
        return std::unexpected(extraction.earliest(std::move(done.error())));
      if (lane && lane->failed()) return std::unexpected(std::move(*extraction.lane_failure()));
      step = reader->next_entry();
    }
    if (auto failed = extraction.lane_failure()) return std::unexpected(std::move(*failed));
    in_memory = extraction.in_memory_pages * page_size;
  }
  // The archive's own pages need not reach the disk: its last handle goes first.
  archive_file.close();

  // Everything on disk before the folder takes its name.
  if (auto flushed = tree.flush(in_memory); !flushed) return std::unexpected(std::move(flushed.error()));
  const std::string name = destination.filename().native();
  if (auto moved = workspace->move_to(name); !moved) {
    if (moved.error() == std::errc::file_exists) return std::unexpected(ClientError::already_exists(destination));
    return std::unexpected(detail::io_error("moving the folder to", destination, moved.error()));
  }
  // The new name must be durable too; if it cannot be, the folder goes again.
  if (::fsync(parent->fd()) != 0) {
    const std::error_code code = detail::last_error();
    detail::remove_tree_at(parent->fd(), name);
    return std::unexpected(detail::io_error("writing", destination, code));
  }
  // Where the folder lies now: in the output folder, wherever that was moved meanwhile.
  ExtractedFolder extracted{.path = output_folder.where_now() / destination.filename(), .renamed = {}};
  const NameTree& names = tree.names();
  for (NameTree::Node node = 1; node < names.end(); ++node)
    if (names.is_renamed(node))
      extracted.renamed.push_back({.sent = names.sent_path(node), .placed = names.placed_path(node)});
  return extracted;
}

}  // namespace tuq::client
