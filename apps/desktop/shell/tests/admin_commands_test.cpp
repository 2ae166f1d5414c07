// The administration commands through the dispatcher against the loopback
// service: the common refusals before anything is sent, each command's main
// path, how the service's refusals reach the page, and the audit export's
// file.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "admin_fixture.hpp"
#include "tuq/app/admin.hpp"
#include "tuq/app/helpers.hpp"
#include "tuq/protocol/url.hpp"

namespace tuq::shell {
namespace {

namespace fs = std::filesystem;
namespace wire = protocol::wire;
using testing::AdminFixture;
using testing::ui_error;

// The message expected whenever a command needs a sign-in and there is none.
constexpr std::string_view not_logged_in = "not logged in (run `tuq login`)";
// One allowed user is enough for a policy to pass the local checks.
constexpr std::string_view valid_policy = R"({"allow_users":["bob"]})";

// Binary mode keeps each byte, so line endings are compared as written. A file that can't be
// opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One call: the command, its arguments as JSON, and the complete answer the page would get.
struct CallCase {
  std::string_view command;
  std::string args;
  std::string expected;
};

// Neither a configuration nor a sign-in exists here. The blank subject for add_admin answers "not
// set up", while the next test gets a complaint about the subject itself, so the configuration is
// checked before the arguments.
TEST(AdminCommands, WithoutAConfigurationOnlyTheirOwnFirstStepsRun) {
  AdminFixture a(false, false);
  const std::string not_set_up = ui_error("not_configured", "TUQ is not set up yet");
  const CallCase cases[] = {
      {"admin_overview", "{}", not_set_up},
      {"update_org", R"({"form":{}})", not_set_up},
      {"add_admin", R"({"subject":" "})", not_set_up},
      {"remove_admin", R"({"subject":"bob"})", not_set_up},
      {"policies", "{}", not_set_up},
      {"set_policy", R"({"name":"p","policy":{}})", not_set_up},
      {"delete_policy", R"({"name":"p"})", not_set_up},
      {"audit", R"({"limit":10})", not_set_up},
      {"audit_page", R"({"limit":10})", not_set_up},
      {"create_signing_key", "{}", not_set_up},
      {"set_key_status", R"({"keyId":"00","status":"retired"})", not_set_up},
      // Their first steps come before the client: the pending key, the dialogs.
      {"activate_encryption_key", "{}", ui_error("other", "no new encryption key to activate")},
      {"register_signing_public", "{}", "ok null"},
      {"export_audit", "{}", "ok null"},
  };
  for (const CallCase& c : cases) EXPECT_EQ(a.call(c.command, c.args), c.expected) << c.command;
  // Without a chosen file the export above ended as "ok null", like a cancelled dialog. With a
  // choice it gets past the dialog and then fails on the missing configuration, before any file is
  // made.
  a.f.dialogs.choose_next(a.f.folder / "trail.csv");
  EXPECT_EQ(a.call("export_audit", "{}"), not_set_up);
  EXPECT_FALSE(fs::exists(a.f.folder / "trail.csv"));
  EXPECT_TRUE(a.service.requests().empty());
  EXPECT_EQ(a.f.prompt->calls(), 0);
}

// The configuration exists but the sign-in doesn't. A blank user ID or a bad policy is reported
// ahead of the missing sign-in, so these checks need no service.
TEST(AdminCommands, WithoutASignInNothingIsSentButTheirOwnChecksComeFirst) {
  AdminFixture a(true, false);
  const std::string no_sign_in = ui_error("not_logged_in", not_logged_in);
  // The refused policies each break one rule: nobody allowed, a maximum age of 0, and a window
  // whose start equals its end. With 5 and 5 the last one shows that the start must be strictly
  // earlier.
  const CallCase cases[] = {
      {"admin_overview", "{}", no_sign_in},
      {"update_org", R"({"form":{}})", no_sign_in},
      {"add_admin", R"({"subject":"bob"})", no_sign_in},
      {"add_admin", R"({"subject":" \t "})", ui_error("config", "configuration error: enter the person's user ID")},
      {"remove_admin", R"({"subject":"bob"})", no_sign_in},
      {"policies", "{}", no_sign_in},
      {"set_policy", R"({"name":"p","policy":{"require_acr":["x"]}})",
       ui_error("config", "configuration error: invalid policy: policy must allow at least one user or group")},
      {"set_policy", R"({"name":"p","policy":{"allow_users":["a"],"max_age_secs":0}})",
       ui_error("config", "configuration error: invalid policy: max_age_secs must be positive")},
      {"set_policy", R"({"name":"p","policy":{"allow_users":["a"],"not_before":5,"not_after":5}})",
       ui_error("config", "configuration error: invalid policy: not_before must be before not_after")},
      {"set_policy", std::string(R"({"name":"p","policy":)") + std::string(valid_policy) + "}", no_sign_in},
      {"delete_policy", R"({"name":"p"})", no_sign_in},
      {"audit", R"({"limit":10})", no_sign_in},
      {"audit_page", R"({"limit":10,"beforeSeq":3,"event":"x"})", no_sign_in},
      {"create_signing_key", "{}", no_sign_in},
      {"set_key_status", R"({"keyId":"00","status":"retired"})", no_sign_in},
  };
  for (const CallCase& c : cases) EXPECT_EQ(a.call(c.command, c.args), c.expected) << c.command << " " << c.args;
  // Even the rows with valid arguments must stop before a request leaves the computer.
  EXPECT_TRUE(a.service.requests().empty());
}

TEST(AdminCommands, TheOverviewShowsTheRecordTheAgentAndThisComputersKeys) {
  AdminFixture a;
  const std::string overview = a.call("admin_overview");
  ASSERT_TRUE(overview.starts_with(R"(ok {"org":{"org_id":"acme","display_name":)")) << overview;
  // The expected key id is computed from the agent's public key, so the overview must report the
  // key this agent really holds.
  const std::string agent_key = crypto::to_hex(crypto::compute_kem_key_id(a.org.kem_key->public_key()).bytes);
  EXPECT_NE(overview.find(R"("agent":{"url":")" + a.agent.base_url() +
                          R"(","reachable":true,"error":null,"key_ids":[")" + agent_key + R"("]})"),
            std::string::npos)
      << overview;
  // No signing key has been recorded yet, so there is neither a key nor a problem to report.
  EXPECT_TRUE(
      overview.ends_with(R"("this_computer_key":null,"signing_key_problem":null,"pending_encryption_key":null})"))
      << overview;
  EXPECT_NE(overview.find(R"("admins":[{"subject":"alice",)"), std::string::npos) << overview;

