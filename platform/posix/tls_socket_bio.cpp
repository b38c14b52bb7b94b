// A socket BIO whose writes never raise SIGPIPE.
#include "platform/posix/tls_socket_bio.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace platform {

namespace {

// The descriptor sits in the BIO's data pointer itself, as a number, so there is no memory behind
// it to allocate or free.
int SocketOf(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

int Write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do {
    n = ::send(SocketOf(bio), data, static_cast<size_t>(size), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // On a non-blocking socket that takes nothing now, this flag makes SSL_get_error answer "want
  // write" instead of a failed connection. That is why the flags are cleared first: an old one
  // would make a real error look like a wait.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int Read(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do {
    n = ::recv(SocketOf(bio), data, static_cast<size_t>(size), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
  // The library tells an end without close_notify by this flag.
  if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

int Puts(BIO* bio, const char* text) { return Write(bio, text, static_cast<int>(std::strlen(text))); }

long Control(BIO* bio, int command, long, void* pointer) {
  switch (command) {
    // Nothing is buffered here, but the handshake flushes and takes 0 for a failure, so the answer
    // has to be 1.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      // Clearing the retry flags leaves this one alone, so after Read has met the end the answer
      // stays 1.
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    case BIO_C_GET_FD:
      if (pointer != nullptr) *static_cast<int*>(pointer) = SocketOf(bio);
      return SocketOf(bio);
    default:
      return 0;
  }
}

int Create(BIO* bio) {
  // Without this the null data pointer would read as descriptor 0, which is standard input.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(-1)));
  return 1;
}

// The socket is not the BIO's to close.
int Destroy(BIO*) { return 1; }

// Made on first use and freed with the library (which may be unloaded
// while the process goes on).
class Method {
 public:
  Method() {
    method_ = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                           "socket without SIGPIPE");
    if (method_ != nullptr &&
        (BIO_meth_set_write(method_, Write) != 1 || BIO_meth_set_read(method_, Read) != 1 ||
         BIO_meth_set_puts(method_, Puts) != 1 || BIO_meth_set_ctrl(method_, Control) != 1 ||
         BIO_meth_set_create(method_, Create) != 1 ||
         BIO_meth_set_destroy(method_, Destroy) != 1)) {
      BIO_meth_free(method_);
      method_ = nullptr;
    }
  }
  ~Method() { BIO_meth_free(method_); }
  Method(const Method&) = delete;
  Method& operator=(const Method&) = delete;

  static BIO_METHOD* Get() {
    // Built once, also when threads race here; a failed build is kept as null, and SetTlsSocket
    // then returns false each time.
    static Method method;
    return method.method_;
  }

 private:
  BIO_METHOD* method_;
};

}  // namespace

bool SetTlsSocket(SSL* ssl, int socket) {
  BIO_METHOD* method = Method::Get();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return false;
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(socket)));
  // BIO_read and BIO_write refuse a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  // Given the same BIO for both directions, SSL_set_bio takes over its one reference, so it is
  // freed with the connection and not here.
  SSL_set_bio(ssl, bio, bio);
  return true;
}

}  // namespace platform
