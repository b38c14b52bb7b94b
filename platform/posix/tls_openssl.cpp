// The TLS client on OpenSSL 3.
//
// Every call runs the socket non-blocking under the library and waits for
// the socket itself, so that the hand-shake and each read keep to their
// time-out; the socket is blocking again when a call returns. The library
// reaches the socket through a BIO of our own whose writes raise no
// SIGPIPE. One client context per CA file serves every connection.
#include "platform/tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/posix/tls_socket_bio.h"
#include "platform/posix/wait_bound_posix.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Texts of the library's error queue, which is left empty.
void TakeErrorQueue(std::vector<std::string>* errors) {
  unsigned long code;
  while ((code = ::ERR_get_error()) != 0) {
    char text[256];
    ::ERR_error_string_n(code, text, sizeof text);
    if (errors) errors->push_back(text);
  }
}

class NonBlockingScope {
 public:
  explicit NonBlockingScope(Socket socket) : socket_(socket), flags_(::fcntl(socket, F_GETFL)) {
    if (flags_ >= 0) ::fcntl(socket_, F_SETFL, flags_ | O_NONBLOCK);
  }
  ~NonBlockingScope() {
    if (flags_ >= 0) ::fcntl(socket_, F_SETFL, flags_);
  }

 private:
  Socket socket_;
  int flags_;
};

enum class Wait { Ready, TimedOut, Failed };

Wait WaitForSocket(Socket socket, bool for_write, Clock::time_point deadline, bool forever) {
  pollfd p{socket, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  const int rc = PollUntil(&p, 1, deadline, forever);
  if (rc > 0) return (p.revents & POLLNVAL) ? Wait::Failed : Wait::Ready;
  return rc == 0 ? Wait::TimedOut : Wait::Failed;
}

// A client context: TLS 1.2 at least, the peer's certificate checked
// against the CA file (the system's trust store when none is named).
SSL_CTX* MakeContext(const std::string& ca_file, std::vector<std::string>* errors) {
  SSL_CTX* context = ::SSL_CTX_new(::TLS_client_method());
  bool ok = context != nullptr && ::SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1;
  if (ok) {
    ::SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    ok = ca_file.empty() ? ::SSL_CTX_set_default_verify_paths(context) == 1
                         : ::SSL_CTX_load_verify_locations(context, ca_file.c_str(), nullptr) == 1;
    if (!ok && !ca_file.empty()) errors->push_back("cannot read CA file " + ca_file);
  }
  if (!ok) {
    TakeErrorQueue(errors);
    if (errors->empty()) errors->push_back("cannot make the TLS context");
    ::SSL_CTX_free(context);
    return nullptr;
  }
  return context;
}

// The context of the CA file named last: loading a trust store costs more
// than a hand-shake, so it is made once and made again only when another CA
// file is named. Kept until the process ends or the library that holds this
// code is unloaded; connections hold their own reference.
class SharedContext {
 public:
  // A reference of the caller's (SSL_CTX_free it), or null with `errors`.
  static SSL_CTX* For(const std::string& ca_file, std::vector<std::string>* errors) {
    // Made after the library's own initialisation, so that it is gone
    // before the library's clean-up at exit.
    static SharedContext shared;
    std::lock_guard<std::mutex> lock(shared.mutex_);
    if (shared.context_ == nullptr || shared.ca_file_ != ca_file) {
      SSL_CTX* made = MakeContext(ca_file, errors);
      if (made == nullptr) return nullptr;
      ::SSL_CTX_free(shared.context_);
      shared.context_ = made;
      shared.ca_file_ = ca_file;
    }
    ::SSL_CTX_up_ref(shared.context_);
    return shared.context_;
  }
  ~SharedContext() { ::SSL_CTX_free(context_); }

 private:
  SharedContext() = default;
  std::mutex mutex_;
  SSL_CTX* context_ = nullptr;
  std::string ca_file_;
};

}  // namespace

struct TlsConnection::State {
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  Socket socket = kNoSocket;
  uint32_t timeout_ms = kSocketWaitForever;
  ~State() {
    if (ssl) ::SSL_free(ssl);
    if (context) ::SSL_CTX_free(context);
  }
};

TlsConnection::TlsConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsConnection::~TlsConnection() = default;