  // A signing key named but not on this computer, and an agent serving another organisation.
  app::remember_signing_key(*a.f.app, "keychain:acme/00112233445566778899aabbccddeeff");
  // This agent answers for globex while the organisation is acme. It can be contacted and its key
  // ids are listed, but the overview reports it as not reachable and gives the reason.
  test::TestKeyAgent other(test::test_org("globex"));
  const std::string form = R"({"form":{"key_agent_url":")" + other.base_url() + R"("}})";
  ASSERT_EQ(a.call("update_org", form), "ok null");
  const std::string second = a.call("admin_overview");
  EXPECT_NE(second.find(R"("reachable":false,"error":"this key agent serves globex","key_ids":[")"), std::string::npos)
      << second;
  // A recorded key that can't be found becomes a field of the overview and doesn't fail the
  // command. The id in the message is the part after the slash in the remembered name.
  EXPECT_NE(second.find(R"("this_computer_key":null,"signing_key_problem":"configuration error: signing key )"
                        R"(00112233445566778899aabbccddeeff is not in this computer's keychain")"),
            std::string::npos)
      << second;

  // No key agent: no agent check at all.
  ASSERT_EQ(a.call("update_org", R"({"form":{"remove_key_agent":true}})"), "ok null");
  // The earlier overview had already contacted this agent, so its record is emptied to count just
  // what the next call sends.
  other.clear_requests();
  EXPECT_NE(a.call("admin_overview").find(R"("agent":null,)"), std::string::npos);
  EXPECT_TRUE(other.requests().empty());
}

