/*
 * Serves the app's bundled pages and files from a table of brotli-compressed assets. A request
 * path is reduced to a table key, a few variants of that key are tried in turn, and the first that
 * can be unpacked is answered with its content type. HTML pages also get a content security
 * policy, composed from the configured policy, the digests held for that page and a random source.
 * The table is not changed by lookups, and each one unpacks its asset afresh.
 */
#include "tuq/shell/assets.hpp"

#include <brotli/decode.h>

#include <array>

#include "tuq/crypto/bytes.hpp"
#include "tuq/json/utf8.hpp"
#include "tuq/protocol/url.hpp"
#include "tuq/shell/csp.hpp"

namespace tuq::shell {

AssetTable::AssetTable(std::vector<AssetFile> files, std::vector<CspDigest> global_digests,
                       std::map<std::string, std::vector<CspDigest>, std::less<>> page_digests)
    : files_(std::move(files)), global_digests_(std::move(global_digests)), page_digests_(std::move(page_digests)) {}

// Unpacks the stream through a 16384-byte buffer: 40000 bytes of output take three rounds, the
// last adding 7232. All input is handed over at the start, so the loop goes on just while the
// decoder has more output to give.
std::optional<AssetBytes> brotli_decompress(std::span<const std::uint8_t> stored) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  AssetBytes out;
  std::array<std::uint8_t, 16384> buffer{};
  std::size_t available_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.insert(out.end(), buffer.data(), next_out);
  }
  BrotliDecoderDestroyInstance(state);
  // NEEDS_MORE_INPUT here means the stream was cut short; trailing bytes
  // after a finished stream are corruption as well.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

// A missing key and an asset that fails to unpack both give nothing, so the caller cannot tell
// them apart.
std::optional<AssetBytes> AssetTable::get(std::string_view key) const {
  for (const auto& file : files_) {
    if (file.path == key) return brotli_decompress(file.stored);
  }
  return std::nullopt;
}

std::vector<CspDigest> AssetTable::digests_for_page(std::string_view page_key) const {
  std::vector<CspDigest> digests = global_digests_;
  if (const auto it = page_digests_.find(page_key); it != page_digests_.end()) {
    digests.insert(digests.end(), it->second.begin(), it->second.end());
  }
  return digests;
}

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Query and fragment go first, then one trailing slash, then percent escapes are decoded.
// "/docs/../a%62.js?v=1" becomes "/ab.js". An empty path, or one whose escapes cannot be decoded,
// becomes "/index.html".
std::string asset_key_for_request(std::string_view request_path) {
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = json::with_replacement_characters(protocol::percent_decode(path).value_or(std::string()));
  if (decoded.empty()) decoded = "index.html";

  // The parts are views into decoded, which must stay alive and unchanged until the key is built.
  // Splitting after decoding means an escaped slash or dot is treated like a plain one.
  std::vector<std::string_view> parts;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." at the root is dropped, so the key never climbs above it.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string key;
  for (const auto part : parts) {
    key += '/';
    key += part;
  }
  return key.empty() ? "/index.html" : key;
}

std::string_view content_type_for(std::string_view key) {
  struct Type {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Type types[] = {
      {.extension = ".html", .type = "text/html"},      {.extension = ".js", .type = "text/javascript"},
      {.extension = ".mjs", .type = "text/javascript"}, {.extension = ".css", .type = "text/css"},
      {.extension = ".svg", .type = "image/svg+xml"},   {.extension = ".json", .type = "application/json"},
      {.extension = ".png", .type = "image/png"},       {.extension = ".ico", .type = "image/x-icon"},
      {.extension = ".woff2", .type = "font/woff2"},    {.extension = ".txt", .type = "text/plain"},
  };
  // The comparison is case-sensitive. Each extension includes its dot, so ".js" does not catch
  // "a.mjs" and the order of the rows does not matter.
  for (const auto& t : types) {
    if (ends_with(key, t.extension)) return t.type;
  }
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path,
                                       std::string_view configured_policy, crypto::RandomSource& random) {
  const std::string key = asset_key_for_request(request_path);
  // For "/docs" this tries "/docs", "/docs.html", "/docs/index.html" and then "/index.html".
  // Unknown paths therefore get the index page, and nothing is returned only when that cannot be
  // read either.
  const std::string attempts[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const auto& attempt : attempts) {
    auto bytes = table.get(attempt);
    if (!bytes) continue;
    ServedAsset served;
    served.key = attempt;
    served.content_type = std::string(content_type_for(attempt));
    if (ends_with(attempt, ".html")) {
      std::string page(bytes->begin(), bytes->end());
      // Digests are looked up by the key that was found, not the one requested. The body is filled
      // from page after this call, so any change the call makes to page reaches the body too.
      served.content_security_policy =
          compose_page_policy(configured_policy, table.digests_for_page(attempt), page, random);
      served.body.assign(page.begin(), page.end());
    } else {
      served.body = std::move(*bytes);
    }
    return served;
  }
  return std::nullopt;
}

}  // namespace tuq::shell
