/*
 * Checks the interface files built into the program, how a request path is turned into one of
 * them, and the content security policy that goes out with a page. The embedded table is held
 * against the sources under TUQ_UI_DIR, read when the test runs, so a table and a folder that
 * drifted apart fail here. A small hand-made table covers what the embedded one does not hold:
 * nested pages, page digests and damaged data. Policies are then composed on their own with seeded
 * random sources, where a nonce has to appear both in the page and in its policy.
 */
#include "tuq/shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tuq/crypto/random.hpp"
#include "tuq/shell/config.hpp"
#include "tuq/shell/csp.hpp"

namespace tuq::shell {
namespace {

// Keys start with "/", so folder and key join without a separator. Binary mode keeps the bytes
// unchanged, because callers compare and hash them. A file that cannot be opened gives an empty
// string, which then shows up as a difference in content and not as an exception.
std::string read_ui_file(const std::string& key) {
  std::ifstream in(std::string(TUQ_UI_DIR) + key, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string text_of(const AssetBytes& bytes) { return {bytes.begin(), bytes.end()}; }

// The buffer starts at Brotli's upper bound for the input plus 16 bytes. `size` goes in as the
// capacity and comes back as the number of bytes written, so the resize has to follow the call;
// otherwise the stream would carry trailing filler.
std::vector<std::uint8_t> compress(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// Builds a policy source with its single quotes, as it stands in the header. The digest's 32 bytes
// encode to 44 base64 characters, and EVP_EncodeBlock adds a terminating zero that its return
// value does not count, so 45 of the 64 bytes are used.
std::string sha256_source(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char encoded[64];
  const int n = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n)) + "'";
}

// The main window's shell, the shared components, the viewer and one module
// per screen or administration tab, in the order the build lists them.
const std::vector<std::string> interface_scripts{
    "/assets/shell.js",
    "/assets/components.js",
    "/assets/viewer.js",
    "/assets/screens/common.js",
    "/assets/screens/account-forms.js",
    "/assets/screens/file-records.js",
    "/assets/screens/welcome.js",
    "/assets/screens/name.js",
    "/assets/screens/setup.js",
    "/assets/screens/open.js",
    "/assets/screens/open-timeline.js",
    "/assets/screens/work.js",
    "/assets/screens/outcome.js",
    "/assets/screens/send-parts.js",
    "/assets/screens/send-personal.js",
    "/assets/screens/send-company.js",
    "/assets/screens/history.js",
    "/assets/screens/file.js",
    "/assets/screens/requests.js",
    "/assets/screens/admin.js",
    "/assets/screens/admin/parts.js",
    "/assets/screens/admin/overview.js",
    "/assets/screens/admin/keys.js",
    "/assets/screens/admin/policies.js",
    "/assets/screens/admin/admins.js",
    "/assets/screens/admin/audit.js",
    "/assets/screens/admin/revoke.js",
    "/assets/screens/settings.js",
};

// Compares the paths as a list, so a changed order fails even when the same files are present.
// Each entry is then unpacked and compared with its source file, which catches a table built from
// older sources.
TEST(EmbeddedAssets, HoldsThePagesAndEveryScriptInStoredOrder) {
  const auto table = embedded_assets();
  std::vector<std::string> keys;
  for (const auto& f : table.files()) keys.emplace_back(f.path);
  std::vector<std::string> expected{"/favicon.svg", "/assets/components.css", "/viewer.html", "/index.html"};
  expected.insert(expected.end(), interface_scripts.begin(), interface_scripts.end());
  EXPECT_EQ(keys, expected);
  for (const auto& key : keys) {
    const auto bytes = table.get(key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(text_of(*bytes), read_ui_file(key)) << key;
  }
}

// A module missing from the build's list would not be served, and the page
// that imports it would stop drawing.
TEST(EmbeddedAssets, EveryScriptOfTheInterfaceFolderIsListed) {
  const std::filesystem::path assets = std::filesystem::path(TUQ_UI_DIR) / "assets";
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(assets)) {
    if (entry.is_regular_file() && entry.path().extension() == ".js") {
      // Taking the path relative to the interface folder and writing it with forward slashes gives
      // the form of a key: assets/screens/admin/keys.js under the folder becomes
      // "/assets/screens/admin/keys.js".
      found.push_back("/" + entry.path().lexically_relative(TUQ_UI_DIR).generic_string());
    }
  }
  // The folder is walked in an unspecified order, so both lists are sorted before they are
  // compared. They stay vectors and not sets, so a script listed twice fails too.
  std::vector<std::string> listed = interface_scripts;
  std::sort(found.begin(), found.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(found, listed);
}

// The table itself tidies nothing: a missing leading slash, other case, a trailing slash and the
// empty key all miss. Cleaning up a request is the work of asset_key_for_request.
TEST(EmbeddedAssets, LookupIsExactAndCaseSensitive) {
  const auto table = embedded_assets();
  const auto page = table.get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_TRUE(text_of(*page).starts_with("<!DOCTYPE html>"));
  EXPECT_FALSE(table.get("index.html"));
  EXPECT_FALSE(table.get("/INDEX.HTML"));
  EXPECT_FALSE(table.get("/index.html/"));
  EXPECT_FALSE(table.get(""));
}

// A browser hashes the script text it runs, so the digests must be those of the unpacked sources
// and not of the compressed bytes. A page the table does not know gets the same global list, not
// an empty one.
TEST(EmbeddedAssets, GlobalDigestsAreThoseOfEveryScriptInOrder) {
  const auto table = embedded_assets();
  std::vector<CspDigest> expected;
  for (const auto& script : interface_scripts) {
    expected.push_back({DigestKind::script, sha256_source(read_ui_file(script))});
  }
  EXPECT_EQ(table.digests_for_page("/index.html"), expected);
  EXPECT_EQ(table.digests_for_page("/viewer.html"), expected);
  EXPECT_EQ(table.digests_for_page("/no-such-page.html"), expected);
  // 53 characters: 8 for the quote and "sha256-", 44 of base64 and 1 for the closing quote.
  EXPECT_EQ(expected[0].source.size(), 53u);
}

// Keeps the compressed bytes together with the table made from them, so they live as long as it
// does. Moving a fixture moves the outer vector and leaves the inner buffers where they are.
struct Fixture {
  std::vector<std::vector<std::uint8_t>> stored;
  AssetTable table;
};

Fixture small_table() {
  Fixture f;
  f.stored = {compress("<!DOCTYPE html>main"), compress("<!DOCTYPE html>viewer"), compress("export {}"),
              compress("<!DOCTYPE html>docs"), compress("<svg/>")};
  // The damaged entry starts as a copy of the "export {}" stream, so it differs from the working
  // "/assets/main.js" in its length alone.
  f.stored.push_back(f.stored[2]);
  f.stored.back().resize(f.stored.back().size() / 2);  // cut short
  // The file list comes after the last change to `stored`: push_back may move the outer vector's
  // elements, and resize changes the length of the last one.
  std::vector<AssetFile> files{{"/index.html", f.stored[0]},     {"/viewer.html", f.stored[1]},
                               {"/assets/main.js", f.stored[2]}, {"/docs/index.html", f.stored[3]},
                               {"/favicon.svg", f.stored[4]},    {"/broken.js", f.stored[5]}};
  // Three kinds of page are set up here: "/index.html" has an empty digest list, "/viewer.html"
  // has a style digest, and "/docs/index.html" has no list at all.
  f.table = AssetTable(std::move(files), {{DigestKind::script, "'sha256-A'"}},
                       {{"/index.html", {}}, {"/viewer.html", {{DigestKind::style, "'sha256-S'"}}}});
  return f;
}

// Covers a good stream that ends early and bytes that do not unpack. Both give the same empty
// result as an unknown path, which is what lets a request for "/broken.js" fall back to the main
// page.
TEST(AssetTable, CorruptOrTruncatedDataIsTreatedAsMissing) {
  const auto f = small_table();
  EXPECT_FALSE(f.table.get("/broken.js"));
  const std::vector<std::uint8_t> garbage{0xff, 0xff, 0xff, 0xff};
  const AssetTable bad({{"/x.js", garbage}}, {}, {});
  EXPECT_FALSE(bad.get("/x.js"));
}

TEST(AssetTable, PageDigestsFollowTheGlobalOnes) {
  const auto f = small_table();
  EXPECT_EQ(f.table.digests_for_page("/viewer.html"),
            (std::vector<CspDigest>{{DigestKind::script, "'sha256-A'"}, {DigestKind::style, "'sha256-S'"}}));
  EXPECT_EQ(f.table.digests_for_page("/other.html"), (std::vector<CspDigest>{{DigestKind::script, "'sha256-A'"}}));
}

// The query and the fragment are cut off, and ".." takes away the component before it, or nothing
// at the root. Escapes are decoded: %61 is "a" and %2E is ".". A lone byte ff is not valid UTF-8
// and becomes the replacement character, EF BF BD, while an incomplete or non-hex escape stays as
// written.
TEST(AssetRequest, PathsBecomeKeys) {
  const struct {
    const char* request;
    const char* key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/viewer.html?id=7", "/viewer.html"},
      {"/viewer.html#top", "/viewer.html"},
      {"/docs/", "/docs"},
      {"/docs//", "/docs"},  // only one trailing "/" goes; the empty component is dropped
      {"assets/main.js", "/assets/main.js"},
      {"/%61ssets/main%2Ejs", "/assets/main.js"},
      {"/assets/../index.html", "/index.html"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/./viewer.html", "/viewer.html"},
      {"/%ff.js", "/\xEF\xBF\xBD.js"},
      {"/%zz", "/%zz"},
      {"/a%", "/a%"},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_key_for_request(c.request), c.key) << c.request;
}

// A key that is not in the table is tried as a page, then as a folder, then gives way to the main
// page: "/viewer" finds "/viewer.html" and "/docs" finds "/docs/index.html". The type follows the
// file served and not the one requested, so "/broken.js" comes back as HTML with a policy.
TEST(AssetRequest, ServingFallsBackToPagesAndTheMainPage) {
  const auto f = small_table();
  crypto::DeterministicRandom random(1);
  const struct {
    const char* request;
    const char* key;
    const char* type;
    bool policy;
  } cases[] = {
      {"", "/index.html", "text/html", true},
      {"/", "/index.html", "text/html", true},
      {"/viewer.html?id=3", "/viewer.html", "text/html", true},
      {"/viewer", "/viewer.html", "text/html", true},
      {"/docs", "/docs/index.html", "text/html", true},
      {"/assets/main.js", "/assets/main.js", "text/javascript", false},
      {"/favicon.svg", "/favicon.svg", "image/svg+xml", false},
      {"/no/such/file", "/index.html", "text/html", true},
      {"/broken.js", "/index.html", "text/html", true},
  };
  for (const auto& c : cases) {
    const auto served = serve_asset(f.table, c.request, "default-src 'self'", random);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->key, c.key) << c.request;
    EXPECT_EQ(served->content_type, c.type) << c.request;
    EXPECT_EQ(served->content_security_policy.has_value(), c.policy) << c.request;
  }
  // With no files even the main page is missing, so there is nothing left to fall back to.
  const AssetTable empty;
  EXPECT_FALSE(serve_asset(empty, "/", "default-src 'self'", random));
}

TEST(AssetRequest, EmbeddedPagesGetTheConfiguredPolicyWithTheScriptDigests) {
  const auto table = embedded_assets();
  crypto::DeterministicRandom random(1);
  // Each source brings its own leading space, so the joined text fits directly behind 'self' in
  // script-src.
  std::string script_sources;
  for (const auto& script : interface_scripts) {
    script_sources += " " + sha256_source(read_ui_file(script));
  }
  const std::string expected = "default-src 'self'; script-src 'self'" + script_sources +
                               "; style-src 'self'; img-src 'self' data:; font-src 'self'; "
                               "connect-src 'none'; object-src 'none'; base-uri 'none'; "
                               "form-action 'none'; frame-ancestors 'none'; frame-src 'none'; "
                               "child-src 'none'; worker-src 'none'";
  for (const char* request : {"/", "/index.html", "/viewer.html?id=1"}) {
    const auto served = serve_asset(table, request, configured_content_security_policy(), random);
    ASSERT_TRUE(served);
    // The served policy is optional; an absent one compares unequal to the text, so it fails here
    // without being dereferenced.
    EXPECT_EQ(served->content_security_policy, expected) << request;
  }
}

TEST(ContentSecurityPolicy, Composition) {
  const std::vector<CspDigest> scripts{{DigestKind::script, "'sha256-A'"}, {DigestKind::script, "'sha256-B'"}};
  const std::vector<CspDigest> styles{{DigestKind::style, "'sha256-S'"}};
  const struct {
    const char* name;
    const char* policy;
    std::vector<CspDigest> digests;
    const char* page;
    const char* expected;
  } cases[] = {
      {"no digests, no placeholders: unchanged",
       "default-src 'self'; script-src 'self'",
       {},
       "",
       "default-src 'self'; script-src 'self'"},
      {"script digests after 'self'", "default-src 'self'; script-src 'self'", scripts, "",
       "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'"},
      {"'self' added when missing", "script-src 'none'", scripts, "", "script-src 'none' 'self' 'sha256-A' 'sha256-B'"},
      {"directive created when missing", "default-src 'self'", styles, "",
       "default-src 'self'; style-src 'self' 'sha256-S'"},
      {"nonces before digests", "script-src 'self'", scripts,
       "<script nonce=\"__TUQ_SCRIPT_NONCE__\"></script><script "
       "nonce=\"__TUQ_SCRIPT_NONCE__\"></script>",
       "script-src 'self' 'nonce-N1' 'nonce-N2' 'sha256-A' 'sha256-B'"},
      {"style nonce",
       "style-src 'self'",
       {},
       "<style nonce=\"__TUQ_STYLE_NONCE__\"></style>",
       "style-src 'self' 'nonce-N1'"},
      {"extra blanks and empty directives",
       " default-src  'self' ;; img-src data: ",
       {},
       "",
       "default-src 'self'; img-src data:"},
  };
  for (const auto& c : cases) {
    // A new generator for each case keeps its nonces independent of how many the cases before it
    // drew.
    crypto::DeterministicRandom random(7);
    // The page is a copy that can be changed, because composing the policy also writes the nonces
    // into it in place of the placeholders.
    std::string page = c.page;
    const std::string policy = compose_page_policy(c.policy, c.digests, page, random);
    // Replace the random numbers by N1, N2... in order of appearance.
    std::string normalised = policy;
    int n = 0;
    // "'nonce-" is 7 characters long, so the number runs from at + 7 to the next quote. After the
    // replacement the search moves on by 9, the length of "'nonce-N1", which holds while a case
    // has fewer than ten nonces.
    for (std::size_t at = 0; (at = normalised.find("'nonce-", at)) != std::string::npos;) {
      const auto end = normalised.find('\'', at + 7);
      const std::string number = normalised.substr(at + 7, end - at - 7);
      // The number has to be looked up in the page before the next line replaces it. A nonce that
      // stands in the policy alone would allow no element of the page.
      EXPECT_NE(page.find("nonce=\"" + number + "\""), std::string::npos) << c.name;
      normalised.replace(at + 7, end - at - 7, "N" + std::to_string(++n));
      at += 9;
    }
    EXPECT_EQ(normalised, c.expected) << c.name;
    EXPECT_EQ(page.find("__TUQ_"), std::string::npos) << c.name;
  }
}

TEST(ContentSecurityPolicy, NoncesDifferBetweenPlaceholders) {
  crypto::DeterministicRandom random(3);
  std::string page = "__TUQ_SCRIPT_NONCE__ __TUQ_SCRIPT_NONCE__";
  const auto policy = parse_policy(compose_page_policy("script-src 'self'", {}, page, random));
  ASSERT_EQ(policy.size(), 1u);
  // The three sources are 'self' and one nonce for each placeholder, so the comparison below is
  // between the two nonces.
  ASSERT_EQ(policy[0].sources.size(), 3u);
  EXPECT_NE(policy[0].sources[1], policy[0].sources[2]);
}

}  // namespace
}  // namespace tuq::shell