TEST(AdminCommands, SettingsAndAdministratorsAreSentAsTheServiceReadsThem) {
  AdminFixture a;
  // Display names and new subjects lose their outer spaces, and a URL of nothing but white space
  // becomes null. The subject of a removal is sent as given and escaped for the path: the leading
  // space turns into %20, "+" into %2B and "/" into %2F.
  const struct {
    std::string_view command;
    std::string_view args;
    std::string_view method;
    std::string_view target;
    std::string_view body;
  } cases[] = {
      {"update_org", R"({"form":{}})", "PATCH", "/v1/admin/orgs/acme",
       R"({"display_name":null,"key_agent_url":null,"remove_key_agent":false})"},
      {"update_org", R"({"form":{"display_name":"  Acme Ltd ","key_agent_url":" \t"}})", "PATCH", "/v1/admin/orgs/acme",
       R"({"display_name":"Acme Ltd","key_agent_url":null,"remove_key_agent":false})"},
      {"update_org", R"({"form":{"key_agent_url":"http://agent.example","remove_key_agent":true}})", "PATCH",
       "/v1/admin/orgs/acme",
       R"({"display_name":null,"key_agent_url":"http://agent.example","remove_key_agent":true})"},
      {"add_admin", R"({"subject":"  bob c+d/e "})", "POST", "/v1/admin/orgs/acme/admins",
       R"({"subject":"bob c+d/e"})"},
      {"remove_admin", R"({"subject":" bob c+d/e"})", "DELETE", "/v1/admin/orgs/acme/admins/%20bob%20c%2Bd%2Fe", ""},
  };
  for (const auto& c : cases) {
    a.service.clear_requests();
    // The scripted reply stands in for the service's own logic, so removing someone who was never
    // added still succeeds and the request alone is under test.
    a.service.script(std::string(c.method), std::string(c.target), {test::scripted(200, "{}")});
    EXPECT_EQ(a.call(c.command, c.args), "ok null") << c.args;
    const auto seen = a.service.requests();
    // Fatal, because the checks below read seen[0]. It also proves that a command sends a single
    // request.
    ASSERT_EQ(seen.size(), 1U) << c.args;
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, c.target);
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[0].header("authorization"), "Bearer test-id-token");
  }

  // The service's own answers: the new administrator is listed, then removed.
  a.service.clear_scripts();
  EXPECT_EQ(a.call("add_admin", R"({"subject":"bob"})"), "ok null");
  // alice is the administrator from the start, so adding bob makes two.
  EXPECT_EQ(a.service.admin().overview("acme")->admins.size(), 2U);
  EXPECT_EQ(a.call("add_admin", R"({"subject":"bob"})"), ui_error("invalid", "bob is already an administrator"));
  EXPECT_EQ(a.call("remove_admin", R"({"subject":"bob"})"), "ok null");
  // With bob gone, alice is the last administrator, and the service's refusal reaches the page in
  // its own words.
  EXPECT_EQ(a.call("remove_admin", R"({"subject":"alice"})"),
            ui_error("invalid", "an organization needs at least one administrator"));
  EXPECT_EQ(a.call("update_org", R"({"form":{"display_name":"Acme Ltd"}})"), "ok null");
  EXPECT_EQ(a.service.admin().overview("acme")->display_name, "Acme Ltd");
}

TEST(AdminCommands, TheServicesRefusalsReachThePageByTheirKind) {
  AdminFixture a;
  // Status and body decide together. The same JSON body shows its detail text with 403 but becomes
  // a plain denial with 404. A 502 counts as the service being unavailable and names the host. A
  // success status still needs a JSON body: an empty one fails to decode, even with 204, while
  // "null" passes.
  const struct {
    test::ScriptedReply reply;
    std::string expected;
  } cases[] = {
      {test::scripted(403, R"({"error":"not_authorized","detail":"you are not an administrator"})"),
       ui_error("invalid", "you are not an administrator")},
      {test::scripted(404, R"({"error":"not_authorized","detail":"you are not an administrator"})"),
       ui_error("denied", "access denied: not authorized", "not_authorized", 1)},
      {test::scripted(401, R"({"error":"not_authorized"})"),
       ui_error("denied", "access denied: not authorized", "not_authorized", 1)},
      {{502, "<html>bad gateway</html>", "text/html", {}, {}},
       testing::unavailable_error("TUQ service unavailable: HTTP 502", protocol::url_host(a.service.base_url()))},
      {test::scripted(409, ""), ui_error("other", "unexpected HTTP status 409")},
      {test::scripted(204, ""), ui_error("other", "invalid response: error decoding response body")},
      {test::scripted(200, ""), ui_error("other", "invalid response: error decoding response body")},
      {test::scripted(200, "null"), "ok null"},
  };
  for (const auto& c : cases) {
    // The script is set again for each row, with one reply for the one request that follows.
    a.service.script("PATCH", "/v1/admin/orgs/acme", {c.reply});
    EXPECT_EQ(a.call("update_org", R"({"form":{}})"), c.expected) << c.reply.status << " " << c.reply.body;
  }
}

