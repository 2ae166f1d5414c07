#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/crypto/random.hpp"

namespace tuq::shell {

using AssetBytes = std::vector<std::uint8_t>;

// One file of the interface as compiled into the program: its path key
// ("/" + folders + name) and its Brotli-compressed bytes.
struct AssetFile {
  std::string_view path;
  std::span<const std::uint8_t> stored;
};

enum class DigestKind { script, style };

// A content-security-policy source such as "'sha256-...'".
struct CspDigest {
  DigestKind kind = DigestKind::script;
  std::string source;
  friend bool operator==(const CspDigest&, const CspDigest&) = default;
};

// The compiled interface: files in their stored order, the digests of the
// script files every page may run, and per page the digests of its inline
// scripts. Read-only after construction; safe to share between threads.
class AssetTable {
 public:
  AssetTable() = default;
  AssetTable(std::vector<AssetFile> files, std::vector<CspDigest> global_digests,
             std::map<std::string, std::vector<CspDigest>, std::less<>> page_digests);

  // The decompressed bytes of the file under exactly `key`; a missing key
  // and corrupt stored data both give nullopt.
  std::optional<AssetBytes> get(std::string_view key) const;

  const std::vector<AssetFile>& files() const { return files_; }

  // The global script digests followed by the page's own.
  std::vector<CspDigest> digests_for_page(std::string_view page_key) const;

 private:
  std::vector<AssetFile> files_;
  std::vector<CspDigest> global_digests_;
  std::map<std::string, std::vector<CspDigest>, std::less<>> page_digests_;
};

// The interface compiled into this program (generated at build time).
AssetTable embedded_assets();

// Decodes a whole Brotli stream; nullopt when it is corrupt or truncated.
std::optional<AssetBytes> brotli_decompress(std::span<const std::uint8_t> stored);

// The key a request path is looked up under first: query and fragment cut
// off, one trailing "/" removed, percent-decoded, "." and ".." resolved, and
// the empty path meaning the main page.
std::string asset_key_for_request(std::string_view request_path);

// The content type served for a key, by its extension.
std::string_view content_type_for(std::string_view key);

struct ServedAsset {
  std::string key;  // the key that was found
  std::string content_type;
  AssetBytes body;
  std::optional<std::string> content_security_policy;  // pages only
};

// Serves one page request: the exact key, then key + ".html", key +
// "/index.html" and "/index.html"; an HTML page gets its composed policy, its
// nonce placeholders replaced by numbers drawn from `random`.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path,
                                       std::string_view configured_policy, crypto::RandomSource& random);

}  // namespace tuq::shell
