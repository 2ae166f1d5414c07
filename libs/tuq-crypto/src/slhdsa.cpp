#include "tuq/crypto/slhdsa.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tuq/threads/pool.hpp"
#include "sha2_lanes.hpp"

namespace tuq::crypto::slhdsa {
namespace {

// SLH-DSA-SHA2-256s.
constexpr std::size_t full_height = 64;  // h
constexpr std::size_t layers = 8;        // d
constexpr std::size_t tree_height = 8;   // h' = h / d
constexpr std::size_t fors_height = 14;  // a
constexpr std::size_t fors_trees = 22;   // k
constexpr std::size_t wots_w = 16;       // lg_w = 4
constexpr std::size_t wots_len1 = 64;    // 8n / lg_w
constexpr std::size_t wots_len2 = 3;
constexpr std::size_t wots_len = wots_len1 + wots_len2;
constexpr std::size_t digest_size = 47;                                        // m
constexpr std::size_t fors_message_size = (fors_height * fors_trees + 7) / 8;  // 39
constexpr std::size_t tree_index_size = (full_height - tree_height + 7) / 8;   // 7
constexpr std::size_t leaf_index_size = (tree_height + 7) / 8;                 // 1
static_assert(fors_message_size + tree_index_size + leaf_index_size == digest_size);

constexpr std::size_t wots_signature_size = wots_len * n;
constexpr std::size_t xmss_signature_size = (wots_len + tree_height) * n;
constexpr std::size_t fors_signature_size = fors_trees * (fors_height + 1) * n;
constexpr std::size_t hypertree_signature_size = layers * xmss_signature_size;
static_assert(n + fors_signature_size + hypertree_signature_size == signature_size);

// F runs on independent inputs almost everywhere (the chains of a WOTS+ key,
// the leaves of a FORS tree): `lanes` of them at a time; H, on the nodes of
// a FORS tree's level, `node_lanes` at a time.
constexpr std::size_t lanes = internal::sha256_lanes;
constexpr std::size_t node_lanes = internal::sha512_lanes;

using Node = std::array<std::uint8_t, n>;

enum class AddressType : std::uint8_t {
  WotsHash = 0,
  WotsPublicKey = 1,
  Tree = 2,
  ForsTree = 3,
  ForsRoots = 4,
  WotsPrf = 5,
  ForsPrf = 6,
};

// ADRS in the 22-byte compressed form that the SHA-2 instantiation hashes:
// layer (1), tree (8), type (1), key pair (4), chain or tree height (4), hash or
// tree index (4), integers big-endian.
class Address {
 public:
  void set_layer(std::size_t layer) noexcept { bytes_[0] = static_cast<std::uint8_t>(layer); }
  void set_tree(std::uint64_t tree) noexcept {
    for (std::size_t i = 0; i < 8; ++i) bytes_[1 + i] = static_cast<std::uint8_t>(tree >> (56 - 8 * i));
  }
  void set_type_and_clear(AddressType type) noexcept {
    bytes_[9] = static_cast<std::uint8_t>(type);
    std::fill(bytes_.begin() + 10, bytes_.end(), std::uint8_t{0});
  }
  void set_key_pair(std::uint32_t key_pair) noexcept { put(10, key_pair); }
  [[nodiscard]] std::uint32_t key_pair() const noexcept { return get(10); }
  void set_chain(std::uint32_t chain) noexcept { put(14, chain); }
  void set_tree_height(std::uint32_t height) noexcept { put(14, height); }
  void set_hash(std::uint32_t hash) noexcept { put(18, hash); }
  void set_tree_index(std::uint32_t index) noexcept { put(18, index); }
  [[nodiscard]] std::uint32_t tree_index() const noexcept { return get(18); }

  [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.data(); }
  static constexpr std::size_t size = 22;

 private:
  void put(std::size_t offset, std::uint32_t value) noexcept {
    for (std::size_t i = 0; i < 4; ++i) bytes_[offset + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  }
  [[nodiscard]] std::uint32_t get(std::size_t offset) const noexcept {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | bytes_[offset + i];
    return value;
  }

  std::array<std::uint8_t, size> bytes_{};
};

// F, H and their byte stores run some hundred thousand times a signature.
// Under AddressSanitizer and the fuzzers' coverage their checks cost more than
// the compressions, and every test that signs with an organisation key paid
// for it (a seal took 9 s instead of 1.5 s). Their reads and writes are all of
// n bytes at offsets fixed at compile time, which the known-answer vectors
// check byte for byte, so they alone are left out of the address checks and
// the coverage counters.
#if defined(__clang__)
#define TUQ_SLHDSA_HOT [[clang::no_sanitize("address", "coverage")]]
#else
#define TUQ_SLHDSA_HOT
#endif

TUQ_SLHDSA_HOT void store_be32(std::uint32_t value, std::uint8_t* out) noexcept {
  for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

TUQ_SLHDSA_HOT void store_be64(std::uint64_t value, std::uint8_t* out) noexcept {
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
}

// M' = toByte(0, 1) || toByte(|ctx|, 1) || ctx || M, fed to a hash in pieces.
struct FormattedMessage {
  ByteView context;
  ByteView message;

  template <typename Update>
  void feed(Update&& update) const {
    const std::uint8_t prefix[2] = {0, static_cast<std::uint8_t>(context.size())};
    update(ByteView(prefix));
    update(context);
    update(message);
  }
};

}  // namespace

namespace detail {

struct SeededHashes {
  SHA256_CTX sha256{};  // after PK.seed || toByte(0, 64 - n)
  SHA512_CTX sha512{};  // after PK.seed || toByte(0, 128 - n)
};

// The 2^h' leaves, then each height's nodes up to the root, left to right.
// Public values all: a signature's authentication paths show them.
struct TopTree {
  static constexpr std::size_t leaves = std::size_t{1} << tree_height;