TEST(AdminCommands, PoliciesAreListedInNameOrderAndWrittenUnderTheirTrimmedName) {
  AdminFixture a;
  EXPECT_EQ(a.call("policies"), "ok {}");
  // The name is trimmed to "b/x", and its slash is escaped in the request path so that it stays
  // one segment. The answer is the complete policy, with empty lists and nulls for what the
  // arguments left out.
  const std::string set = a.call(
      "set_policy", std::string(R"({"name":"  b/x ","policy":)") + R"({"allow_groups":["staff"],"max_age_secs":60}})");
  EXPECT_EQ(set, R"(ok {"allow_users":[],"allow_groups":["staff"],"require_acr":[],"max_age_secs":60,)"
                 R"("not_before":null,"not_after":null})");
  EXPECT_EQ(a.service.requests_to("PUT", "/v1/admin/orgs/acme/policies/b%2Fx").size(), 1U);
  // Stored after "b/x" and not in sorted order, so the listing below can't pass by merely keeping
  // the order of insertion.
  for (std::string_view name : {"B", "a"})
    ASSERT_TRUE(a.call("set_policy", std::string(R"({"name":")") + std::string(name) + R"(","policy":)" +
                                         std::string(valid_policy) + "}")
                    .starts_with("ok {"));
  const std::string listed = a.call("policies");
  EXPECT_TRUE(listed.starts_with(R"(ok {"B":{"allow_users":["bob"],)")) << listed;
  // Names sort by byte, with capitals first: "B", "a", "b/x".
  EXPECT_LT(listed.find(R"("a":)"), listed.find(R"("b/x":)"));

  // The name of a deletion is not trimmed.
  EXPECT_EQ(a.call("delete_policy", R"({"name":" b/x "})"),
            ui_error("denied", "access denied: invalid request", "invalid_request", 1));
  // The outer spaces reach the service as %20, so this is a different name from "b/x" and the
  // stored policy survives until the next call.
  EXPECT_EQ(a.service.requests_to("DELETE", "/v1/admin/orgs/acme/policies/%20b%2Fx%20").size(), 1U);
  EXPECT_EQ(a.call("delete_policy", R"({"name":"b/x"})"), "ok null");
  EXPECT_FALSE(a.service.admin().policies("acme")->contains("b/x"));

  // A listed policy with a key of its own makes the whole list unreadable.
  a.service.script("GET", "/v1/admin/orgs/acme/policies", {test::scripted(200, R"({"p":{"allow_users":[],"x":1}})")});
  EXPECT_EQ(a.call("policies"), ui_error("other", "invalid response: error decoding response body"));
}

TEST(AdminCommands, AuditQueriesAreClampedAndPassTheServicesVerdictOn) {
  AdminFixture a;
  // The limit is held between 1 and 1000: 0 becomes 1, and 4294967295, the largest 32-bit value,
  // becomes 1000. A null beforeSeq and an empty event are left out of the query, but 0 and -5 are
  // sent as they are. In the query a space is written as "+", unlike the %20 used in paths.
  const struct {
    std::string_view command;
    std::string_view args;
    std::string_view target;
  } cases[] = {
      {"audit", R"({"limit":0})", "/v1/admin/orgs/acme/audit?limit=1"},
      {"audit", R"({"limit":999})", "/v1/admin/orgs/acme/audit?limit=999"},
      {"audit", R"({"limit":4294967295})", "/v1/admin/orgs/acme/audit?limit=1000"},
      {"audit_page", R"({"limit":1000,"beforeSeq":null,"event":""})", "/v1/admin/orgs/acme/audit?limit=1000"},
      {"audit_page", R"({"limit":5,"beforeSeq":0,"event":"a b&c"})",
       "/v1/admin/orgs/acme/audit?limit=5&before_seq=0&event=a+b%26c"},
      {"audit_page", R"({"limit":5,"beforeSeq":-5})", "/v1/admin/orgs/acme/audit?limit=5&before_seq=-5"},
  };
  for (const auto& c : cases) {
    a.service.clear_requests();
    EXPECT_TRUE(a.call(c.command, c.args).starts_with(R"(ok {"entries":[)")) << c.args;
    const auto seen = a.service.requests();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].target, c.target);
  }

  wire::AuditEntry entry;
  entry.at = 1'700'000'000;
  entry.event = "artifact_opened";
  entry.subject = "bob";
  a.service.admin().append_audit("acme", entry);
  // The trail is read back because the service assigns the sequence number and hash that the
  // expected answer needs. Its last element is the newest entry, the one that a limit of 1
  // returns.
  const auto trail = a.service.admin().audit("acme");
  const std::string newest = a.call("audit", R"({"limit":1})");
  EXPECT_EQ(newest, R"(ok {"entries":[{"seq":)" + std::to_string(trail.back().seq) +
                        R"(,"at":1700000000,"event":"artifact_opened","subject":"bob","artifact_id":null,"txn":null,)"
                        R"("reason":null,"hash":")" +
                        trail.back().hash + R"("}],"chain_valid":true})");
  // Changing a stored entry breaks the hash chain. The command still succeeds and passes the
  // failed check on as chain_valid false.
  a.service.admin().tamper_audit("acme", trail.back().seq, "edited");
  EXPECT_TRUE(a.call("audit", R"({"limit":1})").ends_with(R"("chain_valid":false})"));
}

