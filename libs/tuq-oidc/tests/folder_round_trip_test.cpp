// Folders made at test time, sealed and opened against the loopback service
// and key agent: what opens is, byte for byte, what was sent, and a name the
// entry rule refuses is refused when it is sent, with its message.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "client/checked_file.hpp"
#include "oidc/test_browser.hpp"
#include "oidc/test_identity_provider.hpp"
#include "org_fixture.hpp"
#include "tuq/client/open/org_open.hpp"
#include "tuq/client/send/seal.hpp"
#include "tuq/client/service/session.hpp"
#include "tuq/crypto/envelope.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/oidc/sign_in.hpp"
#include "common/outside_tools.hpp"

namespace tuq::client {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_text;
using testing::token_bound_to_exchange;
using testing::tree_of;
using testing::write_text;

// Seals as sender-co and opens as acme, so one test drives both halves against the same loopback
// servers. The provider, browser and cancel signal are members because the sign-in callback
// reaches them through this while an open runs.
class FolderRoundTrip : public testing::OrgExchange {
 protected:
  // Both servers get the same check, so an open succeeds only when the token fits the exchange in
  // the eyes of the service and of the key agent.
  FolderRoundTrip() {
    service.set_release_token_check(token_bound_to_exchange);
    agent.set_release_token_check(token_bound_to_exchange);
  }

  // Passes a failure on unchanged, because the refusal test compares its message word for word.
  std::expected<fs::path, ClientError> seal(const fs::path& input) {
    ServiceClient sending = client_for("sender-co");
    auto result = seal_file(sending, seal_request(input, sender_key()));
    if (!result) return std::unexpected(std::move(result.error()));
    return result->path;
  }

  // Takes the checked identity from the file as it stands at the call, so the open is always asked
  // for the file now at the path. Results land in scratch/opened under the name of what was sent.
  std::expected<OpenedFile, ClientError> open(const fs::path& file) {
    const ClientConfig config = config_for("acme", idp.issuer());
    auto http = protocol::build_http_client(true);
    // The configuration is copied into the callback, which is then moved into the open; the token
    // is fetched only when the open calls it with a nonce.
    ReleaseSignIn sign_in = [this, config](std::string nonce) -> std::expected<std::string, ClientError> {
      // Signing in has three steps: org_sign_in prepares a starter or fails, the starter takes the
      // nonce and gives a task, and running the task yields the token or an error.
      auto starter = oidc::org_sign_in(config, *oidc::build_http_client(true), oidc::BrowserMethod{browser.opener()});
      if (!starter) return std::unexpected(starter.error());
      oidc::SignInTask task = (*starter)(std::move(nonce));
      return task(cancel);
    };
    return open_org_file(config, *http, file, test::checked_id_of(file), OpenTarget{scratch / "opened"},
                         std::move(sign_in), [](const OpenStage&) {});
  }

  // Every file of both trees equal, read in pieces (a large file is never held whole).
  static void expect_same_bytes(const fs::path& sent, const fs::path& opened) {
    // The loop below walks only the sent tree, so an extra entry on the opened side can be noticed
    // only here. A fatal assertion leaves this helper, not the test that called it.
    ASSERT_EQ(tree_of(opened), tree_of(sent));
    std::vector<char> left(1 << 20), right(1 << 20);
    for (const auto& entry : fs::recursive_directory_iterator(sent)) {
      if (!entry.is_regular_file()) continue;
      const fs::path other = opened / fs::relative(entry.path(), sent);
      // Reading stops at the end of the sent file, so without this check extra bytes at the end of
      // the opened one would go unseen.
      ASSERT_EQ(fs::file_size(other), entry.file_size()) << other;
      FileHandle a(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC));
      FileHandle b(::open(other.c_str(), O_RDONLY | O_CLOEXEC));
      while (true) {
        const ssize_t got = ::read(a.fd(), left.data(), left.size());
        ASSERT_GE(got, 0);
        if (got == 0) break;
        // Asks for exactly as many bytes as the first read gave, which keeps the two buffers
        // aligned; a shorter answer fails the test.
        ASSERT_EQ(::read(b.fd(), right.data(), static_cast<std::size_t>(got)), got);
        ASSERT_EQ(std::memcmp(left.data(), right.data(), static_cast<std::size_t>(got)), 0) << other;
      }
    }
  }