  std::uint8_t* node(std::size_t height, std::size_t index) noexcept {
    return nodes[2 * leaves - (2 * leaves >> height) + index].data();
  }
  [[nodiscard]] const std::uint8_t* node(std::size_t height, std::size_t index) const noexcept {
    return nodes[2 * leaves - (2 * leaves >> height) + index].data();
  }

  std::array<Node, 2 * leaves - 1> nodes{};
};

}  // namespace detail

namespace {

std::shared_ptr<const detail::SeededHashes> seed_hashes(ByteView pk_seed) {
  auto hashes = std::make_shared<detail::SeededHashes>();
  std::array<std::uint8_t, SHA512_CBLOCK> block{};
  std::copy(pk_seed.begin(), pk_seed.end(), block.begin());
  SHA256_Init(&hashes->sha256);
  SHA256_Update(&hashes->sha256, block.data(), SHA256_CBLOCK);
  SHA512_Init(&hashes->sha512);
  SHA512_Update(&hashes->sha512, block.data(), SHA512_CBLOCK);
  return hashes;
}

// The tweakable hashes of the SHA-2 instantiation for n = 32. F and PRF take one
// SHA-256 compression and H one SHA-512 compression from the seeded states, so
// each runs as a single block call on a padded block built here.
class Hashes {
 public:
  explicit Hashes(const detail::SeededHashes& seeded) noexcept : seeded_(seeded) {}

  // F(PK.seed, ADRS, M1), and PRF(PK.seed, SK.seed, ADRS) with SK.seed as M1.
  TUQ_SLHDSA_HOT void f(const Address& address, const std::uint8_t* input, std::uint8_t* out) const noexcept {
    constexpr std::size_t length = Address::size + n;
    std::array<std::uint8_t, SHA256_CBLOCK> block{};
    std::memcpy(block.data(), address.data(), Address::size);
    std::memcpy(block.data() + Address::size, input, n);
    block[length] = 0x80;
    store_be64((SHA256_CBLOCK + length) * 8, block.data() + SHA256_CBLOCK - 8);
    SHA256_CTX context = seeded_.sha256;
    SHA256_Transform(&context, block.data());
    for (std::size_t i = 0; i < 8; ++i) store_be32(context.h[i], out + 4 * i);
  }

  // F on `lanes` inputs at once, each as f would. An input may be its own
  // output or another lane's, as where a short group repeats its last input:
  // every input is copied into its block before any output is written, on
  // whichever path the processor compresses them. Checked by the sanitizers,
  // as the lanes' compressions are (see sha2_lanes.cpp): its array accesses
  // are calls a function left out of the checks could not take in.
  void f_lanes(const std::array<Address, lanes>& addresses, const std::array<const std::uint8_t*, lanes>& inputs,
               const std::array<std::uint8_t*, lanes>& outputs) const noexcept {
    constexpr std::size_t length = Address::size + n;
    std::array<internal::Sha256Block, lanes> blocks{};
    std::array<internal::Sha256State, lanes> states{};
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      internal::Sha256Block& block = blocks[lane];
      std::memcpy(block.data(), addresses[lane].data(), Address::size);
      std::memcpy(block.data() + Address::size, inputs[lane], n);
      block[length] = 0x80;
      store_be64((SHA256_CBLOCK + length) * 8, block.data() + SHA256_CBLOCK - 8);
      std::copy(std::begin(seeded_.sha256.h), std::end(seeded_.sha256.h), states[lane].begin());
    }
    internal::compress_sha256_lanes(states, blocks);
    for (std::size_t lane = 0; lane < lanes; ++lane)
      for (std::size_t i = 0; i < 8; ++i) store_be32(states[lane][i], outputs[lane] + 4 * i);
  }

