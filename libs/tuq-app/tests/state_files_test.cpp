// The preferences and local names files: what is read from every kind of
// file, how the whole record is written, and that no write leaves a mixed or
// partial file.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "samples.hpp"
#include "temp_folder.hpp"
#include "tuq/app/local_names.hpp"
#include "tuq/app/prefs.hpp"
#include "tuq/json/codec.hpp"

namespace tuq::app {
namespace {

using testing::read_text;
using testing::TempFolder;
using testing::write_text;

// Holds the same values as samples::pending_org. Calls in this namespace find this one, and the
// test of the written registration spells out its JSON, so a value changed here or in
// onboard_request has to change there too.
PendingOrg pending_org() { return {samples::onboard_request(), "_tuq.acme.example", "tuq-verify=abc", 1'700'000'000}; }

// Sets all eight keys of the file to something other than null, so comparing the compact form
// before and after a save notices any key that is lost or altered.
Prefs filled_prefs() {
  Prefs prefs;
  prefs.recent_recipients = {"globex", "initech"};
  prefs.signing_key = "keychain:acme/00112233445566778899aabbccddeeff";
  prefs.last_policy = "engineers";
  prefs.pending_org = pending_org();
  prefs.pending_encryption_key =
      ExportedKemKey{"aabbccddeeff00112233445566778899", "/keys/acme-aabbccdd.kem.key", "/keys/acme-aabbccdd.kem.pub"};
  prefs.ask_presence = false;
  prefs.relock_minutes = 30;
  prefs.check_updates = true;
  return prefs;
}

// Records are compared through their encoded text, which also makes a failed comparison readable
// as JSON. value() takes it for granted that the encoding succeeds, so give it only records whose
// text and paths are UTF-8.
std::string compact(const Prefs& prefs) { return json::encode(prefs).value(); }

// Computed while the program starts, before any test runs, so compact has to be defined above it.
const std::string default_prefs = compact(Prefs{});

// load_prefs returns a record for every text here and reports no error. Where one value doesn't
// fit, the whole record falls back to its defaults, not just that member. A row that expects
// default_prefs therefore can't tell an empty record from a refused one; the test of the damaged
// file below makes that difference visible.
TEST(Prefs, WhatEachFileReadsAs) {
  const std::string whole = compact(filled_prefs());
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // compact form of the record read
  };
  // relock_minutes takes an unsigned 32-bit number: 4294967295 is kept, and 4294967296 is refused
  // and not wrapped to 0, which would show as 0 where the default shows null. The nested records
  // are stricter than the outer one: a pending registration or key that lacks a member voids the
  // whole file, while a missing top-level key just stays unset.
  const std::vector<Case> cases = {
      {"empty object", "{}", default_prefs},
      {"empty array", "[]", default_prefs},
      {"the written form", whole, whole},
      {"white space after", whole + " \n\t\r", whole},
      {"text after", whole + " x", default_prefs},
      {"recent recipients null", R"({"recent_recipients":null})", default_prefs},
      {"signing key null", R"({"signing_key":null,"last_policy":"p"})", compact([] {
         // Null is a valid value for an optional member and means unset, so the policy beside it
         // survives. The list of recipients isn't optional, which is why null there voids the file
         // in the row above.
         Prefs p;
         p.last_policy = "p";
         return p;
       }())},
      {"relock -1", R"({"relock_minutes":-1})", default_prefs},
      {"relock 1.5", R"({"relock_minutes":1.5})", default_prefs},
      {"relock 2^32", R"({"relock_minutes":4294967296})", default_prefs},
      {"relock 2^32-1", R"({"relock_minutes":4294967295})", compact([] {
         // The largest value that still fits, one below the refused 2^32.
         Prefs p;
         p.relock_minutes = 4294967295U;
         return p;
       }())},
      {"key repeated", R"({"last_policy":"a","last_policy":"b"})", default_prefs},
      {"unknown key skipped", R"({"colour":{"a":[1]},"check_updates":false})", compact([] {
         // The value of an unknown key is skipped whole, however deeply nested, and the keys after
         // it are still read.
         Prefs p;
         p.check_updates = false;
         return p;
       }())},
      {"array of three", R"([["x"],"k","p"])", compact([] {
         // An array gives the members by position. Three values fill the first three members and
         // the rest keep their defaults; nine are refused because the record has eight.
         Prefs p;
         p.recent_recipients = {"x"};
         p.signing_key = "k";
         p.last_policy = "p";
         return p;
       }())},
      {"array of nine", R"([[],null,null,null,null,null,null,null,null])", default_prefs},
      {"pending org without registered_at",
       R"({"pending_org":{"request":{"service_url":"s","registry_key":"r","org_id":"o","display_name":"d",)"
       R"("domain":"m","idp_issuer":"i","idp_client_id":"c"},"txt_name":"n","txt_value":"v"}})",
       default_prefs},
      {"pending key of two elements", R"({"pending_encryption_key":["id","/a"]})", default_prefs},
      {"not JSON", "desktop", default_prefs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder because load_prefs moves a damaged file aside, and a copy left
    // by one case must not be there for the next.
    TempFolder folder;
    write_text(folder / "desktop.json", c.text);
    EXPECT_EQ(compact(load_prefs(folder / "desktop.json")), c.expected);
  }
}

TEST(Prefs, ASavedFileHoldsEveryKeyPrettyWithoutAFinalLineBreak) {
  TempFolder folder;
  // The config folder doesn't exist yet, so the save has to create it.
  const auto path = folder / "config" / "desktop.json";
  Prefs prefs;
  prefs.recent_recipients = {"globex"};
  prefs.relock_minutes = 15;
  ASSERT_TRUE(save_prefs(prefs, path));
  // Unset optionals are written as null and not left out, so the key set on disk is the same
  // whatever the user has chosen. The text is compared exactly: indent, order and the missing
  // final line break all count.
  EXPECT_EQ(read_text(path),
            "{\n"
            "  \"recent_recipients\": [\n"
            "    \"globex\"\n"
            "  ],\n"
            "  \"signing_key\": null,\n"
            "  \"last_policy\": null,\n"
            "  \"pending_org\": null,\n"
            "  \"pending_encryption_key\": null,\n"
            "  \"ask_presence\": null,\n"
            "  \"relock_minutes\": 15,\n"
            "  \"check_updates\": null\n"
            "}");
  struct stat info{};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permissions. Only the owner may read or write
  // the file.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  EXPECT_EQ(compact(load_prefs(path)), compact(prefs));

  // A nested record is one level deeper; everything read back.
  ASSERT_TRUE(save_prefs(filled_prefs(), path));
  EXPECT_NE(read_text(path).find("  \"pending_org\": {\n    \"request\": {\n      \"service_url\": "),
            std::string::npos);
  EXPECT_EQ(compact(load_prefs(path)), compact(filled_prefs()));
}

TEST(Prefs, AnUnknownKeyIsGoneAfterTheNextSave) {
  TempFolder folder;
  const auto path = folder / "desktop.json";
  write_text(path, R"({"theme":"dark","last_policy":"p"})");
  // Loading already drops the theme key, because the record has no member to hold it. The save
  // then writes the record alone and doesn't merge it with what is on disk.
  Prefs prefs = load_prefs(path);
  ASSERT_TRUE(save_prefs(prefs, path));
  EXPECT_EQ(read_text(path).find("theme"), std::string::npos);
}

// The order matters here: the load moves the damaged file to damaged_copy_path and returns
// defaults, and only then does a save write a new file under the old name. Without the move, that
// save would destroy the only copy of the user's text.
TEST(Prefs, ADamagedFileIsKeptAsideNotOverwritten) {
  TempFolder folder;
  const auto path = folder / "desktop.json";
  const std::string damaged = R"({"recent_recipients":null,"signing_key":"keychain:acme/00"})";
  write_text(path, damaged);
  const Prefs prefs = load_prefs(path);
  EXPECT_EQ(compact(prefs), default_prefs);
  EXPECT_EQ(read_text(damaged_copy_path(path)), damaged);
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_TRUE(save_prefs(prefs, path));
  EXPECT_EQ(read_text(damaged_copy_path(path)), damaged);

  // Not UTF-8 counts as damaged too; a missing file leaves nothing behind.
  write_text(path, "{\"last_policy\":\"\xff\"}");
  // The second damaged file goes to the same path as the first, so one copy is kept, the latest.
  EXPECT_EQ(compact(load_prefs(path)), default_prefs);
  EXPECT_EQ(read_text(damaged_copy_path(path)), "{\"last_policy\":\"\xff\"}");
  // Neither the file nor its folder exists, and the load must not count that as damage.
  const auto missing = folder / "other" / "desktop.json";
  EXPECT_EQ(compact(load_prefs(missing)), default_prefs);
  EXPECT_FALSE(std::filesystem::exists(damaged_copy_path(missing)));
}

TEST(Prefs, AFailedSaveLeavesTheFileAsItWas) {
  TempFolder folder;
  const auto path = folder / "desktop.json";
  ASSERT_TRUE(save_prefs(filled_prefs(), path));
  const std::string before = read_text(path);

  // The byte 0xff can't occur in UTF-8, so the record has no JSON form and the save is refused
  // with the file still whole. The message speaks of a path because secret_file is one.
  Prefs not_utf8 = filled_prefs();
  not_utf8.pending_encryption_key->secret_file = std::string("/keys/\xff.kem.key");
  auto refused = save_prefs(not_utf8, path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(read_text(path), before);

  if (::geteuid() != 0) {  // root writes anywhere
    // The folder can be listed and entered but not written to, so no entry can be created or
    // replaced in it. The file itself stays writable to its owner: the save must fail on the
    // folder and not fall back to writing the old file in place.
    std::filesystem::permissions(folder.path(),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // An EXPECT and not an ASSERT, so that the test goes on to restore the permissions even when
    // this check fails. Without them the folder's contents couldn't be deleted.
    EXPECT_FALSE(save_prefs(Prefs{}, path));
    std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_all);
    EXPECT_EQ(read_text(path), before);
  }
  // Neither the refused nor the failed save may leave a temporary file behind under either of
  // these prefixes.
  for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp") ||
                 entry.path().filename().string().starts_with(".tuq-partial-"))
        << entry.path();
}

// Both threads write different records to the same path. Which one ends up on disk is a matter of
// timing, so the test accepts either, but not a mixture and not the defaults.
TEST(Prefs, SavesFromTwoThreadsLeaveOneWholeRecord) {
  TempFolder folder;
  const auto path = folder / "desktop.json";
  Prefs first = filled_prefs();
  Prefs second;
  second.recent_recipients = {"x", "y", "z"};
  second.check_updates = false;
  const auto saver = [&](const Prefs& prefs) {
    // The result of each save is dropped on purpose: only the state after both threads have
    // finished is judged.
    for (int i = 0; i < 50; ++i) (void)save_prefs(prefs, path);
  };
  // std::thread copies its arguments, so std::cref passes the records by reference. They outlive
  // the threads because both are joined below.
  std::thread one(saver, std::cref(first));
  std::thread two(saver, std::cref(second));
  one.join();
  two.join();
  const std::string text = read_text(path);
  // Parsed directly and not through load_prefs, which would turn a broken file into defaults and
  // hide the reason for the failure.
  auto read = parse_prefs_json(text);
  ASSERT_TRUE(read) << text;
  const std::string got = compact(*read);
  EXPECT_TRUE(got == compact(first) || got == compact(second)) << got;
  // The only entry left is the file itself: no temporary file and no copy set aside as damaged.
  for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
    EXPECT_EQ(entry.path().filename(), "desktop.json");
}

// A new recipient goes to the front and the ninth falls off the end, so after org1 to org9 the
// list runs from org9 down to org2 and org1 is gone.
TEST(Prefs, RememberingASendKeepsEightDistinctRecipientsNewestFirst) {
  Prefs prefs;
  for (int i = 1; i <= 9; ++i) remember_send_choices(prefs, "org" + std::to_string(i), "k" + std::to_string(i), "p");
  EXPECT_EQ(prefs.recent_recipients,
            (std::vector<std::string>{"org9", "org8", "org7", "org6", "org5", "org4", "org3", "org2"}));
  // A recipient already in the list moves to the front and isn't added again, so the other seven
  // keep their order and none drops out.
  remember_send_choices(prefs, "org5", "keychain:acme/ff", "engineers");
  EXPECT_EQ(prefs.recent_recipients,
            (std::vector<std::string>{"org5", "org9", "org8", "org7", "org6", "org4", "org3", "org2"}));
  EXPECT_EQ(prefs.signing_key, "keychain:acme/ff");
  EXPECT_EQ(prefs.last_policy, "engineers");
  // Names are compared with their case, so ORG5 is a new entry in front of org5. That makes nine,
  // and org2 falls off.
  remember_send_choices(prefs, "ORG5", "k", "p");
  EXPECT_EQ(prefs.recent_recipients.front(), "ORG5");
  EXPECT_EQ(prefs.recent_recipients[1], "org5");
  EXPECT_EQ(prefs.recent_recipients.size(), 8U);
}

TEST(Prefs, ThePendingRegistrationIsWrittenAsTheInterfaceReadsIt) {
  // Compared as exact text, so the order of the keys counts as well as their names and values.
  EXPECT_EQ(*write_pending_org(pending_org()),
            R"({"request":{"service_url":"https://tuq.example.com:8443","registry_key":")" + std::string(64, 'b') +
                R"(","org_id":"acme","display_name":"Acme Ltd","domain":"acme.example",)"
                R"("idp_issuer":"https://idp.acme.example","idp_client_id":"tuq","group_claim":"roles",)"
                R"("key_agent_url":"https://agent.acme.example","dev":true,"default_output_dir":"/srv/out"},)"
                R"("txt_name":"_tuq.acme.example","txt_value":"tuq-verify=abc","registered_at":1700000000})");
  // Optional members that are unset keep their keys and are written as null, in contrast to
  // UiError, which leaves some unset keys out.
  OnboardRequest request = samples::onboard_request();
  request.group_claim.reset();
  request.key_agent_url.reset();
  request.default_output_dir.reset();
  EXPECT_NE(json::encode(request)->find(R"("group_claim":null,"key_agent_url":null,"dev":true,)"
                                        R"("default_output_dir":null})"),
            std::string::npos);
  EXPECT_TRUE(json::encode(request, json::Style::pretty)->starts_with("{\n  \"service_url\": "));
}

// ---- local names ----

std::string id_of(int n) {
  // Room for 32 hexadecimal digits and the terminating zero. The padding makes the ids sort as
  // text in the same order as their numbers, which the tests of the order and of the smallest id
  // rely on: id_of(10) ends in 0a and sorts after id_of(9).
  char text[33];
  std::snprintf(text, sizeof text, "%032x", n);
  return text;
}

// As with the preferences, every text gives a record, and one that doesn't fit gives an empty map.
// The number in place of a name also drops the good entry beside it, so a map is never half read.
TEST(LocalNames, WhatEachFileReadsAs) {
  struct Case {
    const char* name;
    std::string text;
    std::map<std::string, std::string> expected;
  };
  // Repeats are treated differently at the two levels: an id given twice in the map keeps its
  // later name, while the key names given twice voids the file. In array form the record has one
  // member, so a second element is refused.
  const std::vector<Case> cases = {
      {"empty object", "{}", {}},
      {"empty array", "[]", {}},
      {"object without names", R"({"other":1})", {}},
      {"names", R"({"names":{"b":"2.pdf","a":"1.pdf"},"x":null})", {{"a", "1.pdf"}, {"b", "2.pdf"}}},
      {"array of one map", R"([{"a":"1.pdf"}])", {{"a", "1.pdf"}}},
      {"array of two", R"([{},{}])", {}},
      {"an id twice keeps the later", R"({"names":{"a":"1","a":"2"}})", {{"a", "2"}}},
      {"a number as name", R"({"names":{"a":"1.pdf","b":7}})", {}},
      {"names twice", R"({"names":{},"names":{}})", {}},
      {"names null", R"({"names":null})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    write_text(folder / "history.json", c.text);
    EXPECT_EQ(load_local_names(folder / "history.json").names, c.expected);
  }
  TempFolder folder;
  // A missing file reads as an empty map, the same as an empty object.
  EXPECT_TRUE(load_local_names(folder / "history.json").names.empty());
}

// put_local_name changes the map and writes the file on each call, creating the folder the first
// time. Id 2 is recorded first and still comes second in the file, and its second name replaces
// the first without adding an entry.
TEST(LocalNames, RecordingRewritesTheWholeFileInIdOrder) {
  TempFolder folder;
  const auto path = folder / "conf" / "history.json";
  LocalNames names;
  put_local_name(names, path, id_of(2), "b.pdf");
  put_local_name(names, path, id_of(1), "a \"quoted\".pdf");
  put_local_name(names, path, id_of(2), "b2.pdf");
  EXPECT_EQ(read_text(path), "{\n  \"names\": {\n    \"" + id_of(1) + "\": \"a \\\"quoted\\\".pdf\",\n    \"" +
                                 id_of(2) + "\": \"b2.pdf\"\n  }\n}");
  EXPECT_EQ(load_local_names(path), names);
  EXPECT_EQ(local_name_for(names, id_of(2)), "b2.pdf");
  // 0xabc is chosen because its digits are letters, so changing the case gives a different text.
  // Ids are matched exactly, and the upper-case form finds nothing.
  std::string upper = id_of(0xabc);
  put_local_name(names, path, upper, "c.pdf");
  // toupper is undefined for negative values other than EOF, and char may be signed, hence the
  // cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(local_name_for(names, upper), std::nullopt);
}

// The limit is applied before the new name is stored: a map that already holds 5000 loses its
// smallest id, and then the entry is written. The three cases show what follows from that order
// for a new id, one already present and the smallest itself.
TEST(LocalNames, AtFiveThousandTheSmallestIdGoesFirst) {
  TempFolder folder;
  const auto path = folder / "history.json";
  // Fills the map directly, because put_local_name would write the file 5000 times.
  const auto full = [] {
    LocalNames names;
    for (int i = 1; i <= 5000; ++i) names.names.emplace(id_of(i), "f");
    return names;
  };
  LocalNames names = full();
  // A new id: 5000 entries drop to 4999 when id 1 goes, and id 9000 brings them back to 5000.
  put_local_name(names, path, id_of(9000), "new");
  EXPECT_EQ(names.names.size(), 5000U);
  EXPECT_FALSE(names.names.contains(id_of(1)));

  names = full();
  // Id 10 is already in the map, so storing it only replaces its name. Id 1 has gone all the same,
  // which leaves 4999.
  put_local_name(names, path, id_of(10), "again");
  EXPECT_EQ(names.names.size(), 4999U);
  EXPECT_FALSE(names.names.contains(id_of(1)));

  names = full();
  // The smallest id is removed and then stored again with its new name, so the count is back at
  // 5000 and nothing else is lost.
  put_local_name(names, path, id_of(1), "back");
  EXPECT_EQ(names.names.size(), 5000U);
  EXPECT_EQ(local_name_for(names, id_of(1)), "back");
  EXPECT_EQ(load_local_names(path), names);
}

// Each thread has a map of its own and shares only the path. A write replaces the file and doesn't
// merge with it, so the last one on disk is the final write of one thread, made when its map held
// all 40 names.
TEST(LocalNames, WritesFromTwoThreadsLeaveOneWholeMap) {
  TempFolder folder;
  const auto path = folder / "history.json";
  const auto writer = [&](int base) {
    LocalNames names;
    for (int i = 0; i < 40; ++i) put_local_name(names, path, id_of(base + i), "n" + std::to_string(base + i));
  };
  std::thread one(writer, 0);
  std::thread two(writer, 1000);
  one.join();
  two.join();
  auto read = parse_local_names_json(read_text(path));
  ASSERT_TRUE(read) << read_text(path);
  ASSERT_EQ(read->names.size(), 40U);
  // The map is ordered by id, so its first entry tells whose write came last: id 0 for the first
  // thread, id 1000 for the second. All 40 names must then come from that same thread.
  const int base = read->names.begin()->first == id_of(0) ? 0 : 1000;
  for (int i = 0; i < 40; ++i) EXPECT_EQ(local_name_for(*read, id_of(base + i)), "n" + std::to_string(base + i));
}

// The parent of the path is a plain file, so no folder can be made there and the write fails, even
// for root. put_local_name gives the caller no error to handle; the name stays usable until the
// program ends.
TEST(LocalNames, AFailedWriteKeepsTheNameInMemory) {
  TempFolder folder;
  const auto blocker = folder / "file";
  write_text(blocker, "x");
  LocalNames names;
  put_local_name(names, blocker / "history.json", id_of(1), "a.pdf");
  EXPECT_EQ(local_name_for(names, id_of(1)), "a.pdf");
}

}  // namespace
}  // namespace tuq::app
