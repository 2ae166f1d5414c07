/*
 * Reads, checks and writes JSON key files, each holding one secret or public key with its type,
 * owner and key id. Loading goes from a size-limited read through parsing of the record to parsing
 * of the key itself, and ends by comparing the stored id with one computed from the key. Writing
 * builds the same record, encodes it and creates a new file whose access depends on whether the
 * key is secret. One table ties each file type to its names and key kind, and both directions use
 * it. The buffers here that hold key text are wiped as they leave scope, on error paths too.
 */
#include "tuq/core/key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tuq/core/new_file.hpp"
#include "tuq/format/io.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/json/record.hpp"
#include "last_error.hpp"

namespace tuq::core {

namespace {

struct TypeRow {
  std::string_view text;
  std::string_view value_name;
  crypto::KeyKind kind;
  bool secret;
};

// A row's position is the numeric value of its KeyFileType, since row() indexes the table by it
// without a range check and key_file_type_for turns a position back into a type. Rows must
// therefore stay in the order of the enumerators, with a secret and a public row for each kind.
constexpr std::array<TypeRow, 12> type_rows = {{
    {.text = "ed25519-secret", .value_name = "Ed25519Secret", .kind = crypto::KeyKind::Ed25519, .secret = true},
    {.text = "ed25519-public", .value_name = "Ed25519Public", .kind = crypto::KeyKind::Ed25519, .secret = false},
    {.text = "ed25519-mldsa65-secret",
     .value_name = "HybridSigningSecret",
     .kind = crypto::KeyKind::Ed25519MlDsa65,
     .secret = true},
    {.text = "ed25519-mldsa65-public",
     .value_name = "HybridSigningPublic",
     .kind = crypto::KeyKind::Ed25519MlDsa65,
     .secret = false},
    {.text = "x25519-secret", .value_name = "X25519Secret", .kind = crypto::KeyKind::X25519, .secret = true},
    {.text = "x25519-public", .value_name = "X25519Public", .kind = crypto::KeyKind::X25519, .secret = false},
    {.text = "xwing-secret", .value_name = "XWingSecret", .kind = crypto::KeyKind::XWing, .secret = true},
    {.text = "xwing-public", .value_name = "XWingPublic", .kind = crypto::KeyKind::XWing, .secret = false},
    {.text = "ed25519-mldsa87-slhdsa-secret",
     .value_name = "MaxSigningSecret",
     .kind = crypto::KeyKind::Ed25519MlDsa87SlhDsa,
     .secret = true},
    {.text = "ed25519-mldsa87-slhdsa-public",
     .value_name = "MaxSigningPublic",
     .kind = crypto::KeyKind::Ed25519MlDsa87SlhDsa,
     .secret = false},
    {.text = "mlkem1024-p384-secret",
     .value_name = "MaxKemSecret",
     .kind = crypto::KeyKind::MlKem1024P384,
     .secret = true},
    {.text = "mlkem1024-p384-public",
     .value_name = "MaxKemPublic",
     .kind = crypto::KeyKind::MlKem1024P384,
     .secret = false},
}};

// Copied from the table at compile time, so that the names used in JSON cannot drift from the
// rows.
constexpr std::array<std::string_view, 12> type_texts = [] {
  std::array<std::string_view, 12> texts{};
  for (std::size_t i = 0; i < texts.size(); ++i) texts[i] = type_rows[i].text;
  return texts;
}();

const TypeRow& row(KeyFileType type) noexcept { return type_rows[static_cast<std::size_t>(type)]; }

}  // namespace

json::EnumDescriptor<KeyFileType> describe(json::Tag<KeyFileType>) { return {type_texts}; }

namespace {

// The file as read; the key text is wiped with it.
struct KeyFileRecord {
  std::uint32_t tuq_key = 0;
  KeyFileType type = KeyFileType::Ed25519Secret;
  std::string owner;
  std::string key_id;
  std::string key;

  // With copying and the destructor declared, the class gets no implicit move: moving a record
  // copies its key, and each copy wipes its own text when destroyed.
  KeyFileRecord() = default;
  KeyFileRecord(const KeyFileRecord&) = default;
  KeyFileRecord& operator=(const KeyFileRecord&) = default;
  // The body runs before the members are destroyed, so the string's memory is still owned while it
  // is overwritten.
  ~KeyFileRecord() { crypto::wipe(crypto::MutableByteView(reinterpret_cast<std::uint8_t*>(key.data()), key.size())); }
};

constexpr auto key_file_record = json::record<KeyFileRecord>(
    "struct KeyFile", json::UnknownKeys::refuse, json::field<&KeyFileRecord::tuq_key>("tuq_key"),
    json::field<&KeyFileRecord::type>("type"), json::field<&KeyFileRecord::owner>("owner"),
    json::field<&KeyFileRecord::key_id>("key_id"), json::field<&KeyFileRecord::key>("key"));
json::RecordDescriptor<KeyFileRecord> describe(json::Tag<KeyFileRecord>) { return key_file_record; }

// The file's raw bytes, wiped before release.
struct WipedText {
  crypto::Bytes bytes;
  ~WipedText() { crypto::wipe(bytes); }
};

// Gives the list for an error message, for example "[X25519Public, XWingPublic]" for those two
// types.
std::string accepted_names(const AcceptedKeyFileTypes& accepted) {
  std::string out = "[";
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (i > 0) out += ", ";
    out += key_file_type_value_name(accepted[i]);
  }
  return out + "]";
}

// The key's type picks the id function at compile time: a SigningPublicKey gets the signing id,
// and any other type is taken to be a KEM public key.
template <typename Public>
CoreResult<void> check_public_id(const KeyFileContents& contents, const Public& key) {
  if constexpr (std::is_same_v<Public, crypto::SigningPublicKey>) {
    return check_key_file_id(contents.key_id, crypto::compute_signing_key_id(key));
  } else {
    return check_key_file_id(contents.key_id, crypto::compute_kem_key_id(key));
  }
}

}  // namespace