  // H(PK.seed, ADRS, left || right).
  TUQ_SLHDSA_HOT void h(const Address& address, const std::uint8_t* left, const std::uint8_t* right,
                        std::uint8_t* out) const noexcept {
    constexpr std::size_t length = Address::size + 2 * n;
    std::array<std::uint8_t, SHA512_CBLOCK> block{};
    std::memcpy(block.data(), address.data(), Address::size);
    std::memcpy(block.data() + Address::size, left, n);
    std::memcpy(block.data() + Address::size + n, right, n);
    block[length] = 0x80;
    store_be64((SHA512_CBLOCK + length) * 8, block.data() + SHA512_CBLOCK - 8);
    SHA512_CTX context = seeded_.sha512;
    SHA512_Transform(&context, block.data());
    for (std::size_t i = 0; i < n / 8; ++i) store_be64(context.h[i], out + 8 * i);
  }

  // H on `node_lanes` pairs at once, each as h would; an output may be an
  // input of any lane, and is written only after every pair is read, as in
  // f_lanes. Checked, as f_lanes is.
  void h_lanes(const std::array<Address, node_lanes>& addresses,
               const std::array<const std::uint8_t*, node_lanes>& lefts,
               const std::array<const std::uint8_t*, node_lanes>& rights,
               const std::array<std::uint8_t*, node_lanes>& outputs) const noexcept {
    constexpr std::size_t length = Address::size + 2 * n;
    std::array<internal::Sha512Block, node_lanes> blocks{};
    std::array<internal::Sha512State, node_lanes> states{};
    for (std::size_t lane = 0; lane < node_lanes; ++lane) {
      internal::Sha512Block& block = blocks[lane];
      std::memcpy(block.data(), addresses[lane].data(), Address::size);
      std::memcpy(block.data() + Address::size, lefts[lane], n);
      std::memcpy(block.data() + Address::size + n, rights[lane], n);
      block[length] = 0x80;
      store_be64((SHA512_CBLOCK + length) * 8, block.data() + SHA512_CBLOCK - 8);
      std::copy(std::begin(seeded_.sha512.h), std::end(seeded_.sha512.h), states[lane].begin());
    }
    internal::compress_sha512_lanes(states, blocks);
    for (std::size_t lane = 0; lane < node_lanes; ++lane)
      for (std::size_t i = 0; i < n / 8; ++i) store_be64(states[lane][i], outputs[lane] + 8 * i);
  }

  // T_l(PK.seed, ADRS, M_l).
  void t(const Address& address, ByteView input, std::uint8_t* out) const noexcept {
    SHA512_CTX context = seeded_.sha512;
    std::array<std::uint8_t, SHA512_DIGEST_LENGTH> digest{};
    SHA512_Update(&context, address.data(), Address::size);
    SHA512_Update(&context, input.data(), input.size());
    SHA512_Final(digest.data(), &context);
    std::memcpy(out, digest.data(), n);
  }

 private:
  const detail::SeededHashes& seeded_;
};

// The signing context: the key's hashes and SK.seed.
struct Signer {
  const Hashes& hashes;
  const std::uint8_t* sk_seed;
};

// ---- WOTS+ ----

// The base-16 digits of a message followed by those of its checksum.
std::array<std::uint8_t, wots_len> wots_digits(const std::uint8_t* message) noexcept {
  std::array<std::uint8_t, wots_len> digits{};
  std::uint32_t checksum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    digits[2 * i] = static_cast<std::uint8_t>(message[i] >> 4);
    digits[2 * i + 1] = static_cast<std::uint8_t>(message[i] & 15);
  }
  for (std::size_t i = 0; i < wots_len1; ++i) checksum += static_cast<std::uint32_t>(wots_w - 1 - digits[i]);
  checksum <<= 4;  // (8 - len2 * lg_w mod 8) mod 8
  for (std::size_t i = 0; i < wots_len2; ++i) {
    digits[wots_len1 + i] = static_cast<std::uint8_t>((checksum >> (12 - 4 * i)) & 15);
  }
  return digits;
}

void chain(const Hashes& hashes, std::uint8_t* value, std::size_t start, std::size_t steps, Address& address) noexcept {
  for (std::size_t j = start; j < start + steps; ++j) {
    address.set_hash(static_cast<std::uint32_t>(j));
    hashes.f(address, value, value);
  }
}

// The PRF's address of a WOTS+ key's chain `chain_index`.
Address wots_secret_address(const Address& address, std::uint32_t chain_index) noexcept {
  Address secret_address = address;
  secret_address.set_type_and_clear(AddressType::WotsPrf);
  secret_address.set_key_pair(address.key_pair());
  secret_address.set_chain(chain_index);
  return secret_address;
}

void wots_secret(const Signer& signer, const Address& address, std::uint32_t chain_index, std::uint8_t* out) noexcept {
  signer.hashes.f(wots_secret_address(address, chain_index), signer.sk_seed, out);
}

void wots_compress(const Hashes& hashes, const Address& address, ByteView chain_ends, std::uint8_t* out) noexcept {
  Address public_address = address;
  public_address.set_type_and_clear(AddressType::WotsPublicKey);
  public_address.set_key_pair(address.key_pair());
  hashes.t(public_address, chain_ends, out);
}

// The chains run `lanes` at a time; the last group, short of chains, runs its
// last chain again in the lanes left over.
void wots_public_key(const Signer& signer, const Address& address, std::uint8_t* out) {
  std::array<std::uint8_t, wots_len * n> ends{};
  for (std::uint32_t first = 0; first < wots_len; first += lanes) {
    std::array<Address, lanes> at{};
    std::array<const std::uint8_t*, lanes> from{};
    std::array<std::uint8_t*, lanes> end{};
    std::array<std::uint32_t, lanes> chains{};
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      chains[lane] = std::min<std::uint32_t>(first + static_cast<std::uint32_t>(lane), wots_len - 1);
      at[lane] = wots_secret_address(address, chains[lane]);
      from[lane] = signer.sk_seed;
      end[lane] = ends.data() + chains[lane] * n;
    }
    signer.hashes.f_lanes(at, from, end);
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      at[lane] = address;
      at[lane].set_chain(chains[lane]);
      from[lane] = end[lane];
    }
    for (std::uint32_t step = 0; step < wots_w - 1; ++step) {
      for (Address& lane_address : at) lane_address.set_hash(step);
      signer.hashes.f_lanes(at, from, end);
    }
  }
  wots_compress(signer.hashes, address, ends, out);
}

