// The signed update check against the loopback service serving a manifest,
// the update source's checks, and the final check of a download.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "protocol/test_service.hpp"
#include "tuq/app/answer_records.hpp"
#include "tuq/app/state.hpp"
#include "tuq/app/update.hpp"
#include "tuq/crypto/hash.hpp"
#include "tuq/json/codec.hpp"

namespace tuq::app {
namespace {

// Six bytes, one of them zero, play the download throughout. package() publishes their length and
// SHA-512, manifest() puts that entry into a release, the fixture serves the release signed, and
// the digest test checks the same bytes against the same entry.
const crypto::Bytes package_bytes = {'p', 'k', 'g', 0, 1, 2};

// Size and digest are computed from package_bytes, so they follow a change to the bytes, but the
// literal "size":6 in the expected offer below has to be changed by hand.
PlatformRelease package() {
  return {"https://updates.example.com/tuq-0.2.0.deb", package_bytes.size(),
          crypto::to_hex(crypto::sha512(package_bytes)), "sig"};
}

// The default platform is the key of the running build, so the release applies on whichever
// machine runs the tests. Passing another key leaves a manifest with no entry for this machine,
// since only one platform is added.
protocol::ReleaseManifest manifest(std::string version, std::string platform = std::string(update_platform_key())) {
  protocol::ReleaseManifest m;
  m.v = 1;
  m.product = std::string(protocol::release_product);
  m.version = std::move(version);
  m.released_at = 1'760'000'000;
  m.notes = "Faster opening.";
  m.platforms.emplace(std::move(platform), package());
  return m;
}

// GoogleTest builds a new fixture for each test, so scripted replies, recorded requests and edits
// to `source` don't carry over. `service` has to stay declared before `source`, whose initializer
// asks it for its address.
struct UpdateCheck : ::testing::Test {
  test::TestService service;
  // The trailing slash is deliberate input: the requests are still expected at
  // "/v1/updates/manifest", with a single slash. The last field has to be true because the test
  // service is reached over plain HTTP.
  UpdateSource source{service.base_url() + "/v1/updates/", test::test_release_fingerprint(), true};
  protocol::HttpClient http = *protocol::build_http_client(true);

