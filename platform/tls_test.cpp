#include "platform/tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/testing_scratch.h"

namespace {

using namespace platform;

// ---- certificates made for the test ----

struct KeyAndCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~KeyAndCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A CA when `issuer` is null, else a server certificate it signs.
void MakeCertificate(KeyAndCert* out, const char* common_name, const KeyAndCert* issuer,
                     const char* names, long serial) {
  out->key = EVP_EC_gen("P-256");
  ASSERT_NE(out->key, nullptr);
  out->cert = X509_new();
  X509_set_version(out->cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(out->cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(out->cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out->cert), 86400);
  X509_set_pubkey(out->cert, out->key);
  X509_NAME* name = X509_get_subject_name(out->cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer->cert : out->cert;
  X509_set_issuer_name(out->cert, X509_get_subject_name(signer));
  if (!issuer) {
    AddExtension(out->cert, out->cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(out->cert, out->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(out->cert, signer, NID_basic_constraints, "CA:FALSE");
    AddExtension(out->cert, signer, NID_subject_alt_name, names);
  }
  ASSERT_GT(X509_sign(out->cert, issuer ? issuer->key : out->key, EVP_sha256()), 0);
}

void WritePem(const std::string& path, X509* cert) {
  BIO* bio = BIO_new_file(path.c_str(), "w");
  ASSERT_NE(bio, nullptr);
  PEM_write_bio_X509(bio, cert);
  BIO_free(bio);
}

// ---- a TLS server on loopback for one connection ----

enum class ServerEnd { CloseNotify, JustClose };

class TestTlsServer {
 public:
  TestTlsServer(const KeyAndCert& identity, const std::string& reply, ServerEnd end,
                int max_version = 0)
      : reply_(reply), end_(end) {
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context_, identity.cert);
    SSL_CTX_use_PrivateKey(context_, identity.key);
    if (max_version) SSL_CTX_set_max_proto_version(context_, max_version);
    if (max_version && max_version < TLS1_2_VERSION) {
      SSL_CTX_set_min_proto_version(context_, max_version);
      SSL_CTX_set_security_level(context_, 0);
    }
    listener_ = OpenTcpListener(kIpv4Loopback, 0, 1);
    LocalPort(listener_, &port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TestTlsServer() {
    thread_.join();
    CloseSocket(listener_);
    SSL_CTX_free(context_);
  }
  uint16_t port() const { return port_; }
  std::string received() {
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  void Serve() {
    Socket peer = AcceptSocket(listener_, 10000);
    if (peer == kNoSocket) return;
    // Bounds every wait of the server, should the client stop half-way.
    timeval limit{10, 0};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(peer, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, peer);
    if (SSL_accept(ssl) == 1) {
      char buffer[256];
      // The request is one line.
      while (received_.find('\n') == std::string::npos) {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        received_.append(buffer, static_cast<size_t>(n));
      }
      SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
      if (end_ == ServerEnd::CloseNotify) SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    CloseSocket(peer);
    ERR_clear_error();
  }

  std::string reply_;
  ServerEnd end_;
  SSL_CTX* context_ = nullptr;
  Socket listener_ = kNoSocket;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string received_;
};

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeCertificate(&ca_, "Test CA", nullptr, nullptr, 1);
    MakeCertificate(&server_, "test server", &ca_, "DNS:localhost,IP:127.0.0.1", 2);
    MakeCertificate(&other_ca_, "Other CA", nullptr, nullptr, 3);
    MakeCertificate(&stranger_, "stranger", &other_ca_, "DNS:localhost,IP:127.0.0.1", 4);
    ca_file_ = scratch_.file("ca.pem");
    WritePem(ca_file_, ca_.cert);
  }

  // Connects to the server and runs the hand-shake against `target`.
  std::unique_ptr<TlsConnection> Open(uint16_t port, const std::string& target,
                                      const std::string& ca_file, std::vector<std::string>* errors,
                                      Socket* socket) {
    *socket = CreateTcpSocket();
    if (ConnectIpv4(*socket, kIpv4Loopback, port, 5000) != 0) return nullptr;
    TlsClientOptions options;
    options.target = target;
    options.ca_file = ca_file;
    options.timeout_ms = 5000;
    return TlsConnection::Connect(*socket, options, errors);
  }

  static std::string ReadToEnd(TlsConnection* tls, TlsReadStatus* last) {
    std::string all;
    char buffer[64];
    size_t n = 0;
    while ((*last = tls->Read(buffer, sizeof buffer, &n)) == TlsReadStatus::Data)
      all.append(buffer, n);
    return all;
  }

  vmk_testing::ScratchFolder scratch_;
  KeyAndCert ca_, server_, other_ca_, stranger_;
  std::string ca_file_;
};

TEST_F(TlsTest, TrustedServerWithTheTargetsNameCarriesBytesBothWays) {
  struct Case {
    const char* target;
    ServerEnd end;
    TlsReadStatus expected;
  } cases[] = {{"127.0.0.1", ServerEnd::CloseNotify, TlsReadStatus::Closed},
               {"localhost", ServerEnd::JustClose, TlsReadStatus::ClosedWithoutNotify}};
  for (const Case& c : cases) {
    TestTlsServer server(server_, "HTTP/1.0 200 OK\r\n\r\nbody", c.end);
    std::vector<std::string> errors;
    Socket socket = kNoSocket;
    auto tls = Open(server.port(), c.target, ca_file_, &errors, &socket);
    ASSERT_TRUE(tls) << c.target << ": " << (errors.empty() ? "" : errors[0]);
    EXPECT_TRUE(tls->protocol() == "TLSv1.3" || tls->protocol() == "TLSv1.2") << tls->protocol();
    ASSERT_TRUE(tls->WriteAll(std::string("GET / HTTP/1.0\n")));
    TlsReadStatus last = TlsReadStatus::Failed;
    EXPECT_EQ("HTTP/1.0 200 OK\r\n\r\nbody", ReadToEnd(tls.get(), &last)) << c.target;
    EXPECT_EQ(c.expected, last) << c.target;
    EXPECT_EQ("GET / HTTP/1.0\n", server.received());
    tls->Shutdown();
    tls.reset();
    CloseSocket(socket);
  }
}

TEST_F(TlsTest, WrongNameUntrustedChainAndOldProtocolsAreRefused) {
  const std::string other_ca_file = scratch_.file("other.pem");
  WritePem(other_ca_file, other_ca_.cert);
  struct Case {
    const char* what;
    const KeyAndCert* identity;
    const char* target;
    std::string ca_file;
    int server_max_version;
    const char* error_part;
  } cases[] = {
      {"another host name", &server_, "example.test", ca_file_, 0, "hostname mismatch"},
      {"another address", &server_, "127.0.0.2", ca_file_, 0, "IP address mismatch"},
      {"a chain of another CA", &stranger_, "localhost", ca_file_, 0, "unable to get local issuer"},
      {"our CA unknown to the system store", &server_, "localhost", "", 0, "unable to get local issuer"},
      {"a server of TLS 1.1 at most", &server_, "localhost", ca_file_, TLS1_1_VERSION, ""},
      {"a CA file that does not exist", &server_, "localhost", scratch_.file("none.pem"), 0,
       "cannot read CA file"},
  };
  for (const Case& c : cases) {
    // The server needs no trust of its own; the one with another CA is
    // trusted by nobody here.
    TestTlsServer server(*c.identity, "never sent", ServerEnd::JustClose, c.server_max_version);
    std::vector<std::string> errors;
    Socket socket = kNoSocket;
    auto tls = Open(server.port(), c.target, c.ca_file, &errors, &socket);
    EXPECT_FALSE(tls) << c.what;
    ASSERT_FALSE(errors.empty()) << c.what;
    std::string all;
    for (const std::string& e : errors) all += e + "\n";
    EXPECT_NE(std::string::npos, all.find(c.error_part)) << c.what << ":\n" << all;
    // The socket is still the caller's; closing it ends the server's wait.
    CloseSocket(socket);
  }
  std::vector<std::string> errors;
  EXPECT_FALSE(TlsConnection::Connect(kNoSocket, TlsClientOptions{"localhost", ca_file_}, &errors));
  EXPECT_FALSE(errors.empty());
}

TEST_F(TlsTest, AServerThatSaysNothingTimesOut) {
  Socket listener = OpenTcpListener(kIpv4Loopback, 0, 1);
  uint16_t port = 0;
  ASSERT_EQ(0, LocalPort(listener, &port));
  Socket socket = CreateTcpSocket();
  ASSERT_EQ(0, ConnectIpv4(socket, kIpv4Loopback, port, 5000));
  TlsClientOptions options{"localhost", ca_file_, 50};
  std::vector<std::string> errors;
  EXPECT_FALSE(TlsConnection::Connect(socket, options, &errors));
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(std::string::npos, errors.back().find("timed out")) << errors.back();
  CloseSocket(socket);
  CloseSocket(listener);
}

}  // namespace