// ---- the export ----

struct ExportFixture : AdminFixture {
  // The base class is built first, so f.folder is ready here; chosen copies target and must stay
  // declared after it.
  fs::path target = f.folder / "out" / "trail.csv";
  fs::path chosen = target;  // what the user picks in the save dialog of every export
  // Creates just the folder; the export itself has to create the file.
  ExportFixture() { fs::create_directories(target.parent_path()); }
  // Queues the dialog's answer before the call, since the export asks for a file as one of its
  // first steps.
  std::string exported(std::string_view args = "{}") {
    f.dialogs.choose_next(chosen);
    return call("export_audit", args);
  }
  // The answer is a pair of path and number of entries, without the header line: three entries
  // give the path followed by 3.
  std::string count_answer(std::size_t lines) const {
    return "ok [" + testing::json_text(target.string()) + "," + std::to_string(lines) + "]";
  }
};

TEST(AuditExport, ASmallTrailIsWrittenCellByCell) {
  ExportFixture e;
  // A new trail already holds one entry, "org_verified", so the two added below make three.
  const std::string first_hash = e.service.admin().audit("acme").front().hash;
  wire::AuditEntry formula;
  // 951782400 is midnight UTC on 29 February 2000, so the time column must get a leap day right.
  // The other fields hold text that needs care in CSV: a leading "=" or "-", a quote and a line
  // break.
  formula.at = 951'782'400;
  formula.event = "policy_set";
  formula.subject = "=cmd";
  formula.artifact_id = "00ff";
  formula.txn = "t\"1";
  formula.reason = "-1 day\nnext";
  e.service.admin().append_audit("acme", formula);
  wire::AuditEntry early;
  // One second before the epoch, which must come out as the last second of 1969.
  early.at = -1;
  early.event = "@odd";
  e.service.admin().append_audit("acme", early);
  const auto trail = e.service.admin().audit("acme");
  ASSERT_EQ(trail.size(), 3U);

  EXPECT_EQ(e.exported(), e.count_answer(3));
  const std::string verified_at = app::format_utc_time(trail[0].at);
  // The file lists the newest entry first while trail runs from the oldest. Cells starting with
  // "=", "-" or "@" get an apostrophe in front, which makes spreadsheet programs take them as
  // text. A quote is doubled, and a line break stays inside its quoted cell.
  EXPECT_EQ(read_file(e.target),
            "seq,time_utc,event,subject,artifact_id,txn,reason,hash,chain_valid\n"
            "\"3\",\"1969-12-31T23:59:59Z\",\"'@odd\",\"\",\"\",\"\",\"\",\"" +
                trail[2].hash +
                "\",\"true\"\n"
                "\"2\",\"2000-02-29T00:00:00Z\",\"policy_set\",\"'=cmd\",\"00ff\",\"t\"\"1\",\"'-1 day\nnext\",\"" +
                trail[1].hash +
                "\",\"true\"\n"
                "\"1\",\"" +
                verified_at + "\",\"org_verified\",\"\",\"\",\"\",\"\",\"" + first_hash + "\",\"true\"\n");
  const auto shown = e.f.dialogs.shown();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().kind, "save_file");
  EXPECT_EQ(shown.back().request.title, "Save the audit trail");
  EXPECT_EQ(shown.back().request.default_name, "tuq-audit.csv");
  // reveal accepts the path because a finished export is recorded as a file the program produced.
  EXPECT_EQ(e.call("reveal", R"({"path":)" + testing::json_text(e.target.string()) + "}"), "ok null");

  // A broken chain anywhere marks every line.
  e.service.admin().tamper_audit("acme", 2, "edited");
  EXPECT_EQ(e.exported(), e.count_answer(3));
  const std::string text = read_file(e.target);
  EXPECT_EQ(text.find("\"true\"\n"), std::string::npos);
  // Matches the end of the line for entry 3 and the start of entry 2, so an entry newer than the
  // edited one is marked as well.
  EXPECT_NE(text.find(",\"false\"\n\"2\""), std::string::npos) << text;
}