  // Folds the three possible results into one string to compare: "kind: message" for an error, the
  // answer's JSON for an offer, and "null" when the check succeeded but found nothing to offer.
  std::string outcome(const protocol::wire::SignedReleaseManifest& served, std::string_view running = "0.1.0") {
    service.set_release_manifest(served);
    auto offer = check_for_update(source, http, running);
    if (!offer) return offer.error().kind + ": " + offer.error().message;
    return *write_answer(*offer);
  }
};

TEST_F(UpdateCheck, OffersOnlyANewerSignedReleaseForThisPlatform) {
  // Compared as exact text, so the order of the JSON fields matters too. The platform key and the
  // digest are spliced in because they depend on the machine and on package_bytes.
  const std::string offer = R"({"version":"0.2.0","notes":"Faster opening.","released_at":1760000000,"platform":")" +
                            std::string(update_platform_key()) +
                            R"(","package":{"url":"https://updates.example.com/)"
                            R"(tuq-0.2.0.deb","size":6,"sha512":")" +
                            package().sha512 + R"(","signature":"sig"}})";
  protocol::wire::SignedReleaseManifest bad_signature = test::sign_release_manifest(manifest("0.2.0"));
  // The public key stays the pinned one, so the refusal has to come from the signature and not
  // from the key.
  bad_signature.payload.back() ^= 1;  // one byte changed after signing
  protocol::wire::SignedReleaseManifest other_key = test::sign_release_manifest(manifest("0.2.0"));
  // Only the key is swapped and the old signature stays, so the signature doesn't fit the new key
  // either. Expecting the "doesn't trust" message therefore also fixes the order: the key is
  // compared with the pin before the signature is judged.
  other_key.public_key = crypto::encode_signing_public_key(test::test_service_keys().registry_key.public_key());
  protocol::ReleaseManifest insecure = manifest("0.2.0");
  // Changed before signing, which happens in the table below, so the signature is valid and the
  // URL alone causes the refusal.
  insecure.platforms.begin()->second.url = "http://updates.example.com/tuq.deb";
  protocol::ReleaseManifest stale = manifest("0.0.9");
  stale.released_at = 1'500'000'000;

  struct Case {
    const char* name;
    protocol::wire::SignedReleaseManifest served;
    // The exact outcome() text, except for the marker "version", which asks for a prefix match.
    std::string expected;
  };
  // An equal or lower version, or a release without this platform, is a successful check with no
  // offer ("null"); errors are kept for manifests that must not be believed or followed. With
  // 0.1.0 running, 0.1.1 is offered while 0.1.0 and 0.0.9 are not.
  const std::vector<Case> cases = {
      {"newer", test::sign_release_manifest(manifest("0.2.0")), offer},
      {"newer patch", test::sign_release_manifest(manifest("0.1.1")), "version"},
      {"same", test::sign_release_manifest(manifest("0.1.0")), "null"},
      {"older", test::sign_release_manifest(manifest("0.0.9")), "null"},
      {"stale replay of an old release", test::sign_release_manifest(stale), "null"},
      {"wrong platform", test::sign_release_manifest(manifest("0.2.0", "windows-x86_64")), "null"},
      {"wrong signature", bad_signature,
       "rejected: artifact rejected: update refused: the release signature is invalid"},
      {"untrusted key", other_key,
       "rejected: artifact rejected: update refused: the release is signed by a key this app doesn't trust"},
      {"insecure download", test::sign_release_manifest(insecure),
       "rejected: artifact rejected: update refused: insecure download URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = outcome(c.served);
    if (c.expected == "version") {
      EXPECT_TRUE(got.starts_with(R"({"version":"0.1.1",)")) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
  // Each check makes exactly one manifest request, whether it ends in an offer, in nothing or in a
  // refusal: nine cases, nine requests.
  EXPECT_EQ(service.requests_to("GET", "/v1/updates/manifest").size(), cases.size());
}

TEST_F(UpdateCheck, RepliesOtherThanASignedManifest) {
  struct Case {
    const char* name;
    test::ScriptedReply reply;
    // The marker "other" stands for any message starting "other: invalid response: ", which leaves
    // the parser's own wording free. The 403 case has the same kind but is compared in full.
    std::string expected;
  };
  // A 404 counts as a successful check with no offer, unlike the other failing statuses. For a
  // 200, the body decides who is taken to have answered: "{not json" is an invalid response from
  // the service, while "not json", without the brace, is blamed on something in between.
  const std::vector<Case> cases = {
      {"404: nothing offered", test::scripted(404, test::error_body("not_found")), "null"},
      {"403", test::scripted(403, test::error_body("forbidden", "no")), "other: unexpected HTTP status 403"},
      {"503", test::scripted(503, "{}"), "unavailable: TUQ service unavailable: HTTP 503"},
      {"JSON, but no manifest", test::scripted(200, R"({"not":"a manifest"})"), "other"},
      {"broken JSON", test::scripted(200, "{not json"), "other"},
      // Something in between answering in the endpoint's place: what the
      // server never answers with (it writes JSON) is not the server's.
      {"not json", test::scripted(200, "not json"),
       "not_the_service: something between this computer and the TUQ service answered instead of it: error "
       "decoding response body: it is not JSON"},
      {"a sign-in page", test::ScriptedReply{200, "<html>Sign in to the Wi-Fi</html>", "text/html", {}, {}},
       "not_the_service: something between this computer and the TUQ service answered instead of it: error "
       "decoding response body: it is not JSON"},
      {"a proxy's redirect", test::ScriptedReply{302, "", "text/html", {}, {{"Location", "http://login.example/"}}},
       "not_the_service: something between this computer and the TUQ service answered instead of it: a redirect "
       "(HTTP 302) to http://login.example/"},
      {"the network asks to be signed in to", test::ScriptedReply{511, "", "text/plain", {}, {}},
       "not_the_service: something between this computer and the TUQ service answered instead of it: HTTP 511: the "
       "network asks to be signed in to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.script("GET", "/v1/updates/manifest", {c.reply});
    auto offer = check_for_update(source, http, "0.1.0");
    const std::string got = offer ? *write_answer(*offer) : offer.error().kind + ": " + offer.error().message;
    if (c.expected == "other") {
      EXPECT_TRUE(got.starts_with("other: invalid response: ")) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST_F(UpdateCheck, ARunningVersionOfOtherThanThreeNumbersIsAConfigurationError) {
  // A newer, properly signed release is ready, so the running version is the only thing that can
  // make these checks fail.
  service.set_release_manifest(test::sign_release_manifest(manifest("0.2.0")));
  for (const char* running : {"0.1", "0.1.0.0", "dev"}) {
    auto refused = check_for_update(source, http, running);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, "config");
    EXPECT_EQ(refused.error().message, "configuration error: invalid app version " + std::string(running));
  }
  // The running version is parsed before anything is sent, so a bad one costs no request.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(UpdateCheck, PlainHttpOnlyWhereTheSourceAllowsIt) {
  service.set_release_manifest(test::sign_release_manifest(manifest("0.2.0")));
  // Set directly on the source, without make_update_source, so this shows that the check itself
  // applies the rule each time and doesn't rely on how the source was built.
  source.allow_loopback_http = false;
  auto refused = check_for_update(source, http, "0.1.0");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, "config");
  EXPECT_TRUE(service.requests().empty());
}

TEST(UpdateSource, BuiltFromTheEndpointAndThePin) {
  const std::string pin(64, 'a');
  struct Case {
    const char* name;
    std::string endpoint;
    std::string fingerprint;
    std::optional<UpdateSource> expected;
  };
  const std::vector<Case> cases = {
      {"https", " https://updates.example.com:8443/v1/updates\n", pin,
       UpdateSource{"https://updates.example.com:8443/v1/updates", pin, false}},
      {"capital pin", "https://u.example/v1/updates", " " + std::string(64, 'A') + " ",
       UpdateSource{"https://u.example/v1/updates", pin, false}},
      {"63 digits", "https://u.example/v1/updates", std::string(63, 'a'), std::nullopt},
      {"65 digits", "https://u.example/v1/updates", std::string(65, 'a'), std::nullopt},
      {"not hex", "https://u.example/v1/updates", std::string(63, 'a') + "g", std::nullopt},
      {"http localhost", "http://localhost:8080/v1/updates", pin,
       UpdateSource{"http://localhost:8080/v1/updates", pin, true}},
      {"http 127.0.0.1", "http://127.0.0.1:8080/v1/updates", pin,
       UpdateSource{"http://127.0.0.1:8080/v1/updates", pin, true}},
      {"http ::1", "http://[::1]:8080/v1/updates", pin, UpdateSource{"http://[::1]:8080/v1/updates", pin, true}},
      {"http 127.0.0.2", "http://127.0.0.2:8080/v1/updates", pin, std::nullopt},
      {"http elsewhere", "http://updates.example.com/v1/updates", pin, std::nullopt},
      {"not a URL", "updates", pin, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(make_update_source(c.endpoint, c.fingerprint), c.expected);
  }
  EXPECT_TRUE(update_source());
}

TEST(UpdateSource, DerivedUrlsIgnoreTrailingSlashes) {
  for (const char* endpoint : {"https://u.example/v1/updates", "https://u.example/v1/updates///"}) {
    const UpdateSource source{endpoint, std::string(64, 'a'), false};
    EXPECT_EQ(update_manifest_url(source), "https://u.example/v1/updates/manifest");
    // The double-braced placeholders have to come out literally, neither filled in nor
    // percent-encoded.
    EXPECT_EQ(updater_endpoint_url(source),
              "https://u.example/v1/updates/download/{{target}}/{{arch}}/{{current_version}}");
  }
  EXPECT_TRUE(update_platform_key() == "linux-x86_64" || update_platform_key() == "linux-aarch64");
}

TEST(UpdateDownload, SizeAndDigestMustEqualTheSignedOnes) {
  PlatformRelease release = package();
  EXPECT_TRUE(check_download_digest(package_bytes, release));
  PlatformRelease capitals = release;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF. The hex digest is expected to match in either case.
  for (char& c : capitals.sha512) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(check_download_digest(package_bytes, capitals));

  PlatformRelease longer = release;
  // Seven against six actual bytes with a correct digest, so the size has to be compared in its
  // own right.
  longer.size += 1;
  crypto::Bytes changed = package_bytes;
  // 'p' becomes 'q': the length still fits, and only the digest can tell.
  changed[0] ^= 1;
  PlatformRelease short_hash = release;
  // Leaves 127 of the 128 hex digits; a matching prefix must not be enough.
  short_hash.sha512.pop_back();
  for (const auto& [bytes, signed_release] : std::vector<std::pair<crypto::Bytes, PlatformRelease>>{
           {package_bytes, longer}, {changed, release}, {package_bytes, short_hash}}) {
    auto refused = check_download_digest(bytes, signed_release);
    ASSERT_FALSE(refused);
    const UiError& error = refused.error();
    EXPECT_EQ(error.kind, "rejected");
    EXPECT_EQ(error.message, "artifact rejected: update refused: the download doesn't match the signed release");
    // `reason` carries the bare cause, without the "artifact rejected: update refused: " that
    // `message` puts in front.
    EXPECT_EQ(error.reason, "the download doesn't match the signed release");
  }
}

// The command over the application object: the preference, and what the
// pending offer holds after each outcome.
TEST(CheckUpdateCommand, EverySuccessfulCheckReplacesThePendingOfferAndAFailureKeepsIt) {
  testing::AppFixture fixture;
  auto app = fixture.start();
  ASSERT_TRUE(app);
  test::TestService service;
  const std::optional<UpdateSource> source =
      UpdateSource{service.base_url() + "/v1/updates", test::test_release_fingerprint(), true};
  PendingOffer pending{"pending update"};
  // The inner lambda returns the optional by value, so held() gives a copy that later checks don't
  // alter.
  const auto held = [&] { return pending.with([](const std::optional<UpdateOffer>& offer) { return offer; }); };

  service.set_release_manifest(test::sign_release_manifest(manifest("0.2.0")));
  auto offered = run_check_update(*app, pending, "0.1.0", source);
  // Two layers: the outer value says that the check succeeded, the inner one that it found an
  // offer.
  ASSERT_TRUE(offered && *offered);
  EXPECT_EQ(held(), *offered);

  // The scripted reply stands in for the manifest for one request only; the successful check
  // further down gets the 0.2.0 manifest again without its being set anew.
  service.script("GET", "/v1/updates/manifest", {test::scripted(503, "{}")});
  ASSERT_FALSE(run_check_update(*app, pending, "0.1.0", source));
  EXPECT_EQ(held(), *offered) << "a failed check keeps the offer";

  auto no_source = run_check_update(*app, pending, "0.1.0", std::nullopt);
  ASSERT_TRUE(no_source);
  EXPECT_FALSE(*no_source);
  EXPECT_FALSE(held()) << "no source is a successful check that found nothing";

  // Fills the pending offer again, so that finding it empty afterwards can only be the work of the
  // switched-off check.
  ASSERT_TRUE(run_check_update(*app, pending, "0.1.0", source));
  ASSERT_TRUE(held());
  set_check_updates(*app, false);
  // Drops the requests recorded by the earlier checks, which would otherwise fail the final
  // expectation.
  service.clear_requests();
  auto switched_off = run_check_update(*app, pending, "0.1.0", source);
  ASSERT_TRUE(switched_off);
  EXPECT_FALSE(*switched_off);
  EXPECT_FALSE(held());
  EXPECT_TRUE(service.requests().empty()) << "no request while checks are off";
}

}  // namespace
}  // namespace tuq::app
