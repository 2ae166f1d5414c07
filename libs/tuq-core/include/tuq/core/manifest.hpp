#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/core/error.hpp"
#include "tuq/crypto/bytes.hpp"
#include "tuq/crypto/error.hpp"
#include "tuq/crypto/key_schedule.hpp"

namespace tuq::core {

inline constexpr std::string_view folder_content_type = "application/vnd.tuq.folder+zip";
inline constexpr std::string_view view_content_type = "application/vnd.tuq.view+zip";

struct FileEntry {
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> content_type;
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// The encrypted description of a protected file's content. Version 1 holds
// exactly one entry.
struct Manifest {
  std::uint32_t version = 1;
  std::vector<FileEntry> files;
  std::optional<std::string> classification;
  std::optional<std::string> description;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Which file-name rule a manifest's name is held to: the whole rule when it
// is written, the rule every earlier version kept when it is read.
enum class NameRule : std::uint8_t { sending, received };

Manifest make_single_file_manifest(std::string name, std::uint64_t size);
// `Manifest` with the text of the first rule broken.
CoreResult<void> validate_manifest(const Manifest& manifest, NameRule rule = NameRule::sending);
// Compact JSON, members in their fixed order; validation runs first.
CoreResult<crypto::Bytes> write_manifest(const Manifest& manifest);
// Strict JSON reading (unknown members skipped), then validation under the
// received name rule.
CoreResult<Manifest> read_manifest(crypto::ByteView json);
std::uint64_t sum_manifest_sizes(const Manifest& manifest);

// ChaCha20-Poly1305 under the manifest key, a zero nonce, and the manifest
// label with the artifact id as associated data.
crypto::CryptoResult<crypto::Bytes> seal_manifest(const crypto::ArtifactKeys& keys, crypto::ByteView artifact_id,
                                                  crypto::ByteView json);
crypto::CryptoResult<crypto::Bytes> open_manifest(const crypto::ArtifactKeys& keys, crypto::ByteView artifact_id,
                                                  crypto::ByteView sealed);

// The rules a content file name must keep to be one plain file name on Windows.
// What this program sends keeps them whole; what it receives was written by
// any earlier version too, whose names could also hold characters that hide
// or reorder text and end in a Unicode space other than the blank: those are
// read (`NameRule::received`), and the opener shows them mended ("_" for each
// such character).
//
// What in a name breaks the rule a sent file name keeps, said after "its
// name " in words a person can act on ("holds an invisible character (U+200B,
// zero-width space) after "Invoice""); nothing when the name keeps it.
std::optional<std::string> sent_file_name_fault(std::string_view name);
// A text in double quotes with escapes, as messages show file names.
std::string debug_quoted(std::string_view text);

}  // namespace tuq::core