void wots_sign(const Signer& signer, const std::uint8_t* message, Address& address, std::uint8_t* out) noexcept {
  const auto digits = wots_digits(message);
  for (std::uint32_t i = 0; i < wots_len; ++i) {
    std::uint8_t* value = out + i * n;
    wots_secret(signer, address, i, value);
    address.set_chain(i);
    chain(signer.hashes, value, 0, digits[i], address);
  }
}

void wots_public_key_from_signature(const Hashes& hashes, const std::uint8_t* signature, const std::uint8_t* message,
                                    Address& address, std::uint8_t* out) {
  const auto digits = wots_digits(message);
  std::array<std::uint8_t, wots_len * n> ends{};
  std::memcpy(ends.data(), signature, ends.size());
  for (std::uint32_t i = 0; i < wots_len; ++i) {
    address.set_chain(i);
    chain(hashes, ends.data() + i * n, digits[i], wots_w - 1 - digits[i], address);
  }
  wots_compress(hashes, address, ends, out);
}

// ---- XMSS and the hypertree ----

void xmss_node(const Signer& signer, std::uint32_t index, std::size_t height, Address& address, std::uint8_t* out) {
  if (height == 0) {
    address.set_type_and_clear(AddressType::WotsHash);
    address.set_key_pair(index);
    wots_public_key(signer, address, out);
    return;
  }
  Node left{};
  Node right{};
  xmss_node(signer, 2 * index, height - 1, address, left.data());
  xmss_node(signer, 2 * index + 1, height - 1, address, right.data());
  address.set_type_and_clear(AddressType::Tree);
  address.set_tree_height(static_cast<std::uint32_t>(height));
  address.set_tree_index(index);
  signer.hashes.h(address, left.data(), right.data(), out);
}

// Climbs from a leaf to the root along an authentication path; FORS and XMSS
// trees share this walk.
void climb(const Hashes& hashes, std::uint8_t* node, std::uint32_t leaf_index, std::size_t height,
           const std::uint8_t* path, Address& address) noexcept {
  for (std::size_t j = 0; j < height; ++j) {
    address.set_tree_height(static_cast<std::uint32_t>(j + 1));
    const std::uint8_t* sibling = path + j * n;
    if (((leaf_index >> j) & 1U) == 0) {
      address.set_tree_index(address.tree_index() / 2);
      hashes.h(address, node, sibling, node);
    } else {
      address.set_tree_index((address.tree_index() - 1) / 2);
      hashes.h(address, sibling, node, node);
    }
  }
}

void xmss_root_from_signature(const Hashes& hashes, std::uint32_t leaf, const std::uint8_t* signature,
                              const std::uint8_t* message, Address& address, std::uint8_t* out) {
  address.set_type_and_clear(AddressType::WotsHash);
  address.set_key_pair(leaf);
  wots_public_key_from_signature(hashes, signature, message, address, out);
  address.set_type_and_clear(AddressType::Tree);
  address.set_tree_index(leaf);
  climb(hashes, out, leaf, tree_height, signature + wots_signature_size, address);
}

// The tree and leaf each hypertree layer signs under.
struct LayerPosition {
  std::uint64_t tree = 0;
  std::uint32_t leaf = 0;
};

std::array<LayerPosition, layers> layer_positions(std::uint64_t tree, std::uint32_t leaf) noexcept {
  std::array<LayerPosition, layers> positions{};
  for (LayerPosition& position : positions) {
    position = {.tree = tree, .leaf = leaf};
    leaf = static_cast<std::uint32_t>(tree & ((1U << tree_height) - 1));
    tree >>= tree_height;
  }
  return positions;
}

