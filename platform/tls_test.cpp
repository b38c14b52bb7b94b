/*
 * Runs the TLS client against servers on loopback, with certificates made afresh by a test PKI.
 * The test broker covers ordinary exchanges, a hostile peer the reset connection, and a small
 * OpenSSL server the endings and old protocol versions. The fixture opens the TCP socket and
 * passes it to the client, which never closes it; so each test drops the connection object first
 * and closes the socket after it.
 */
#include "platform/tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/posix/tls_socket_bio.h"
#include "tests/support/testing_child.h"
#include "tests/support/testing_scratch.h"
#include "tests/peers/broker.h"
#include "tests/peers/hostile.h"
#include "tests/peers/pki.h"

namespace {

using namespace platform;

// A TLS server on loopback for one connection, for the ways of ending and
// the protocol versions that the test broker does not offer.
enum class ServerEnd { CloseNotify, JustClose };

// Listens from the constructor on and serves on its own thread, so a client may connect as soon as
// the object exists. The thread sets received_, which may be read only after a join; received()
// sees to that.
class TestTlsServer {
 public:
  TestTlsServer(const vmk_peers::ServerCert& identity, const std::string& reply, ServerEnd end,
                int max_version = 0)
      : reply_(reply), end_(end) {
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(context_, identity.cert_file.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(context_, identity.key_file.c_str(), SSL_FILETYPE_PEM);
    if (max_version) SSL_CTX_set_max_proto_version(context_, max_version);
    // Lowering the maximum is not enough: OpenSSL's default minimum may lie above it, and its
    // newer versions refuse TLS 1.1 at any security level above 0. Without these two calls the
    // server itself would fail, and the client's refusal would go untested.
    if (max_version && max_version < TLS1_2_VERSION) {
      SSL_CTX_set_min_proto_version(context_, max_version);
      SSL_CTX_set_security_level(context_, 0);
    }
    // Port 0 lets the system pick a free one, which is then read back, so that tests running side
    // by side do not collide.
    listener_ = OpenTcpListener(kIpv4Loopback, 0, 1);
    LocalPort(listener_, &port_);
    thread_ = std::thread([this] { Serve(); });
  }
  // The thread uses the listener and the context, so it has to end before they are released. If no
  // client ever connects, this waits for the 10 second limit of the accept.
  ~TestTlsServer() {
    thread_.join();
    CloseSocket(listener_);
    SSL_CTX_free(context_);
  }
  uint16_t port() const { return port_; }
  std::string received() {
    // Waits until the server is done with the connection, so the client must already have sent its
    // line or closed.
    thread_.join();
    // The destructor joins too, and joining a thread twice throws; an empty thread gives it
    // something to join.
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
    // When the client refuses the certificate or the protocol, SSL_accept fails and the reply is
    // skipped; the clean-up below still runs.
    if (SetTlsSocket(ssl, peer) && SSL_accept(ssl) == 1) {
      char buffer[256];
      // The request is one line.
      while (received_.find('\n') == std::string::npos) {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        received_.append(buffer, static_cast<size_t>(n));
      }
      SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
      // SSL_shutdown sends close_notify. Without it the client sees just the TCP connection end,
      // which is the difference that ServerEnd selects.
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
  // A fatal failure here keeps the test body from running with certificates that were never made.
  void SetUp() override { ASSERT_TRUE(pki_.ok()) << pki_.error(); }

  // Connects to the server and runs the hand-shake against `target`.
  std::unique_ptr<TlsConnection> Open(uint16_t port, const std::string& target,
                                      const std::string& ca_file, std::vector<std::string>* errors,
                                      Socket* socket) {
    *socket = CreateTcpSocket();
    // The socket has already been handed out through `socket`, so the caller closes it after a
    // failure as well.
    if (ConnectIpv4(*socket, kIpv4Loopback, port, 5000) != 0) return nullptr;
    TlsClientOptions options;
    options.target = target;
    options.ca_file = ca_file;
    options.timeout_ms = 5000;
    return TlsConnection::Connect(*socket, options, errors);
  }

  // Collects data until a read gives anything else and leaves that status in `last`, which is how
  // a test learns the way the connection ended. With the 64 byte buffer a longer reply takes
  // several rounds.
  static std::string ReadToEnd(TlsConnection* tls, TlsReadStatus* last) {
    std::string all;
    char buffer[64];
    size_t n = 0;
    while ((*last = tls->Read(buffer, sizeof buffer, &n)) == TlsReadStatus::Data)
      all.append(buffer, n);
    return all;
  }

  vmk_testing::ScratchFolder scratch_;
  // Declared after scratch_, since it is built from that folder's path and must be destroyed
  // before the folder is.
  vmk_peers::TestPki pki_{scratch_.path()};
};

TEST_F(TlsTest, TheTestBrokerIsReachedWithTheTestCaUnderItsNameAndAddress) {
  vmk_peers::Broker broker;
  vmk_peers::ListenOptions options;
  options.tls = &pki_.server();
  ASSERT_TRUE(broker.start(options)) << broker.error();
  // The same server certificate has to pass both as an address and as a host name, which are
  // matched against different entries of a certificate.
  for (const char* target : {"127.0.0.1", "localhost"}) {
    std::vector<std::string> errors;
    Socket socket = kNoSocket;
    auto tls = Open(broker.port(), target, pki_.ca_file(), &errors, &socket);
    ASSERT_TRUE(tls) << target << ": " << (errors.empty() ? "" : errors[0]);
    EXPECT_TRUE(tls->protocol() == "TLSv1.3" || tls->protocol() == "TLSv1.2") << tls->protocol();
    ASSERT_TRUE(tls->WriteAll(std::string("GET /omno/Probe.jsp HTTP/1.0\n\n")));
    // Preset to a value the test does not expect, so that Closed can come only from the read.
    TlsReadStatus last = TlsReadStatus::Failed;
    std::string reply = ReadToEnd(tls.get(), &last);
    EXPECT_NE(std::string::npos, reply.find("StatusCode=200")) << reply;
    EXPECT_EQ(TlsReadStatus::Closed, last) << target;
    tls.reset();
    CloseSocket(socket);
  }
  // The loop made two connections, one for each target; waiting for both requests makes index 1
  // below valid.
  ASSERT_TRUE(broker.wait_for_requests(2));
  EXPECT_EQ("GET /omno/Probe.jsp HTTP/1.0", broker.requests()[1].request_line);
  EXPECT_TRUE(broker.requests()[1].tls);
}

TEST_F(TlsTest, AnEndWithoutCloseNotifyIsToldApartFromAProperOne) {
  struct Case {
    ServerEnd end;
    TlsReadStatus expected;
  } cases[] = {{ServerEnd::CloseNotify, TlsReadStatus::Closed},
               {ServerEnd::JustClose, TlsReadStatus::ClosedWithoutNotify}};
  for (const Case& c : cases) {
    // Made inside the loop because the server takes a single connection.
    TestTlsServer server(pki_.server(), "HTTP/1.0 200 OK\r\n\r\nbody", c.end);
    std::vector<std::string> errors;
    Socket socket = kNoSocket;
    auto tls = Open(server.port(), "localhost", pki_.ca_file(), &errors, &socket);
    ASSERT_TRUE(tls) << (errors.empty() ? "" : errors[0]);
    ASSERT_TRUE(tls->WriteAll(std::string("GET / HTTP/1.0\n")));
    TlsReadStatus last = TlsReadStatus::Failed;
    // The whole body arrives in both cases: a missing close_notify shows in the status and costs
    // no data.
    EXPECT_EQ("HTTP/1.0 200 OK\r\n\r\nbody", ReadToEnd(tls.get(), &last));
    EXPECT_EQ(c.expected, last);
    // Joins the server's thread, so by the shut-down below the peer has already closed its side.
    EXPECT_EQ("GET / HTTP/1.0\n", server.received());
    tls->Shutdown();
    tls.reset();
    CloseSocket(socket);
  }
}

// One context per CA file: the file is read when it is first named, not for
// each connection; naming another one makes a context of its own.
TEST_F(TlsTest, TheCaFileIsReadOnceAndAgainWhenAnotherIsNamed) {
  vmk_peers::Broker broker;
  vmk_peers::ListenOptions options;
  options.tls = &pki_.server();
  ASSERT_TRUE(broker.start(options)) << broker.error();
  const std::string ca = scratch_.file("trusted.pem");
  std::filesystem::copy_file(pki_.ca_file(), ca);
  // Tells whether a hand-shake with this CA file succeeds. The connection is a temporary that is
  // gone by the end of its statement, hence before the socket is closed.
  auto trusted = [&](const std::string& ca_file) {
    std::vector<std::string> errors;
    Socket socket = kNoSocket;
    bool ok = Open(broker.port(), "localhost", ca_file, &errors, &socket) != nullptr;
    CloseSocket(socket);
    return ok;
  };
  EXPECT_TRUE(trusted(ca));
  // With the file gone, the next success can rest only on what was kept in memory.
  std::filesystem::remove(ca);
  EXPECT_TRUE(trusted(ca)) << "the CA file is not read for every connection";
  // The self-signed certificate did not issue the broker's, so the hand-shake fails; naming it
  // also displaces what was kept for the first file.
  EXPECT_FALSE(trusted(pki_.self_signed().cert_file)) << "another CA file, another trust";
  EXPECT_FALSE(trusted(ca)) << "named again after another one, the file is read again";
}

// After a reset every write fails, the close_notify of the shut-down among
// them; none may raise SIGPIPE in the process. The child process runs the
// peer itself: a process is forked before any thread of its own starts.
TEST_F(TlsTest, WritesToAPeerThatResetTheConnectionRaiseNoSignal) {
  struct sigaction action;
  ASSERT_EQ(0, sigaction(SIGPIPE, nullptr, &action));
  // The child inherits this setting. Were SIGPIPE ignored here, a raised one would pass unnoticed
  // and the test would prove nothing.
  ASSERT_EQ(SIG_DFL, action.sa_handler);
  int status = vmk_testing::RunInChild([&] {
    vmk_peers::HostilePeer peer(vmk_peers::HostilePeer::Act::kResetMidReply);
    vmk_peers::ListenOptions options;
    options.tls = &pki_.server();
    // The child's exit codes: 2 when the set-up failed, 3 when the client behaved wrongly, 0 when
    // all held.
    if (!peer.start(options)) return 2;
    std::vector<std::string> errors;
    Socket socket = kNoSocket;
    auto tls = Open(peer.port(), "localhost", pki_.ca_file(), &errors, &socket);
    if (!tls || !tls->WriteAll(std::string("GET / HTTP/1.0\n\n"))) return 2;
    TlsReadStatus last = TlsReadStatus::Data;
    ReadToEnd(tls.get(), &last);
    // The second write is tried only when the first has failed, and a success of either sets
    // `wrote`; so both have to fail for a 0.
    bool wrote = tls->WriteAll(std::string("more")) || tls->WriteAll(std::string("more"));
    tls->Shutdown();
    CloseSocket(socket);
    return last == TlsReadStatus::Failed && !wrote ? 0 : 3;
  });
  EXPECT_EQ(0, status) << "255: a signal ended the process";
}

// Each case changes one thing about a connection that would otherwise succeed and names a part of
// the error text it must give. This shows that the refusal came from the intended check and not
// from, say, a failed connect. The parts are texts of the TLS library, except the one about the CA
// file, so a library that words them differently breaks the test.
TEST_F(TlsTest, WrongNameUntrustedChainAndOldProtocolsAreRefused) {
  struct Case {
    const char* what;
    const vmk_peers::ServerCert* identity;
    const char* target;
    std::string ca_file;
    // 0 sets no upper limit; it is the server's own default.
    int server_max_version;
    const char* error_part;
  } cases[] = {
      {"a certificate for another name", &pki_.wrong_name(), "localhost", pki_.ca_file(), 0,
       "hostname mismatch"},
      {"another host name", &pki_.server(), "example.test", pki_.ca_file(), 0, "hostname mismatch"},
      {"another address", &pki_.server(), "127.0.0.2", pki_.ca_file(), 0, "IP address mismatch"},
      {"a chain of another CA", &pki_.untrusted(), "localhost", pki_.ca_file(), 0,
       "unable to get local issuer"},
      {"a self-signed certificate", &pki_.self_signed(), "localhost", pki_.ca_file(), 0,
       "self-signed certificate"},
      {"the test CA unknown to the system store", &pki_.server(), "localhost", "", 0,
       "unable to get local issuer"},
      {"a server of TLS 1.1 at most", &pki_.server(), "localhost", pki_.ca_file(), TLS1_1_VERSION,
       "version"},
      {"a CA file that does not exist", &pki_.server(), "localhost", scratch_.file("none.pem"), 0,
       "cannot read CA file"},
  };
  for (const Case& c : cases) {
    // The client refuses before it sends a request, so "never sent" stays unsent; the ending does
    // not matter either.
    TestTlsServer server(*c.identity, "never sent", ServerEnd::JustClose, c.server_max_version);
    std::vector<std::string> errors;
    Socket socket = kNoSocket;
    auto tls = Open(server.port(), c.target, c.ca_file, &errors, &socket);
    EXPECT_FALSE(tls) << c.what;
    ASSERT_FALSE(errors.empty()) << c.what;
    std::string all;
    // The texts are joined because the telling one may be anywhere in the list.
    for (const std::string& e : errors) all += e + "\n";
    EXPECT_NE(std::string::npos, all.find(c.error_part)) << c.what << ":\n" << all;
    // The socket is still the caller's; closing it ends the server's wait.
    CloseSocket(socket);
  }
  std::vector<std::string> errors;
  // No socket at all must give null and an error text, as any other failure does.
  EXPECT_FALSE(TlsConnection::Connect(kNoSocket, TlsClientOptions{"localhost", pki_.ca_file()}, &errors));
  EXPECT_FALSE(errors.empty());
  // Never connected, yet enough here: the empty target has to be refused whatever the socket's
  // state.
  Socket unconnected = CreateTcpSocket();
  EXPECT_FALSE(TlsConnection::Connect(unconnected, TlsClientOptions{"", pki_.ca_file()}, &errors))
      << "there is always a name to check";
  CloseSocket(unconnected);
}

TEST_F(TlsTest, AServerThatSaysNothingTimesOut) {
  // Nobody accepts on this listener. The system completes the TCP connection from the backlog of
  // 1, so the connect succeeds and only the hand-shake is left waiting.
  Socket listener = OpenTcpListener(kIpv4Loopback, 0, 1);
  uint16_t port = 0;
  ASSERT_EQ(0, LocalPort(listener, &port));
  Socket socket = CreateTcpSocket();
  ASSERT_EQ(0, ConnectIpv4(socket, kIpv4Loopback, port, 5000));
  // The fields in order are target, CA file and time-out: 50 ms for the whole hand-shake keeps the
  // test short.
  TlsClientOptions options{"localhost", pki_.ca_file(), 50};
  std::vector<std::string> errors;
  EXPECT_FALSE(TlsConnection::Connect(socket, options, &errors));
  ASSERT_FALSE(errors.empty());
  // The time-out's text is expected last in the list, after any the library's queue may have held.
  EXPECT_NE(std::string::npos, errors.back().find("timed out")) << errors.back();
  CloseSocket(socket);
  CloseSocket(listener);
}

}  // namespace