TEST(AuditExport, PagesOfAThousandUpToTheNewestTenThousand) {
  // With 999 added there are 1000 entries. They fill the first page exactly, so a second request
  // is needed to learn that nothing is left. With 24999 added there are 25000, and the export
  // stops after ten pages of 1000.
  const struct {
    std::size_t trail;  // entries besides the first one
    std::size_t requests;
    std::size_t lines;
  } cases[] = {
      {999, 2, 1000},
      {24'999, 10, 10'000},
  };
  for (const auto& c : cases) {
    ExportFixture e;
    e.service.admin().append_audit_entries("acme", c.trail, "artifact_opened");
    e.service.clear_requests();
    EXPECT_EQ(e.exported(R"({"event":""})"), e.count_answer(c.lines));
    const auto pages = e.service.requests_to("GET", "/v1/admin/orgs/acme/audit");
    ASSERT_EQ(pages.size(), c.requests);
    EXPECT_EQ(pages[0].target, "/v1/admin/orgs/acme/audit?limit=1000");
    // The second page starts below the oldest entry of the first. Entries run up to trail + 1, so
    // the first page ends 999 lower: at 1 for the small case and at 24001 for the large one.
    EXPECT_EQ(pages[1].target, "/v1/admin/orgs/acme/audit?limit=1000&before_seq=" + std::to_string(c.trail + 1 - 999));
    const std::string text = read_file(e.target);
    // The extra line is the header. Counting line breaks works because these entries have none
    // inside their cells.
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), c.lines + 1);
    EXPECT_TRUE(text.substr(text.find('\n') + 1).starts_with("\"" + std::to_string(c.trail + 1) + "\""));
  }
}

