/*
 * Checks how a signed ID token becomes a stored session and is later read back as the bearer
 * token. Tokens are signed locally with claims from a test provider, passed to accept_id_token
 * with the nonce the login expects, and then looked for in the session file. The refusal tests
 * first store a good session and compare the file's bytes afterwards, so a partial or repeated
 * write would show. The expiry tests work around client::session_expiry_margin, which both storing
 * and loading apply.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "oidc/test_identity_provider.hpp"
#include "tuq/client/service/session_file.hpp"
#include "tuq/json/record.hpp"
#include "tuq/oidc/accept.hpp"

namespace tuq::oidc {
namespace {

namespace fs = std::filesystem;
using test::TestIdentityProvider;

class AcceptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run side by side out of each other's folder.
    folder_ = fs::temp_directory_path() / ("tuq-oidc-accept-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    config_.org_id = "acme";
    config_.idp_issuer = provider_.issuer();
    config_.idp_client_id = std::string(test::test_client_id);
    config_.dev = true;
  }
  void TearDown() override { fs::remove_all(folder_); }
  // SetUp creates neither folder_ nor nested, so storing a session has to create the missing
  // parent folders itself.
  fs::path session_path() const { return folder_ / "nested" / "session.json"; }
  std::string token(const std::function<void(json::Object&)>& change = {}) const {
    json::Value claims = provider_.standard_claims("user-7", "n-1");
    // The change runs before signing, so an edited token still carries a valid signature and is
    // judged on its claims alone.
    if (change) change(*claims.as_object());
    return test::sign_token(test::test_key("p256"), "ES256", claims);
  }
  static std::string read(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    // file_size throws when the file is missing, so a session that was never written fails the
    // test here.
    std::string text(static_cast<std::size_t>(fs::file_size(path)), '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    return text;
  }

  TestIdentityProvider provider_;
  client::ClientConfig config_;
  fs::path folder_;
};

TEST_F(AcceptTest, StoresTheVerifiedSessionAndGivesTheClaims) {
  const std::string id_token = token();
  const auto claims = accept_id_token(config_, session_path(), id_token, "n-1");
  ASSERT_TRUE(claims.has_value()) << claims.error().message();
  EXPECT_EQ(claims->sub, "user-7");
  EXPECT_EQ(claims->org_id, "acme");
  EXPECT_EQ(claims->issuer, provider_.issuer());
  EXPECT_EQ(claims->email, "alice@example.com");
  EXPECT_EQ(claims->groups, (std::vector<std::string>{"staff", "admins"}));
  const auto session = client::parse_session_json(read(session_path()));
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->id_token, id_token);
  EXPECT_EQ(session->sub, "user-7");
  EXPECT_EQ(session->exp, claims->expires_at);
  // The first 21 characters pin the order of the encoded members: sub comes first, then a key that
  // starts with org_.
  EXPECT_EQ(json::encode(*claims).value().substr(0, 21), R"({"sub":"user-7","org_)");

  const auto bearer = load_session_token(session_path());
  ASSERT_TRUE(bearer.has_value());
  EXPECT_EQ(*bearer, id_token);
}

// The address the window shows as who is signed in is the provider's text:
// nothing in it may hide or reverse part of the line.
TEST_F(AcceptTest, TheAddressShownHoldsNoHiddenOrReversingCharacters) {
  const std::string id_token = token([](json::Object& claims) {
    // The standard email is removed first, so that the token holds one email member and not two.
    std::erase_if(claims, [](const json::Member& member) { return member.key == "email"; });
    claims.push_back({"email", json::Value(std::string("ali\u200bce@\u202e"
                                                       "moc.elpmaxe"))});
  });
  const auto claims = accept_id_token(config_, session_path(), id_token, "n-1");
  ASSERT_TRUE(claims.has_value()) << claims.error().message();
  // The zero-width space and the right-to-left override are dropped, and the other characters keep
  // their stored order.
  EXPECT_EQ(claims->email, "alice@moc.elpmaxe");
}

TEST_F(AcceptTest, ARefusedTokenLeavesTheStoredSessionAlone) {
  ASSERT_TRUE(accept_id_token(config_, session_path(), token(), "n-1").has_value());
  const std::string before = read(session_path());
  // The token carries nonce n-1 while the login expects n-2; nothing else differs from the
  // accepted one above.
  const auto refused = accept_id_token(config_, session_path(), token(), "n-2");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "login failed: the IdP returned an invalid token: nonce mismatch");
  EXPECT_EQ(read(session_path()), before);
}

// A token inside the verifier's leeway, or with no more time left than the
// session reader's margin, would be stored and deleted at its first use: it is
// refused, and the session already stored stays as it was.
TEST_F(AcceptTest, ATokenTooCloseToItsExpiryIsRefusedBeforeAnythingIsWritten) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto expiring_at = [this](std::int64_t exp) {
    return token([exp](json::Object& c) {
      for (auto& m : c)
        if (m.key == "exp") m.value = exp;
    });
  };
  ASSERT_TRUE(accept_id_token(config_, session_path(), token(), "n-1").has_value());
  const std::string before = read(session_path());
  struct Case {
    const char* name;
    std::int64_t exp;
  };
  // The clock only moves on from now, so a slow run brings these tokens closer to expiry and
  // cannot turn a refusal into an acceptance.
  const Case cases[] = {
      {"already past, within the leeway", now - 30},
      {"just now", now},
      {"exactly the margin left", now + client::session_expiry_margin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = accept_id_token(config_, session_path(), expiring_at(c.exp), "n-1");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), client::ClientErrorKind::Login);
    // A token with exactly the margin left gets the same message as one already past its expiry.
    EXPECT_EQ(refused.error().message(),
              "login failed: the IdP returned an invalid token: token invalid: ExpiredSignature");
    EXPECT_EQ(read(session_path()), before);
  }

  // The 10 seconds beyond the margin leave time for the token to be stored and loaded before it
  // counts as expired.
  const std::string usable = expiring_at(now + client::session_expiry_margin + 10);
  ASSERT_TRUE(accept_id_token(config_, session_path(), usable, "n-1").has_value());
  const auto bearer = load_session_token(session_path());
  ASSERT_TRUE(bearer.has_value()) << bearer.error().message();
  EXPECT_EQ(*bearer, usable);
}

TEST_F(AcceptTest, AStoredSessionThatRunsOutIsGoneOnItsNextUse) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string id_token = token();
  // The session is saved directly, without accept_id_token, so its stored expiry can be set to now
  // + 100.
  ASSERT_TRUE(client::save_session(session_path(), client::Session{id_token, provider_.issuer(), "user-7", now + 100})
                  .has_value());
  // The second argument stands for the current time. It leaves exactly the margin before now +
  // 100, the first moment at which the session no longer counts as usable.
  const auto bearer = load_session_token(session_path(), now + 100 - client::session_expiry_margin);
  ASSERT_FALSE(bearer.has_value());
  EXPECT_EQ(bearer.error().message(), "not logged in (run `tuq login`)");
  EXPECT_FALSE(fs::exists(session_path()));
}

TEST_F(AcceptTest, WithoutASessionThereIsNoToken) {
  // SetUp removed folder_, so the file and its folder are both absent, and that must read as not
  // logged in.
  const auto bearer = load_session_token(folder_ / "session.json");
  ASSERT_FALSE(bearer.has_value());
  EXPECT_EQ(bearer.error().kind(), client::ClientErrorKind::NotLoggedIn);
}

}  // namespace
}  // namespace tuq::oidc
