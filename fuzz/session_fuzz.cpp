// The "session.json" reader, from text and from the file, and the expiry and
// claims readers of the ID token it holds. A session read back must be what
// the text says and still valid; a file that gives no session is deleted.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "tuq/client/service/session.hpp"
#include "tuq/client/service/session_file.hpp"

namespace {

constexpr std::int64_t now = 1'700'000'000;

const std::filesystem::path& session_path() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("tuq-fuzz-session-" + std::to_string(::getpid()) + ".json");
  return path;
}

}  // namespace

int tuq_fuzz_one(const std::uint8_t* data, std::size_t size) {
  using namespace tuq::client;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_session_json(text);
  if (parsed) {
    auto again = parse_session_json(write_session_json(*parsed).value());
    tuq_fuzz_require(again.has_value() && *again == *parsed);
    (void)id_token_expiry(parsed->id_token);
  }
  (void)id_token_expiry(text);
  (void)parse_claims_json(text);

  const std::filesystem::path& path = session_path();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  auto loaded = load_session(path, now);
  std::error_code error;
  if (loaded) {
    tuq_fuzz_require(parsed.has_value() && *loaded == *parsed);
    tuq_fuzz_require(loaded->exp > now + session_expiry_margin);
  } else {
    tuq_fuzz_require(!std::filesystem::exists(path, error));
  }
  std::filesystem::remove(path, error);
  return 0;
}

std::vector<std::vector<std::uint8_t>> tuq_fuzz_seeds() {
  using namespace tuq::client;
  // header {"alg":"none"}, payload {"exp":1700000600,"sub":"a"}
  const std::string token = "eyJhbGciOiJub25lIn0.eyJleHAiOjE3MDAwMDA2MDAsInN1YiI6ImEifQ.c2ln";
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const Session& session : {Session{token, "https://idp.example", "alice", 1'700'000'600},
                                 Session{"x.y.z", "https://idp.example", "bob", 1'700'000'010}}) {
    const std::string text = write_session_json(session).value();
    seeds.emplace_back(text.begin(), text.end());
  }
  const std::string_view reordered = R"({"exp":1700000600,"sub":"s","issuer":"i","id_token":"a.e30.b"})";
  seeds.emplace_back(reordered.begin(), reordered.end());
  return seeds;
}