// Node j of a layer's authentication path: the root of the sibling subtree
// of height j. It depends on the layer's position only, not on what is signed.
void xmss_path_node(const Signer& signer, const LayerPosition& position, std::size_t layer, std::size_t j,
                    std::uint8_t* signature) {
  Address address;
  address.set_layer(layer);
  address.set_tree(position.tree);
  const std::uint32_t sibling = (position.leaf >> j) ^ 1U;
  xmss_node(signer, sibling, j, address, signature + layer * xmss_signature_size + wots_signature_size + j * n);
}

// With every authentication path in place, each layer's WOTS+ key signs the
// root of the layer below, recomputed from that layer's signature.
void hypertree_sign_roots(const Signer& signer, const std::uint8_t* message,
                          const std::array<LayerPosition, layers>& positions, std::uint8_t* out) {
  Address address;
  Node root{};
  std::memcpy(root.data(), message, n);
  for (std::size_t layer = 0; layer < layers; ++layer) {
    address.set_layer(layer);
    address.set_tree(positions[layer].tree);
    std::uint8_t* signature = out + layer * xmss_signature_size;
    address.set_type_and_clear(AddressType::WotsHash);
    address.set_key_pair(positions[layer].leaf);
    wots_sign(signer, root.data(), address, signature);
    if (layer + 1 < layers) {
      xmss_root_from_signature(signer.hashes, positions[layer].leaf, signature, root.data(), address, root.data());
    }
  }
}

bool hypertree_verify(const Hashes& hashes, const std::uint8_t* message, const std::uint8_t* signature,
                      std::uint64_t tree, std::uint32_t leaf, ByteView pk_root) {
  Address address;
  Node node{};
  std::memcpy(node.data(), message, n);
  for (std::size_t layer = 0; layer < layers; ++layer) {
    address.set_layer(layer);
    address.set_tree(tree);
    xmss_root_from_signature(hashes, leaf, signature + layer * xmss_signature_size, node.data(), address, node.data());
    leaf = static_cast<std::uint32_t>(tree & ((1U << tree_height) - 1));
    tree >>= tree_height;
  }
  return compare_bytes_ct(node, pk_root);
}

// ---- FORS ----

std::array<std::uint32_t, fors_trees> fors_indices(const std::uint8_t* message) noexcept {
  std::array<std::uint32_t, fors_trees> indices{};
  std::uint32_t total = 0;
  std::size_t bits = 0;
  std::size_t in = 0;
  for (std::uint32_t& index : indices) {
    while (bits < fors_height) {
      total = (total << 8) | message[in++];
      bits += 8;
    }
    bits -= fors_height;
    index = (total >> bits) & ((1U << fors_height) - 1);
  }
  return indices;
}

// The PRF's address of a FORS leaf's secret.
Address fors_secret_address(const Address& address, std::uint32_t index) noexcept {
  Address secret_address = address;
  secret_address.set_type_and_clear(AddressType::ForsPrf);
  secret_address.set_key_pair(address.key_pair());
  secret_address.set_tree_index(index);
  return secret_address;
}

void fors_secret(const Signer& signer, const Address& address, std::uint32_t index, std::uint8_t* out) noexcept {
  signer.hashes.f(fors_secret_address(address, index), signer.sk_seed, out);
}

// The `lanes` leaves from `first` on, each as fors_node makes a leaf.
void fors_leaves(const Signer& signer, std::uint32_t first, const Address& address,
                 std::array<Node, lanes>& leaves) noexcept {
  std::array<Node, lanes> secrets{};
  std::array<Address, lanes> at{};
  std::array<const std::uint8_t*, lanes> from{};
  std::array<std::uint8_t*, lanes> to{};
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    at[lane] = fors_secret_address(address, first + static_cast<std::uint32_t>(lane));
    from[lane] = signer.sk_seed;
    to[lane] = secrets[lane].data();
  }
  signer.hashes.f_lanes(at, from, to);
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    at[lane] = address;
    at[lane].set_tree_height(0);
    at[lane].set_tree_index(first + static_cast<std::uint32_t>(lane));
    from[lane] = secrets[lane].data();
    to[lane] = leaves[lane].data();
  }
  signer.hashes.f_lanes(at, from, to);
  for (Node& secret : secrets) wipe(secret);
}

// The FORS subtrees of this height and below are made level by level: the
// leaves `lanes` at a time, each level's nodes `node_lanes` at a time (a level
// short of nodes repeats its last one in the lanes left over).
constexpr std::size_t fors_subtree_height = 6;

