// TLS client over a connected socket.
//
// TLS 1.2 or later only. The server's certificate chain is checked against
// the system's trust store, or against the CA file the caller names (read
// once, when it is first named), and the certificate must name the target (a host name, or an IPv4 address given
// in dotted form). There is no way to turn these checks off. Failed calls
// give the library's error texts, one per line of its error queue, for the
// log.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sockets.h"

namespace platform {

struct TlsClientOptions {
  std::string target;   // the name or dotted address the certificate must name
  std::string ca_file;  // PEM file of trusted CAs; empty: the system's trust store
  // For the whole hand-shake, each read, and each wait of a write for the
  // peer to take more.
  uint32_t timeout_ms = kSocketWaitForever;
};

enum class TlsReadStatus {
  Data,               // `count` bytes were read
  Closed,             // the peer ended the session properly (close_notify)
  ClosedWithoutNotify,  // the connection ended without close_notify
  TimedOut,
  Failed,
};

class TlsConnection {
 public:
  // Runs the hand-shake on `socket`, which stays the caller's to close.
  // Null on failure, with `errors` (optional) holding why.
  static std::unique_ptr<TlsConnection> Connect(Socket socket, const TlsClientOptions& options,
                                                std::vector<std::string>* errors = nullptr);
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // Writes every byte; false on failure (see errors()), also when the peer
  // takes nothing more within the time-out. Never raises SIGPIPE.
  bool WriteAll(const void* data, size_t size);
  bool WriteAll(const std::string& bytes);
  // Reads what has arrived, at most `size` bytes; `count` is set for Data.
  // Waits at most the connection's time-out, or `timeout_ms` when given
  // (a caller that bounds a whole exchange passes what is left of it).
  TlsReadStatus Read(void* buffer, size_t size, size_t* count);
  TlsReadStatus Read(void* buffer, size_t size, size_t* count, uint32_t timeout_ms);
  // Sends close_notify (without waiting for the peer's).
  void Shutdown();

  // The texts of the last failed call.
  const std::vector<std::string>& errors() const { return errors_; }
  // The negotiated protocol ("TLSv1.3", ...).
  std::string protocol() const;

 private:
  struct State;
  explicit TlsConnection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  std::vector<std::string> errors_;
};

}  // namespace platform