TEST(AuditExport, AFailureLeavesAnExistingFileAsItWas) {
  ExportFixture e;
  std::ofstream(e.target) << "earlier export\n";
  // With the first entry this makes 1501, so the export needs two pages and can fail halfway.
  e.service.admin().append_audit_entries("acme", 1500, "artifact_opened");
  // The sign-in runs out between the first page and the second.
  std::atomic<int> accepted{0};
  // The counter lets one request with the right token through and refuses the next. It is captured
  // by reference and has to outlive the check.
  e.service.set_bearer_check(
      [&accepted](std::string_view token) { return token == "test-id-token" && accepted++ < 1; });
  EXPECT_EQ(e.exported(), ui_error("denied", "access denied: not authorized", "not_authorized", 1));
  // The refusal of the second page ends the export; no further page is requested.
  EXPECT_EQ(e.service.requests_to("GET", "/v1/admin/orgs/acme/audit").size(), 2U);
  EXPECT_EQ(read_file(e.target), "earlier export\n");
  const std::string reveal = R"({"path":)" + testing::json_text(e.target.string()) + "}";
  // The file exists, but this program run never completed it, so reveal must refuse it.
  EXPECT_TRUE(e.call("reveal", reveal).starts_with("err ")) << "not recorded as produced";

  // A folder that is not there: the system's error, and nothing left behind.
  e.service.set_bearer_check({});
  const fs::path missing = e.f.folder / "missing" / "trail.csv";
  e.chosen = missing;
  // The export reports the missing folder as an input or output error and doesn't create the
  // folder.
  const std::string failed = e.exported();
  EXPECT_TRUE(failed.starts_with(R"(err {"deny_reason":null,"exit_code":2,"io":"gone","kind":"io",)")) << failed;
  EXPECT_FALSE(fs::exists(missing.parent_path()));

  // Success replaces the earlier file whole, once it is complete.
  e.chosen = e.target;
  EXPECT_EQ(e.exported(), e.count_answer(1501));
  EXPECT_TRUE(read_file(e.target).starts_with(app::audit_csv_header));
  // Counts what is left in the folder. Any temporary file the export had forgotten there would
  // raise the count above 1 or show another name.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(e.target.parent_path())) {
    ++files;
    EXPECT_EQ(entry.path().filename(), "trail.csv");
  }
  EXPECT_EQ(files, 1U);
  EXPECT_EQ(e.call("reveal", reveal), "ok null");
  EXPECT_EQ(e.exported(), e.count_answer(1501));
  // Two exports succeeded with the same path, and the path is recorded once.
  EXPECT_EQ(e.f.app->produced_files.with([](const app::ProducedFiles& produced) { return produced.size(); }), 1U);
}

// An export goes to a folder the administrator chose, often one others read:
// it is made as any file the user saves there, and a later export keeps what
// an earlier one was given.
TEST(AuditExport, TheFileKeepsTheModeOfTheFolderItGoesTo) {
  // A new file gets 0666 without the umask bits: 022 gives 0644, 027 gives 0640 and 077 gives
  // 0600. When a file is already there its mode wins over the umask, so 0660 survives 077, but a
  // set-id bit is dropped: 04644 becomes 0644.
  const struct {
    const char* name;
    mode_t umask;
    std::optional<mode_t> earlier;  // the mode of an export already there
    mode_t expected;
  } cases[] = {
      {"new file, umask 022", 022, std::nullopt, 0644}, {"new file, umask 027", 027, std::nullopt, 0640},
      {"new file, umask 077", 077, std::nullopt, 0600}, {"earlier export readable by the group", 077, 0660, 0660},
      {"earlier export private", 022, 0600, 0600},      {"earlier export with a set-id bit", 022, 04644, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExportFixture e;
    if (c.earlier) {
      std::ofstream(e.target) << "earlier export\n";
      // The mode is set explicitly, because the one the stream creates the file with depends on
      // the umask of the test run.
      ASSERT_EQ(::chmod(e.target.c_str(), *c.earlier), 0);
    }
    // The umask belongs to the whole process, so it is changed just around the export and put back
    // before any check can leave the test.
    const mode_t before = ::umask(c.umask);
    const std::string answer = e.exported();
    ::umask(before);
    EXPECT_EQ(answer, e.count_answer(1));
    struct stat info{};
    ASSERT_EQ(::stat(e.target.c_str(), &info), 0);
    // The mask removes the file type but keeps the set-id and sticky bits, so a set-id bit that
    // survived would be noticed.
    EXPECT_EQ(info.st_mode & 07777, c.expected);
    EXPECT_TRUE(read_file(e.target).starts_with(app::audit_csv_header));
  }
}

}  // namespace
}  // namespace tuq::shell