void fors_subtree(const Signer& signer, std::uint32_t index, std::size_t height, const Address& address,
                  std::uint8_t* out) {
  std::array<Node, std::size_t{1} << fors_subtree_height> level{};
  const std::size_t leaf_count = std::size_t{1} << height;
  for (std::size_t first = 0; first < leaf_count; first += lanes) {
    std::array<Node, lanes> leaves{};
    fors_leaves(signer, (index << height) + static_cast<std::uint32_t>(first), address, leaves);
    std::copy(leaves.begin(), leaves.end(), level.begin() + static_cast<std::ptrdiff_t>(first));
  }
  for (std::size_t up = 1; up <= height; ++up) {
    const std::size_t count = leaf_count >> up;
    // The nodes written, [start, start + node_lanes), lie below those still
    // to be read, from 2 * (start + node_lanes) on.
    for (std::size_t start = 0; start < count; start += node_lanes) {
      std::array<Address, node_lanes> at{};
      std::array<const std::uint8_t*, node_lanes> lefts{};
      std::array<const std::uint8_t*, node_lanes> rights{};
      std::array<std::uint8_t*, node_lanes> outputs{};
      for (std::size_t lane = 0; lane < node_lanes; ++lane) {
        const std::size_t node = std::min(start + lane, count - 1);
        at[lane] = address;
        at[lane].set_tree_height(static_cast<std::uint32_t>(up));
        at[lane].set_tree_index((index << (height - up)) + static_cast<std::uint32_t>(node));
        lefts[lane] = level[2 * node].data();
        rights[lane] = level[2 * node + 1].data();
        outputs[lane] = level[node].data();
      }
      signer.hashes.h_lanes(at, lefts, rights, outputs);
    }
  }
  std::memcpy(out, level[0].data(), n);
}

void fors_node(const Signer& signer, std::uint32_t index, std::size_t height, Address& address, std::uint8_t* out) {
  static_assert(lanes == 4);
  if (height > 2 && height <= fors_subtree_height) {
    fors_subtree(signer, index, height, address, out);
    return;
  }
  if (height == 2) {
    std::array<Node, lanes> leaves{};
    fors_leaves(signer, 4 * index, address, leaves);
    Node left{};
    Node right{};
    address.set_tree_height(1);
    address.set_tree_index(2 * index);
    signer.hashes.h(address, leaves[0].data(), leaves[1].data(), left.data());
    address.set_tree_index(2 * index + 1);
    signer.hashes.h(address, leaves[2].data(), leaves[3].data(), right.data());
    address.set_tree_height(2);
    address.set_tree_index(index);
    signer.hashes.h(address, left.data(), right.data(), out);
    return;
  }
  if (height == 0) {
    Node secret{};
    fors_secret(signer, address, index, secret.data());
    address.set_tree_height(0);
    address.set_tree_index(index);
    signer.hashes.f(address, secret.data(), out);
    wipe(secret);
    return;
  }
  Node left{};
  Node right{};
  fors_node(signer, 2 * index, height - 1, address, left.data());
  fors_node(signer, 2 * index + 1, height - 1, address, right.data());
  address.set_tree_height(static_cast<std::uint32_t>(height));
  address.set_tree_index(index);
  signer.hashes.h(address, left.data(), right.data(), out);
}

// Node j of FORS tree i's authentication path, the root of the sibling
// subtree of height j; j = fors_height stands for the revealed secret leaf.
void fors_path_node(const Signer& signer, const std::array<std::uint32_t, fors_trees>& indices, const Address& base,
                    std::uint32_t i, std::size_t j, std::uint8_t* out) {
  Address address = base;
  std::uint8_t* tree_signature = out + i * (fors_height + 1) * n;
  if (j == fors_height) {
    fors_secret(signer, address, (i << fors_height) + indices[i], tree_signature);
    return;
  }
  const std::uint32_t sibling = (indices[i] >> j) ^ 1U;
  fors_node(signer, (i << (fors_height - j)) + sibling, j, address, tree_signature + (j + 1) * n);
}

void fors_public_key_from_signature(const Hashes& hashes, const std::uint8_t* signature, const std::uint8_t* message,
                                    Address& address, std::uint8_t* out) {
  const auto indices = fors_indices(message);
  std::array<std::uint8_t, fors_trees * n> roots{};
  for (std::uint32_t i = 0; i < fors_trees; ++i) {
    const std::uint8_t* tree_signature = signature + i * (fors_height + 1) * n;
    std::uint8_t* root = roots.data() + i * n;
    const std::uint32_t leaf = (i << fors_height) + indices[i];
    address.set_tree_height(0);
    address.set_tree_index(leaf);
    hashes.f(address, tree_signature, root);
    climb(hashes, root, indices[i], fors_height, tree_signature + n, address);
  }
  Address roots_address = address;
  roots_address.set_type_and_clear(AddressType::ForsRoots);
  roots_address.set_key_pair(address.key_pair());
  hashes.t(roots_address, roots, out);
}

// ---- Message hashing ----