std::unique_ptr<TlsConnection> TlsConnection::Connect(Socket socket,
                                                      const TlsClientOptions& options,
                                                      std::vector<std::string>* errors) {
  std::vector<std::string> local;
  std::vector<std::string>* out = errors ? errors : &local;
  out->clear();
  ::OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  ::ERR_clear_error();
  if (socket == kNoSocket) {
    out->push_back("no socket");
    return nullptr;
  }
  if (options.target.empty()) {
    out->push_back("no target name to check the certificate against");
    return nullptr;
  }
  auto state = std::make_unique<State>();
  state->socket = socket;
  state->timeout_ms = options.timeout_ms;
  state->context = SharedContext::For(options.ca_file, out);
  if (state->context == nullptr) return nullptr;
  state->ssl = ::SSL_new(state->context);
  bool ok = state->ssl != nullptr && SetTlsSocket(state->ssl, socket);
  if (ok) {
    // The certificate must name the target: an address as an address, any
    // other text as a host name (which also goes out as the server name).
    X509_VERIFY_PARAM* param = ::SSL_get0_param(state->ssl);
    uint32_t ignored;
    if (ParseIpv4(options.target, &ignored)) {
      ok = ::X509_VERIFY_PARAM_set1_ip_asc(param, options.target.c_str()) == 1;
    } else {
      ::X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = ::SSL_set1_host(state->ssl, options.target.c_str()) == 1 &&
           ::SSL_set_tlsext_host_name(state->ssl, options.target.c_str()) == 1;
    }
  }
  if (!ok) {
    TakeErrorQueue(out);
    if (out->empty()) out->push_back("cannot set up the TLS connection");
    return nullptr;
  }

  const bool forever = options.timeout_ms == kSocketWaitForever;
  const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : options.timeout_ms);
  NonBlockingScope scope(socket);
  for (;;) {
    int rc = ::SSL_connect(state->ssl);
    if (rc == 1) break;
    int code = ::SSL_get_error(state->ssl, rc);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      Wait w = WaitForSocket(socket, code == SSL_ERROR_WANT_WRITE, deadline, forever);
      if (w == Wait::Ready) continue;
      out->push_back(w == Wait::TimedOut ? "TLS hand-shake timed out" : "TLS hand-shake failed");
      return nullptr;
    }
    TakeErrorQueue(out);
    long verify = ::SSL_get_verify_result(state->ssl);
    if (verify != X509_V_OK)
      out->push_back(std::string("certificate verify result: ") +
                     ::X509_verify_cert_error_string(verify));
    if (code == SSL_ERROR_SYSCALL && out->empty())
      out->push_back(std::string("TLS hand-shake: connection ended") +
                     (errno ? std::string(": ") + std::strerror(errno) : std::string()));
    if (out->empty()) out->push_back("TLS hand-shake failed");
    return nullptr;
  }
  return std::unique_ptr<TlsConnection>(new TlsConnection(std::move(state)));
}

bool TlsConnection::WriteAll(const void* data, size_t size) {
  errors_.clear();
  ::ERR_clear_error();
  const char* bytes = static_cast<const char*>(data);
  const bool forever = state_->timeout_ms == kSocketWaitForever;
  NonBlockingScope scope(state_->socket);
  size_t done = 0;
  while (done < size) {
    size_t written = 0;
    int rc = ::SSL_write_ex(state_->ssl, bytes + done, size - done, &written);
    if (rc == 1) {
      done += written;
      continue;
    }
    int code = ::SSL_get_error(state_->ssl, rc);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      // Each wait for the peer to take more lasts at most the time-out.
      const auto deadline =
          Clock::now() + std::chrono::milliseconds(forever ? 0 : state_->timeout_ms);
      Wait w = WaitForSocket(state_->socket, code == SSL_ERROR_WANT_WRITE, deadline, forever);
      if (w == Wait::Ready) continue;
      errors_.push_back(w == Wait::TimedOut ? "TLS write timed out" : "TLS write failed");
      return false;
    }
    TakeErrorQueue(&errors_);
    if (errors_.empty()) errors_.push_back("TLS write failed");
    return false;
  }
  return true;
}

bool TlsConnection::WriteAll(const std::string& bytes) { return WriteAll(bytes.data(), bytes.size()); }

TlsReadStatus TlsConnection::Read(void* buffer, size_t size, size_t* count) {
  return Read(buffer, size, count, state_->timeout_ms);
}

TlsReadStatus TlsConnection::Read(void* buffer, size_t size, size_t* count, uint32_t timeout_ms) {
  errors_.clear();
  ::ERR_clear_error();
  if (count) *count = 0;
  const bool forever = timeout_ms == kSocketWaitForever;
  const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
  NonBlockingScope scope(state_->socket);
  for (;;) {
    size_t got = 0;
    errno = 0;
    int rc = ::SSL_read_ex(state_->ssl, buffer, size, &got);
    if (rc == 1) {
      if (count) *count = got;
      return TlsReadStatus::Data;
    }
    int code = ::SSL_get_error(state_->ssl, rc);
    switch (code) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE: {
        Wait w = WaitForSocket(state_->socket, code == SSL_ERROR_WANT_WRITE, deadline, forever);
        if (w == Wait::Ready) continue;
        if (w == Wait::TimedOut) {
          errors_.push_back("TLS read timed out");
          return TlsReadStatus::TimedOut;
        }
        errors_.push_back("TLS read failed");
        return TlsReadStatus::Failed;
      }
      case SSL_ERROR_ZERO_RETURN:
        return TlsReadStatus::Closed;
      default: {
        // OpenSSL 3 reports a connection that ends without close_notify as
        // an "unexpected eof" error of the library.
        unsigned long first = ::ERR_peek_error();
        bool eof = (code == SSL_ERROR_SSL && ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
                   (code == SSL_ERROR_SYSCALL && first == 0 && errno == 0);
        TakeErrorQueue(&errors_);
        if (eof) return TlsReadStatus::ClosedWithoutNotify;
        if (errors_.empty()) errors_.push_back("TLS read failed");
        return TlsReadStatus::Failed;
      }
    }
  }
}

void TlsConnection::Shutdown() {
  NonBlockingScope scope(state_->socket);
  ::SSL_shutdown(state_->ssl);
  ::ERR_clear_error();
}

std::string TlsConnection::protocol() const { return ::SSL_get_version(state_->ssl); }

}  // namespace platform