std::string_view key_file_type_value_name(KeyFileType type) noexcept { return row(type).value_name; }
crypto::KeyKind key_file_type_kind(KeyFileType type) noexcept { return row(type).kind; }
bool key_file_type_is_secret(KeyFileType type) noexcept { return row(type).secret; }

// The reverse of row(): X25519 with secret false matches the sixth row, at index 5, and so gives
// the type whose value is 5.
KeyFileType key_file_type_for(crypto::KeyKind kind, bool secret) noexcept {
  for (std::size_t i = 0; i < type_rows.size(); ++i) {
    if (type_rows[i].kind == kind && type_rows[i].secret == secret) return static_cast<KeyFileType>(i);
  }
  return KeyFileType::Ed25519Secret;
}

// The version and type are settled before the key text is decoded, so a file of the wrong sort is
// refused with a message about that. The key id is passed on unchecked, because it can be compared
// only once the key bytes have been parsed; a caller using this directly has to call
// check_key_file_id itself.
CoreResult<KeyFileContents> parse_key_file(crypto::ByteView text, const AcceptedKeyFileTypes& accepted) {
  auto record = json::decode<KeyFileRecord>(text);
  if (!record) return std::unexpected(CoreError::key_file(record.error().text()));
  if (record->tuq_key != 1) {
    return std::unexpected(CoreError::key_file("unsupported key file version " + std::to_string(record->tuq_key)));
  }
  if (std::find(accepted.begin(), accepted.end(), record->type) == accepted.end()) {
    return std::unexpected(CoreError::key_file("expected one of " + accepted_names(accepted) + ", found " +
                                               std::string(key_file_type_value_name(record->type))));
  }
  auto owner = format::parse_identifier(record->owner);
  if (!owner) return std::unexpected(CoreError::key_file("invalid owner"));
  auto key = json::hex_decode_secret(record->key);
  if (!key) return std::unexpected(CoreError::key_file("invalid key encoding"));
  return KeyFileContents{
      .owner = std::move(*owner), .key = std::move(*key), .key_id = record->key_id, .type = record->type};
}