  oidc::test::TestIdentityProvider idp;
  oidc::test::TestBrowser browser;
  oidc::CancelSignal cancel;
};

void make_many(const fs::path& folder, int count) {
  for (int i = 0; i < count; ++i)
    write_text(folder / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".txt"),
               "file " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 300), 'x'));
}

// Files whose names Python spells, with the joiners and soft hyphens of real
// names: Persian, Hindi, Malayalam, emoji sequences, German.
void make_names_with_python(const fs::path& folder) {
  // The script changes into this folder, so it has to exist before Python starts.
  fs::create_directories(folder);
  // The doubled backslashes leave the escapes for Python to decode, so Python and not this
  // compiler spells the names. Each name is used twice, for a folder ending in .d and for the file
  // inside it.
  const std::string script =
      "import os, sys\n"
      "os.chdir(sys.argv[1])\n"
      "names = ['\\u0645\\u06cc\\u200c\\u062e\\u0648\\u0627\\u0647\\u0645.pdf',\n"
      "         '\\u0930\\u200d\\u094d\\u092f \\u0939\\u093f\\u0928\\u094d\\u0926\\u0940.txt',\n"
      "         '\\u0d28\\u0d4d\\u200d \\u0d2e\\u0d32\\u0d2f\\u0d3e\\u0d33\\u0d02.txt',\n"
      "         '\\U0001F469\\u200d\\U0001F4BB', 'Donau\\u00addampf\\u00adschiff.odt']\n"
      "for name in names:\n"
      "    os.makedirs(name + '.d')\n"
      "    with open(os.path.join(name + '.d', name), 'w', encoding='utf-8') as out: out.write(name)\n";
  // Kept beside the folder rather than in it, or the script itself would be sealed with the names.
  const fs::path program = folder.parent_path() / "names.py";
  write_text(program, script);
  ASSERT_EQ(tuq::testing::run_tool(("python3 '" + program.string() + "' '" + folder.string() + "'").c_str()), 0);
  // One .d folder for each of the five names: a smaller count would mean that two of them had
  // fallen together.
  EXPECT_EQ(names_in(folder).size(), 5u);
}

TEST_F(FolderRoundTrip, WhatOpensIsWhatWasSent) {
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"nested",
       [](const fs::path& at) {
         write_text(at / "B.txt", "upper");
         write_text(at / "a.txt", "lower");
         write_text(at / "sub" / "deeper" / "c.bin", std::string(300000, 'c'));
       }},
      {"Unicode names in NFC and NFD",
       [](const fs::path& at) {
         // These two names look alike but differ in bytes (C3 A9 against 65 CC 81), so normalising
         // names at either end would merge them and fail the comparison.
         write_text(at / "caf\u00e9.txt", "composed");
         write_text(at / "cafe\u0301.txt", "decomposed");
         write_text(at / "\u65e5\u672c" / "\u00c5ngstr\u00f6m", "nested");
       }},
      {"names differing in letter case",
       [](const fs::path& at) {
         // Needs a file system that tells letter case apart; elsewhere each pair would become one
         // entry before anything is sealed.
         write_text(at / "Makefile", "upper");
         write_text(at / "makefile", "lower");
         write_text(at / "Docs" / "a.txt", "A");
         write_text(at / "docs" / "b.txt", "B");
       }},
      {"empty folder", [](const fs::path& at) { fs::create_directories(at); }},
      {"empty subfolders",
       [](const fs::path& at) {
         // No file lies below "three" or "other", so these folders can arrive only if empty
         // folders are recorded in their own right.
         fs::create_directories(at / "one" / "two" / "three");
         fs::create_directories(at / "other");
         write_text(at / "one" / "file", "x");
       }},
      {"names from every language, made by Python", [](const fs::path& at) { make_names_with_python(at); }},
      {"10,000 small files", [](const fs::path& at) { make_many(at, 10000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The index comes from the element's address, so c must stay a reference into the vector; a
    // copy would give a meaningless number.
    const fs::path input = scratch / "in" / ("case" + std::to_string(&c - cases.data()));
    c.make(input);
    auto file = seal(input);
    ASSERT_TRUE(file) << file.error().message();
    auto opened = open(*file);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->path, scratch / "opened" / input.filename());
    expect_same_bytes(input, opened->path);
    // Clearing the result lets the next line show that the open left nothing else behind, and
    // gives the next case an empty destination.
    fs::remove_all(opened->path);
    EXPECT_TRUE(names_in(scratch / "opened").empty());
  }
}

