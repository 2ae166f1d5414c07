// A request body that carries a password leaves no copy of it in this
// process once the request is answered: neither in libcurl's blocks (a small
// body travels in the block of the request head) nor anywhere else. The
// server runs in a child process, so that what it received is not in this
// process's memory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/memory_scan.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/crypto/secret.hpp"
#include "tuq/protocol/http_client.hpp"

namespace tuq::protocol {
namespace {

// The scan the tests below rely on finds what it is looking for: copies
// planted on the heap, in static data, on the stack and in a mapping of their
// own, some lying across the boundary of two of the scan's reads, each secret
// counted on its own in one pass.
std::uint8_t planted_in_static_data[64];

void plant(std::uint8_t* at, const testing::MaskedSecret& secret) {
  for (std::size_t i = 0; i < secret.masked.size(); ++i)
    at[i] = static_cast<std::uint8_t>(secret.masked[i] ^ secret.mask);
}

testing::MaskedSecret random_secret(std::size_t length) {
  crypto::SecretBytes bytes(length);
  crypto::system_random().fill(bytes.mutable_view());
  return testing::masked_secret(bytes.data(), bytes.size());
}

TEST(MemoryScan, FindsEveryPlantedCopyOfEachSecret) {
  const std::vector<testing::MaskedSecret> secrets = {random_secret(12), random_secret(24), random_secret(16)};
  constexpr std::size_t mapped_size = std::size_t{4} << 20;
  auto* mapped = static_cast<std::uint8_t*>(
      ::mmap(nullptr, mapped_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(mapped, MAP_FAILED);
  std::memset(mapped, 0, mapped_size);
  auto heap = std::make_unique<std::uint8_t[]>(256);
  volatile std::uint8_t stack[64] = {};

  plant(heap.get(), secrets[0]);
  plant(heap.get() + 100, secrets[0]);
  plant(planted_in_static_data, secrets[1]);
  plant(const_cast<std::uint8_t*>(stack), secrets[1]);
  // Across every page boundary of the mapping: the scan reads in runs of
  // whole pages, so some of these lie across two of its reads.
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t across = mapped_size / page - 1;
  for (std::size_t boundary = page; boundary < mapped_size; boundary += page) plant(mapped + boundary - 5, secrets[0]);

  const auto scans = testing::scan_own_memory(secrets);
  ASSERT_TRUE(scans) << "this process's memory cannot be read";
  ASSERT_EQ(scans->size(), secrets.size());
  EXPECT_GT((*scans)[0].bytes_read, 0U);
  EXPECT_EQ((*scans)[0].copies, 2U + across);
  EXPECT_EQ((*scans)[1].copies, 2U);
  EXPECT_EQ((*scans)[2].copies, 0U);

  // The single-secret form agrees, and a copy wiped is no longer found.
  std::memset(mapped, 0, mapped_size);
  const auto single = testing::scan_own_memory(secrets[0]);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->copies, 2U);
  ::munmap(mapped, mapped_size);
  crypto::wipe(crypto::MutableByteView(heap.get(), 256));
  crypto::wipe(crypto::MutableByteView(planted_in_static_data, sizeof planted_in_static_data));
  for (volatile std::uint8_t& byte : stack) byte = 0;
}

// Reads one request (its head, then as many body bytes as it declares) and
// answers 200 "{}", in a child process of its own.
class OneRequestServer {
 public:
  OneRequestServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    child_ = ::fork();
    if (child_ == 0) serve_and_exit();
    ::close(listener_);
  }
  ~OneRequestServer() {
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  OneRequestServer(const OneRequestServer&) = delete;
  OneRequestServer& operator=(const OneRequestServer&) = delete;

  [[nodiscard]] bool running() const { return child_ > 0; }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/me/password"; }

 private:
  [[noreturn]] void serve_and_exit() {
    const int peer = ::accept(listener_, nullptr, nullptr);
    std::string received;
    char buffer[4096];
    std::size_t wanted = std::string::npos;
    while (wanted == std::string::npos || received.size() < wanted) {
      const ssize_t got = ::read(peer, buffer, sizeof buffer);
      if (got <= 0) break;
      received.append(buffer, static_cast<std::size_t>(got));
      const std::size_t head_end = received.find("\r\n\r\n");
      if (wanted == std::string::npos && head_end != std::string::npos) {
        const std::size_t field = received.find("Content-Length: ");
        const std::size_t declared = field < head_end ? std::stoul(received.substr(field + 16)) : 0;
        wanted = head_end + 4 + declared;
      }
    }
    constexpr std::string_view reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    const bool sent = ::write(peer, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size());
    ::_exit(sent ? 0 : 1);
  }

  int listener_ = -1;
  int port_ = 0;
  pid_t child_ = -1;
};

// Twenty-four random lowercase letters, made in wiped storage.
crypto::SecretBytes new_password() {
  crypto::SecretBytes password(24);
  crypto::system_random().fill(password.mutable_view());
  for (std::size_t i = 0; i < password.size(); ++i) password[i] = static_cast<std::uint8_t>('a' + password[i] % 26);
  return password;
}

TEST(SecretRequestBodies, NoCopyOfThePasswordOutlivesTheRequest) {
  struct Case {
    const char* name;
    std::size_t padding;  // body bytes beside the password
  };
  const Case cases[] = {
      {"a small body, sent in one block with the request head", 0},
      {"a large body, sent after the head", 200 * 1024},
  };
  auto client = build_http_client(true);
  ASSERT_TRUE(client);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MaskedSecret needle;
    {
      const crypto::SecretBytes password = new_password();
      needle = testing::masked_secret(password.data(), password.size());
      crypto::SecretBytes body;
      body.append(crypto::as_bytes(R"({"pad":")" + std::string(c.padding, 'p') + R"(","password":")"));
      body.append(password.view());
      body.append(crypto::as_bytes(R"("})"));

      OneRequestServer server;
      ASSERT_TRUE(server.running());
      HttpRequest request;
      request.method = HttpMethod::Post;
      request.url = server.url();
      request.headers = {{"content-type", "application/json"}};
      request.body = body.view();
      auto reply = client->send(request);
      ASSERT_TRUE(reply) << reply.error().text();
      EXPECT_EQ(reply->status, 200);
    }
    const auto scan = testing::scan_own_memory(needle);
    ASSERT_TRUE(scan) << "this process's memory cannot be read";
    EXPECT_GT(scan->bytes_read, 0u);
    std::string places;
    for (const std::string& place : scan->places) places += " " + place;
    EXPECT_EQ(scan->copies, 0u) << "copies in" << places;
  }
}

}  // namespace
}  // namespace tuq::protocol