// PRF_msg = HMAC-SHA-512(SK.prf, opt_rand || M') truncated to n.
void message_randomizer(ByteView sk_prf, ByteView opt_rand, const FormattedMessage& message, std::uint8_t* out) {
  SecretArray<SHA512_CBLOCK> pad;
  std::array<std::uint8_t, SHA512_DIGEST_LENGTH> inner{};
  SHA512_CTX context;
  for (std::size_t i = 0; i < SHA512_CBLOCK; ++i)
    pad.data()[i] = static_cast<std::uint8_t>((i < sk_prf.size() ? sk_prf[i] : 0) ^ 0x36);
  SHA512_Init(&context);
  SHA512_Update(&context, pad.data(), pad.size());
  SHA512_Update(&context, opt_rand.data(), opt_rand.size());
  message.feed([&](ByteView part) { SHA512_Update(&context, part.data(), part.size()); });
  SHA512_Final(inner.data(), &context);
  for (std::size_t i = 0; i < SHA512_CBLOCK; ++i) pad.data()[i] ^= std::uint8_t{0x36 ^ 0x5c};
  SHA512_Init(&context);
  SHA512_Update(&context, pad.data(), pad.size());
  SHA512_Update(&context, inner.data(), inner.size());
  SHA512_Final(inner.data(), &context);
  std::memcpy(out, inner.data(), n);
  wipe(inner);
  wipe({reinterpret_cast<std::uint8_t*>(&context), sizeof context});
}

struct MessageDigest {
  std::array<std::uint8_t, fors_message_size> fors_message{};
  std::uint64_t tree = 0;
  std::uint32_t leaf = 0;
};

// H_msg = MGF1-SHA-512(R || PK.seed || SHA-512(R || PK.seed || PK.root || M'), m),
// split into the FORS message and the hypertree leaf it is signed under.
MessageDigest digest_message(ByteView randomizer, ByteView public_key, const FormattedMessage& message) {
  std::array<std::uint8_t, SHA512_DIGEST_LENGTH> inner{};
  SHA512_CTX context;
  SHA512_Init(&context);
  SHA512_Update(&context, randomizer.data(), randomizer.size());
  SHA512_Update(&context, public_key.data(), public_key.size());
  message.feed([&](ByteView part) { SHA512_Update(&context, part.data(), part.size()); });
  SHA512_Final(inner.data(), &context);

  const std::uint8_t counter[4] = {0, 0, 0, 0};
  std::array<std::uint8_t, SHA512_DIGEST_LENGTH> digest{};
  SHA512_Init(&context);
  SHA512_Update(&context, randomizer.data(), randomizer.size());
  SHA512_Update(&context, public_key.data(), n);
  SHA512_Update(&context, inner.data(), inner.size());
  SHA512_Update(&context, counter, sizeof counter);
  SHA512_Final(digest.data(), &context);

  MessageDigest result;
  std::memcpy(result.fors_message.data(), digest.data(), fors_message_size);
  for (std::size_t i = 0; i < tree_index_size; ++i) {
    result.tree = (result.tree << 8) | digest[fors_message_size + i];
  }
  result.tree &= (std::uint64_t{1} << (full_height - tree_height)) - 1;
  result.leaf = digest[fors_message_size + tree_index_size] & ((1U << tree_height) - 1);
  return result;
}

Address fors_address(const MessageDigest& digest) noexcept {
  Address address;
  address.set_tree(digest.tree);
  address.set_type_and_clear(AddressType::ForsTree);
  address.set_key_pair(digest.leaf);
  return address;
}

}  // namespace

std::optional<PublicKey> PublicKey::from_bytes(ByteView bytes) {
  if (bytes.size() != public_key_size) return std::nullopt;
  PublicKey key;
  key.bytes_.assign(bytes.begin(), bytes.end());
  key.hashes_ = seed_hashes(bytes.first(n));
  return key;
}

bool PublicKey::verify(ByteView message, ByteView context, ByteView signature) const {
  if (!hashes_ || context.size() > max_context_size || signature.size() != signature_size) return false;
  const FormattedMessage formatted{.context = context, .message = message};
  const Hashes hashes(*hashes_);
  const MessageDigest digest = digest_message(signature.first(n), bytes_, formatted);
  Address address = fors_address(digest);
  Node fors_public_key{};
  fors_public_key_from_signature(hashes, signature.data() + n, digest.fors_message.data(), address,
                                 fors_public_key.data());
  return hypertree_verify(hashes, fors_public_key.data(), signature.data() + n + fors_signature_size, digest.tree,
                          digest.leaf, ByteView(bytes_).subspan(n));
}

