// A server's certificate is taken for a name only in its subjectAltName: one
// that carries the name in its Common Name alone is refused, as browsers
// refuse it, although libcurl would take it. A certificate that does not name
// the host is told as something else answering (a Wi-Fi login page, a proxy);
// one that names it but is not trusted stays the server's own failure.

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "common/temp_folder.hpp"
#include "tuq/protocol/http_client.hpp"

namespace tuq::protocol {
namespace {

// A self-signed certificate for "localhost" made by openssl now, with the
// extension line given (none: the name is in the subject alone).
bool make_certificate(const testing::TempFolder& folder, const std::string& extension) {
  std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
      "/CN=localhost -keyout '" +
      (folder / "key.pem").string() + "' -out '" + (folder / "cert.pem").string() + "'";
  if (!extension.empty()) command += " -addext '" + extension + "'";
  command += " 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

// An HTTPS server on loopback with that certificate, answering every GET.
class TlsServer {
 public:
  explicit TlsServer(const testing::TempFolder& folder)
      : server_((folder / "cert.pem").string().c_str(), (folder / "key.pem").string().c_str()) {
    server_.Get("/v1/test", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Bound and listening already: a connection waits until the thread accepts it.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TlsServer() {
    server_.stop();
    thread_.join();
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  [[nodiscard]] bool valid() const { return server_.is_valid() && port_ > 0; }
  [[nodiscard]] int port() const { return port_; }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(TlsNames, ACertificateNamesItsHostOnlyInItsSubjectAltName) {
  using Kind = ProtocolError::Kind;
  struct Case {
    const char* name;
    std::string extension;
    const char* host;
    bool accepted;
    Kind refused = Kind::Network;
    bool trusted = true;  // false: another certificate is the one trusted
  };
  const Case cases[] = {
      {"the name in subjectAltName", "subjectAltName=DNS:localhost", "localhost", true},
      {"the name in the Common Name alone", "", "localhost", false, Kind::NotTheServer},
      {"another name in subjectAltName, this one in the Common Name", "subjectAltName=DNS:other.example", "localhost",
       false, Kind::NotTheServer},
      {"the address in subjectAltName", "subjectAltName=IP:127.0.0.1", "127.0.0.1", true},
      {"an address asked for, a name given", "subjectAltName=DNS:localhost", "127.0.0.1", false, Kind::NotTheServer},
      // A portal's own certificate, from an issuer not trusted either.
      {"another name, another issuer", "subjectAltName=DNS:portal.example", "localhost", false, Kind::NotTheServer,
       false},
      // The server's own name from an issuer other than the one trusted: its
      // own failure, never told as a network's sign-in page.
      {"the name in subjectAltName, another issuer", "subjectAltName=DNS:localhost", "localhost", false, Kind::Network,
       false},
  };
  for (const Case& c : cases) {
    const testing::TempFolder folder("tuq-tls");
    ASSERT_TRUE(make_certificate(folder, c.extension)) << c.name;
    TlsServer server(folder);
    ASSERT_TRUE(server.valid()) << c.name;
    const testing::TempFolder other("tuq-tls-other");
    ASSERT_TRUE(make_certificate(other, "subjectAltName=DNS:localhost")) << c.name;
    // Production mode: https only, the certificate trusted as its own root.
    HttpClientSettings settings;
    settings.trusted_certificates = ((c.trusted ? folder : other) / "cert.pem").string();
    auto client = build_http_client(false, settings);
    ASSERT_TRUE(client) << c.name;
    HttpRequest request;
    request.url = "https://" + std::string(c.host) + ":" + std::to_string(server.port()) + "/v1/test";
    auto reply = client->send(request);
    if (c.accepted) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error().message();
      EXPECT_EQ(reply->status, 200) << c.name;
    } else {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error().kind(), c.refused) << c.name << ": " << reply.error().message();
    }
  }
}

}  // namespace
}  // namespace tuq::protocol
