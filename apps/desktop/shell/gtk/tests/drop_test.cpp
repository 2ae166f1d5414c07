/*
 * Checks the two steps that turn a file drop into an event for the page. local_paths_from_uri_list
 * reduces the dropped URI list to paths on this computer, given its host name, and
 * drop_event_payload writes those paths as JSON, or gives nothing when none can be told. Two
 * table-driven tests cover each step by itself, and the last test feeds the first step's result
 * into the second.
 */
#include "tuq/shell/gtk/drop.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tuq::shell::gtk {
namespace {

using namespace std::string_literals;

struct UriListCase {
  const char* name;
  // A std::string, not a C string, because one case holds a NUL byte in mid-line; its s suffix
  // keeps the bytes after the NUL, which a plain literal would lose.
  std::string uri_list;
  std::vector<std::string> paths;
};

TEST(DroppedUriList, KeepsTheLocalFilesInOrder) {
  // A refused line does not spoil its neighbours: of the five lines in the bad-escapes case only
  // the last gives a path, /ok.tuq.
  const std::vector<UriListCase> cases = {
      {"one file", "file:///home/ann/report.tuq\r\n", {"/home/ann/report.tuq"}},
      {"escaped space and non-ASCII",
       "file:///home/ann/My%20Files/%C3%A9t%C3%A9.tuq\r\n",
       {"/home/ann/My Files/\u00e9t\u00e9.tuq"}},
      {"localhost and this computer's name count as local",
       "file://localhost/a.tuq\r\nfile://LocalHost/b.tuq\r\nfile://desk/c.tuq\r\nfile://DESK/d.tuq\r\n",
       {"/a.tuq", "/b.tuq", "/c.tuq", "/d.tuq"}},
      {"another computer's files are not reachable", "file://otherhost/share/a.tuq\r\nfile:///b.tuq\r\n", {"/b.tuq"}},
      {"other schemes are left out",
       "http://example.com/a.tuq\r\nhttps://example.com/b.tuq\r\nsmb://server/c.tuq\r\nfile:///d.tuq\r\n",
       {"/d.tuq"}},
      {"comments, blank lines and surrounding blanks",
       "# dragged from the file manager\r\n\r\n  file:///a.tuq  \r\n\t\r\n#file:///commented.tuq\r\nfile:///b.tuq",
       {"/a.tuq", "/b.tuq"}},
      {"LF and CRLF line ends, no final line end",
       "file:///a.tuq\nfile:///b.tuq\r\nfile:///c.tuq",
       {"/a.tuq", "/b.tuq", "/c.tuq"}},
      {"text that is no file URI",
       "/home/ann/plain-path.tuq\r\nfile:relative.tuq\r\nfile://\r\nnot a uri at all\r\n",
       {}},
      {"bad escapes, an escaped slash or NUL, a fragment",
       "file:///a%zz.tuq\r\nfile:///a%2Fb.tuq\r\nfile:///a%00b.tuq\r\nfile:///a.tuq#page\r\nfile:///ok.tuq\r\n",
       {"/ok.tuq"}},
      {"a NUL byte inside a line", "file:///a.tuq\0/etc/passwd\r\nfile:///b.tuq\r\n"s, {"/b.tuq"}},
      {"a file name that is not UTF-8 is still a local file", "file:///tmp/%FF.tuq\r\n", {"/tmp/\xff.tuq"}},
      {"nothing at all", "", {}},
      {"only line ends", "\r\n\r\n\n", {}},
  };
  for (const auto& c : cases) {
    // The host name is passed in as "desk", so the result does not depend on the machine that runs
    // the test.
    EXPECT_EQ(local_paths_from_uri_list(c.uri_list, "desk"), c.paths) << c.name;
  }
}

TEST(DroppedUriList, WithoutAHostNameOnlyLocalhostCounts) {
  EXPECT_EQ(local_paths_from_uri_list("file://desk/a.tuq\r\nfile://localhost/b.tuq\r\n", ""),
            std::vector<std::string>{"/b.tuq"});
}

struct PayloadCase {
  const char* name;
  std::vector<std::string> paths;
  // std::nullopt means that no event is due, which differs from a payload with an empty paths
  // list.
  std::optional<std::string> payload;
};

TEST(DropEventPayload, CarriesTheDroppedPathsAsJson) {
  // Paths that the URI step keeps can still be dropped here, since JSON text has to be UTF-8: in
  // "\xc3(" the first byte opens a two-byte sequence that "(" cannot continue.
  const std::vector<PayloadCase> cases = {
      {"two paths in order",
       {"/home/ann/b.tuq", "/home/ann/a.pdf"},
       R"({"type":"drop","paths":["/home/ann/b.tuq","/home/ann/a.pdf"]})"},
      {"quotes, backslashes and control characters are escaped",
       {"/tmp/say \"hi\"\\\n.tuq"},
       R"({"type":"drop","paths":["/tmp/say \"hi\"\\\n.tuq"]})"},
      {"non-ASCII is kept as it is", {"/tmp/été.tuq"}, R"({"type":"drop","paths":["/tmp/été.tuq"]})"},
      {"a path that is not UTF-8 is left out, the others stay",
       {"/tmp/\xff.tuq", "/tmp/ok.tuq", "/tmp/\xc3(.tuq"},
       R"({"type":"drop","paths":["/tmp/ok.tuq"]})"},
      {"only paths that are not UTF-8: nothing to tell", {"/tmp/\xff.tuq"}, std::nullopt},
      {"no paths: nothing to tell", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(drop_event_payload(c.paths), c.payload) << c.name;
  }
}

TEST(DropEventPayload, ADropOfOnlyWebLinksTellsNothing) {
  // Both lines fall out, the first by its scheme and the second because its host "far" is neither
  // localhost nor "desk", so paths is empty.
  const auto paths = local_paths_from_uri_list("http://example.com/a.tuq\r\nfile://far/b.tuq\r\n", "desk");
  EXPECT_EQ(drop_event_payload(paths), std::nullopt);
}

}  // namespace
}  // namespace tuq::shell::gtk