TEST_F(FolderRoundTrip, NamesTheRuleRefusesAreRefusedWhenSent) {
  struct Case {
    std::string label;
    std::string entry;  // below the folder
    std::string reason;
    std::string shown;  // the entry as the refusal quotes it; the entry itself when empty
  };
  // An empty "shown" means that the refusal quotes the entry as it is, even for the trailing
  // no-break space; the others expect the invisible character spelled out as <U+...>.
  const std::vector<Case> cases = {
      {"right-to-left override", "invoice\u202efdp.exe",
       "its name holds an invisible character (U+202E, right-to-left override) after \"invoice\"",
       "invoice<U+202E>fdp.exe"},
      {"zero-width space", "sub/a\u200bb",
       "its name holds an invisible character (U+200B, zero-width space) after \"a\"", "sub/a<U+200B>b"},
      {"tag characters", "sub/a\U000E0041", "its name holds an invisible tag character (U+E0041) after \"a\"",
       "sub/a<U+E0041>"},
      {"trailing no-break space", "report\u00a0", "its name ends with an invisible character (U+00A0, no-break space)",
       ""},
      {"device name", "sub/aux.c", "reserved device name", ""},
      {"colon", "a:b", "its name holds the character \":\" (U+003A) after \"a\"", ""},
  };
  // Added only to reasons that begin with "its name". For "a:b" the message thus ends in: after
  // "a": rename it and choose the folder again. The device name refusal ends at its reason.
  const std::string way_on = ": rename it and choose the folder again";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path input = scratch / "refused" / ("case" + std::to_string(&c - cases.data()));
    // An acceptable neighbour: a single refused name stops the whole folder, not just its own
    // entry.
    write_text(input / "fine.txt", "x");
    write_text(input / c.entry, "x");
    auto file = seal(input);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), "configuration error: cannot send " +
                                          (input / (c.shown.empty() ? c.entry : c.shown)).string() + ": " + c.reason +
                                          (c.reason.starts_with("its name") ? way_on : ""));
  }
  // The protected file would stand beside the input, so its absence shows that the refusal left no
  // output.
  EXPECT_FALSE(fs::exists(scratch / "refused" / "case0.tuq"));
}

// A file past 4 GiB goes in the Zip64 form both ways. Sparse where the disk
// allows: random blocks between holes keep it within the expansion budget.
TEST_F(FolderRoundTrip, AFileLargerThanFourGibibytes) {
  // 4,294,979,641 bytes, just more than a 32-bit size field can hold.
  constexpr std::uint64_t size = (std::uint64_t{4} << 30) + 12345;
  struct statvfs space{};
  ASSERT_EQ(::statvfs(scratch.path().c_str(), &space), 0);
  const std::uint64_t available = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
  // Allows for the input, the protected file and the opened result at full size, about 12 GiB,
  // although the input itself is sparse.
  if (available < 3 * size) GTEST_SKIP() << "needs " << 3 * size << " bytes free, has " << available;
  const fs::path input = scratch / "in" / "large";
  fs::create_directories(input);
  {
    // The inner block ends the handle's life before the folder is sealed.
    FileHandle out(::open((input / "sparse.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(out.is_open());
    // A fixed seed gives the same bytes on every run.
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> block((1 << 20) / 8);
    // One random MiB at the start of every 64 MiB gives 64 blocks, the last at 4032 MiB; a block
    // at 4 GiB would run past the end, as only 12,345 bytes remain there.
    for (std::uint64_t at = 0; at + (1 << 20) < size; at += std::uint64_t{64} << 20) {
      for (auto& word : block) word = random();
      ASSERT_EQ(::pwrite(out.fd(), block.data(), 1 << 20, static_cast<off_t>(at)), 1 << 20);
    }
    // Extends the file from the end of the last block to its full size, so the tail is a hole that
    // reads as zeros.
    ASSERT_EQ(::ftruncate(out.fd(), static_cast<off_t>(size)), 0);
  }
  write_text(input / "small.txt", "beside it");
  auto file = seal(input);
  ASSERT_TRUE(file) << file.error().message();
  auto opened = open(*file);
  ASSERT_TRUE(opened) << opened.error().message();
  expect_same_bytes(input, opened->path);
}

}  // namespace
}  // namespace tuq::client