CoreResult<KeyFileContents> read_key_file(const std::filesystem::path& path, const AcceptedKeyFileTypes& accepted) {
  auto file = format::open_for_reading(path);
  if (!file) return std::unexpected(CoreError(file.error()));
  struct stat status{};
  // Asks the open descriptor rather than the path, so the size belongs to the very file that is
  // read below.
  if (::fstat(file->fd(), &status) != 0) return std::unexpected(CoreError(detail::last_error()));
  // An early refusal only. The reported size is not relied on later, as something other than a
  // regular file may report 0 and still deliver bytes.
  if (static_cast<std::uintmax_t>(status.st_size) > max_key_file_size)
    return std::unexpected(CoreError::key_file("file too large"));

  WipedText text;
  // One byte more than the limit shows a file that grew after its size was asked.
  text.bytes.resize(max_key_file_size + 1);
  std::size_t filled = 0;
  // A single read may return less than was asked for, so reading goes on behind the bytes already
  // held until end of file or a full buffer. A call interrupted by a signal is repeated and leaves
  // the count as it was.
  while (filled < text.bytes.size()) {
    ssize_t got = ::read(file->fd(), text.bytes.data() + filled, text.bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(CoreError(detail::last_error()));
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  // A file of exactly max_key_file_size bytes passes; only a filled extra byte counts as too
  // large.
  if (filled > max_key_file_size) return std::unexpected(CoreError::key_file("file too large"));
  return parse_key_file(crypto::ByteView(text.bytes).first(filled), accepted);
}

CoreResult<void> check_key_file_id(std::string_view key_id, const crypto::KeyId& computed) {
  // Compares text, so the file must spell the id exactly as hex() does.
  if (key_id != computed.hex()) return std::unexpected(CoreError::key_file("key_id does not match key"));
  return {};
}

CoreResult<SigningSecretFile> load_signing_secret_file(const std::filesystem::path& path) {
  auto contents = read_key_file(path, signing_secret_file_types);
  if (!contents) return std::unexpected(contents.error());
  auto key = crypto::parse_signing_secret_key(key_file_type_kind(contents->type), contents->key.view());
  if (!key) return std::unexpected(CoreError::key_file("invalid key"));
  // The id is computed over the public half derived from the secret key, so both files of a pair
  // carry the same id.
  if (auto id = check_key_file_id(contents->key_id, crypto::compute_signing_key_id(key->public_key())); !id) {
    return std::unexpected(id.error());
  }
  return SigningSecretFile{.owner = std::move(contents->owner), .key = std::move(*key)};
}

CoreResult<SigningPublicFile> load_signing_public_file(const std::filesystem::path& path) {
  auto contents = read_key_file(path, signing_public_file_types);
  if (!contents) return std::unexpected(contents.error());
  // The kind comes from the type the file states, which read_key_file has already held against the
  // accepted list.
  auto key = crypto::parse_signing_public_key(key_file_type_kind(contents->type), contents->key.view());
  if (!key) return std::unexpected(CoreError(key.error()));
  if (auto id = check_public_id(*contents, *key); !id) return std::unexpected(id.error());
  return SigningPublicFile{.owner = std::move(contents->owner), .key = std::move(*key)};
}

CoreResult<KemPublicFile> load_kem_public_file(const std::filesystem::path& path) {
  auto contents = read_key_file(path, kem_public_file_types);
  if (!contents) return std::unexpected(contents.error());
  auto key = crypto::parse_kem_public_key(key_file_type_kind(contents->type), contents->key.view());
  if (!key) return std::unexpected(CoreError(key.error()));
  if (auto id = check_public_id(*contents, *key); !id) return std::unexpected(id.error());
  return KemPublicFile{.owner = std::move(contents->owner), .key = std::move(*key)};
}

CoreResult<crypto::SecretBytes> key_file_text(KeyFileType type, const format::Identifier& owner,
                                              const crypto::KeyId& key_id, crypto::ByteView key) {
  KeyFileRecord record;
  record.tuq_key = 1;
  record.type = type;
  record.owner = owner.text();
  record.key_id = key_id.hex();
  record.key = crypto::to_hex(key);
  auto encoded = json::encode(record, json::Style::pretty);
  if (!encoded) return std::unexpected(CoreError::key_file(encoded.error().message()));
  std::string& text = *encoded;
  // Declared after the encoded string and so destroyed before it, while the text still exists. It
  // also runs if allocating the output throws.
  struct WipeText {
    std::string& text;
    ~WipeText() { crypto::wipe(crypto::MutableByteView(reinterpret_cast<std::uint8_t*>(text.data()), text.size())); }
  } wipe_text{text};
  // One byte more than the text, for the closing newline: 300 characters give 301 bytes, with the
  // newline at index 300.
  crypto::SecretBytes out(text.size() + 1);
  std::copy(text.begin(), text.end(), out.data());
  out[text.size()] = '\n';
  return out;
}

CoreResult<void> write_key_file(const std::filesystem::path& path, KeyFileType type, const format::Identifier& owner,
                                const crypto::KeyId& key_id, crypto::ByteView key) {
  auto text = key_file_text(type, owner, key_id, key);
  if (!text) return std::unexpected(text.error());
  return write_new_file(path, text->view(),
                        key_file_type_is_secret(type) ? NewFileAccess::owner_only : NewFileAccess::everyone_reads);
}

CoreResult<void> export_kem_key_files(const std::filesystem::path& base, const format::Identifier& owner,
                                      const crypto::KemSecretKey& key) {
  std::filesystem::path secret_path = base;
  // Appends to the name itself, where replacing the extension would cut a base that contains a
  // dot: "acme.prod" becomes "acme.prod.kem.key".
  secret_path += ".kem.key";
  std::filesystem::path public_path = base;
  public_path += ".kem.pub";
  // One id goes into both files, computed from the public key as the loaders do when they check
  // it.
  crypto::KeyId key_id = crypto::compute_kem_key_id(key.public_key());
  {
    // The secret file stores the 32-byte seed. The block ends the seed's lifetime before the
    // public file is written, and a failure inside it returns before that file is attempted.
    crypto::SecretArray<32> seed = crypto::export_kem_secret_seed(key);
    auto written = write_key_file(secret_path, key_file_type_for(key.kind(), true), owner, key_id, seed.view());
    if (!written) return written;
  }
  auto written = write_key_file(public_path, key_file_type_for(key.kind(), false), owner, key_id,
                                crypto::encode_kem_public_key(key.public_key()));
  // The pair is written as a whole: a secret key without its public half
  // would only pile up beside the next try.
  if (!written) ::unlink(secret_path.c_str());
  // Still holds the result of writing the public file; the outcome of the unlink does not replace
  // it.
  return written;
}

}  // namespace tuq::core