std::optional<SecretKey> SecretKey::keygen_internal(ByteView sk_seed, ByteView sk_prf, ByteView pk_seed) {
  if (sk_seed.size() != n || sk_prf.size() != n || pk_seed.size() != n) return std::nullopt;
  SecretKey key;
  key.sk_seed_ = SecretArray<n>(sk_seed);
  key.sk_prf_ = SecretArray<n>(sk_prf);
  key.public_key_.hashes_ = seed_hashes(pk_seed);

  const Hashes hashes(*key.public_key_.hashes_);
  const Signer signer{.hashes = hashes, .sk_seed = key.sk_seed_.data()};
  auto tree = std::make_shared<detail::TopTree>();
  Address top;
  top.set_layer(layers - 1);
  // The leaves are almost all of the work, and independent.
  threads::run_parallel(detail::TopTree::leaves, threads::worker_count(), [&](std::size_t leaf) {
    Address address = top;
    address.set_type_and_clear(AddressType::WotsHash);
    address.set_key_pair(static_cast<std::uint32_t>(leaf));
    wots_public_key(signer, address, tree->node(0, leaf));
  });
  top.set_type_and_clear(AddressType::Tree);
  for (std::size_t height = 1; height <= tree_height; ++height) {
    top.set_tree_height(static_cast<std::uint32_t>(height));
    for (std::size_t index = 0; index < detail::TopTree::leaves >> height; ++index) {
      top.set_tree_index(static_cast<std::uint32_t>(index));
      hashes.h(top, tree->node(height - 1, 2 * index), tree->node(height - 1, 2 * index + 1),
               tree->node(height, index));
    }
  }
  const std::uint8_t* root = tree->node(tree_height, 0);
  key.public_key_.bytes_.assign(pk_seed.begin(), pk_seed.end());
  key.public_key_.bytes_.insert(key.public_key_.bytes_.end(), root, root + n);
  key.top_tree_ = std::move(tree);
  return key;
}

std::optional<Bytes> SecretKey::sign(ByteView message, ByteView context, RandomSource& random) const {
  SecretArray<n> opt_rand = random.secret_array<n>();
  return sign_with_opt_rand(message, context, opt_rand.view());
}

std::optional<Bytes> SecretKey::sign_with_opt_rand(ByteView message, ByteView context, ByteView opt_rand) const {
  return sign_with_opt_rand(message, context, opt_rand, threads::worker_count());
}

std::optional<Bytes> SecretKey::sign_with_opt_rand(ByteView message, ByteView context, ByteView opt_rand,
                                                   std::size_t threads) const {
  if (!public_key_.hashes_ || context.size() > max_context_size || opt_rand.size() != n) return std::nullopt;
  const FormattedMessage formatted{.context = context, .message = message};
  const Hashes hashes(*public_key_.hashes_);
  const Signer signer{.hashes = hashes, .sk_seed = sk_seed_.data()};

  Bytes signature(signature_size);
  message_randomizer(sk_prf_.view(), opt_rand, formatted, signature.data());
  const MessageDigest digest = digest_message(ByteView(signature).first(n), public_key_.bytes_, formatted);
  std::uint8_t* const fors_signature = signature.data() + n;
  std::uint8_t* const hypertree_signature = fors_signature + fors_signature_size;

  // Almost all the work is in subtrees that depend only on the digest: the
  // FORS authentication paths and those of the hypertree layers. A node of
  // height j costs 2^j leaves, so the tasks go tallest first, which keeps the
  // threads busy to the end.
  const auto indices = fors_indices(digest.fors_message.data());
  const Address fors_base = fors_address(digest);
  const auto positions = layer_positions(digest.tree, digest.leaf);
  struct Task {
    bool fors;
    std::uint32_t tree_or_layer;
    std::size_t height;
    std::size_t cost;
  };
  std::vector<Task> tasks;
  tasks.reserve(fors_trees * (fors_height + 1) + layers * tree_height);
  for (std::uint32_t i = 0; i < fors_trees; ++i) {
    for (std::size_t j = 0; j <= fors_height; ++j) {
      // A FORS leaf is two compressions, a hypertree leaf about a thousand.
      tasks.push_back({true, i, j, j == fors_height ? 1 : (std::size_t{2} << j)});
    }
  }
  // The top layer's tree is always tree 0, kept from the key generation.
  const bool top_kept = top_tree_ && positions[layers - 1].tree == 0;
  for (std::uint32_t layer = 0; layer < (top_kept ? layers - 1 : layers); ++layer) {
    for (std::size_t j = 0; j < tree_height; ++j) tasks.push_back({false, layer, j, std::size_t{1072} << j});
  }
  if (top_kept) {
    std::uint8_t* const path = hypertree_signature + (layers - 1) * xmss_signature_size + wots_signature_size;
    for (std::size_t j = 0; j < tree_height; ++j)
      std::memcpy(path + j * n, top_tree_->node(j, (positions[layers - 1].leaf >> j) ^ 1U), n);
  }
  std::stable_sort(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) { return a.cost > b.cost; });
  threads::run_parallel(tasks.size(), threads, [&](std::size_t index) {
    const Task& task = tasks[index];
    if (task.fors) {
      fors_path_node(signer, indices, fors_base, task.tree_or_layer, task.height, fors_signature);
    } else {
      xmss_path_node(signer, positions[task.tree_or_layer], task.tree_or_layer, task.height, hypertree_signature);
    }
  });

  // The hypertree signs the FORS public key, recomputed from the FORS signature.
  Node fors_public_key{};
  Address address = fors_address(digest);
  fors_public_key_from_signature(hashes, fors_signature, digest.fors_message.data(), address, fors_public_key.data());
  hypertree_sign_roots(signer, fors_public_key.data(), positions, hypertree_signature);
  return signature;
}

}  // namespace tuq::crypto::slhdsa
