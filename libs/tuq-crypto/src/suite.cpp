/*
 * Answers questions about suites and key kinds from two constant tables, one holding names and key
 * sizes, the other tying a suite to its id, name and two key kinds. The accessors find a row by
 * enum position, while the two reverse lookups scan all_suites and take the first match. The label
 * builder puts a suite's name in front of a word.
 */
#include "tuq/crypto/suite.hpp"

#include <array>

namespace tuq::crypto {
namespace {

struct KindRow {
  std::string_view name;
  std::size_t public_size;
  std::size_t secret_size;
};

// The numeric value of a KeyKind is the index here, so the rows must stand in enumerator order;
// swapping two would give out wrong names and sizes.
constexpr std::array<KindRow, 6> kind_rows = {{
    {.name = "ed25519", .public_size = 32, .secret_size = 32},
    {.name = "x25519", .public_size = 32, .secret_size = 32},
    {.name = "xwing", .public_size = 1216, .secret_size = 32},
    {.name = "ed25519-mldsa65", .public_size = 1984, .secret_size = 64},
    {.name = "mlkem1024-p384", .public_size = 1665, .secret_size = 32},
    {.name = "ed25519-mldsa87-slhdsa", .public_size = 2688, .secret_size = 160},
}};

struct SuiteRow {
  std::uint16_t id;
  std::string_view name;
  KeyKind signing;
  KeyKind kem;
};

// Rows are found through suite_index, not by id: the ids 1, 3 and 4 have a gap and are no
// positions in this table.
constexpr std::array<SuiteRow, 3> suite_rows = {{
    {.id = 0x0001, .name = "TUQ-1", .signing = KeyKind::Ed25519, .kem = KeyKind::X25519},
    {.id = 0x0003, .name = "TUQ-1H", .signing = KeyKind::Ed25519MlDsa65, .kem = KeyKind::XWing},
    {.id = 0x0004, .name = "TUQ-2", .signing = KeyKind::Ed25519MlDsa87SlhDsa, .kem = KeyKind::MlKem1024P384},
}};

const KindRow& row(KeyKind kind) noexcept { return kind_rows[static_cast<std::size_t>(kind)]; }
const SuiteRow& row(Suite suite) noexcept { return suite_rows[suite_index(suite)]; }

}  // namespace

std::string_view key_kind_name(KeyKind kind) noexcept { return row(kind).name; }

std::size_t public_key_size(KeyKind kind) noexcept { return row(kind).public_size; }
std::size_t secret_key_size(KeyKind kind) noexcept { return row(kind).secret_size; }

std::uint16_t suite_id(Suite suite) noexcept { return row(suite).id; }
std::string_view suite_name(Suite suite) noexcept { return row(suite).name; }
KeyKind suite_signing_kind(Suite suite) noexcept { return row(suite).signing; }
KeyKind suite_kem_kind(Suite suite) noexcept { return row(suite).kem; }

// An id without a row, such as 0x0002, comes back inside the error.
CryptoResult<Suite> suite_from_id(std::uint16_t id) noexcept {
  for (Suite suite : all_suites) {
    if (row(suite).id == id) return suite;
  }
  return std::unexpected(CryptoError::unsupported_suite(id));
}

// A kind that is no suite's kem, such as Ed25519, gives nullopt.
std::optional<Suite> suite_of_kem_kind(KeyKind kind) noexcept {
  for (Suite suite : all_suites) {
    if (row(suite).kem == kind) return suite;
  }
  return std::nullopt;
}

Bytes build_suite_label(Suite suite, std::string_view word) {
  std::string_view name = suite_name(suite);
  Bytes label;
  // The 2 covers the space and the closing zero byte: "TUQ-1" with a four-letter word takes 5 + 4
  // + 2 = 11 bytes.
  label.reserve(name.size() + word.size() + 2);
  label.insert(label.end(), name.begin(), name.end());
  label.push_back(' ');
  label.insert(label.end(), word.begin(), word.end());
  label.push_back(0);
  return label;
}

}  // namespace tuq::crypto
