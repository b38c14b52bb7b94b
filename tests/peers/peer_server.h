// The common ground of the test peers: a loopback listener with one thread per
// connection, optional TLS, scripted replies and a record of what arrived.
#pragma once
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace vmk_peers {

// Every wait of a peer is bounded by this (milliseconds).
constexpr int kPeerWaitMs = 5000;
// How long a peer keeps a connection open for a client that does not end it.
constexpr int kKeepOpenMs = 30000;

// A certificate and its key, as PEM files.
struct ServerCert {
  std::string cert_file;
  std::string key_file;
};

struct ListenOptions {
  uint16_t port = 0;        // 0: the kernel picks one
  const ServerCert* tls = nullptr;  // set: every connection speaks TLS first
  // False: nothing of a connection stays once it has ended, not even the
  // record of what arrived, for a peer that serves without end.
  bool keep_record = true;
};

// What a peer sends back: one or more chunks (each its own send, with a short
// pause between them so that a reader sees them apart), then what follows.
struct Reply {
  // After the chunks: close; tunnel to the target; echo what arrives; or
  // keep the connection open, as an HTTP/1.1 server keeps it alive, until the
  // client ends it (at most kKeepOpenMs).
  enum class Then { Close, Tunnel, Echo, KeepOpen };
  std::vector<std::string> chunks;
  Then then = Then::Close;
  // False: a TLS connection ends without close_notify, as some servers end it.
  bool close_notify = true;
  // The pause between two chunks (milliseconds); -1: the peers' usual one.
  int pause_ms = -1;

  static Reply Raw(std::string bytes);
  static Reply Split(std::string first, std::string second);
  // The bytes cut at each of `cuts` (offsets in rising order, each below the
  // size): one chunk per piece, `pause_ms` apart.
  static Reply Pieces(const std::string& bytes, const std::vector<size_t>& cuts, int pause_ms);
  // The first `count` bytes one chunk each, then the rest as one chunk.
  static Reply BytesThenRest(const std::string& bytes, size_t count, int pause_ms);
  // An HTTP answer: the status line, extra header lines ("Name: value"), and
  // a body with its Content-Length.
  static Reply Http(const std::string& status_line, const std::string& body,
                    const std::vector<std::string>& headers = {});
  // The broker's body form: "StatusCode=<code>", two further header lines
  // and the details line of key=value pairs joined by '&'.
  static Reply Broker(const std::string& code, const std::string& details = "");
  // A proxy's answer to CONNECT (a head without body), after which the proxy
  // tunnels to the target.
  static Reply Tunnel(const std::string& status_line = "HTTP/1.0 200 Connection established",
                      const std::vector<std::string>& headers = {});
};

// The broker's body form alone (without an HTTP head).
std::string BrokerBody(const std::string& code, const std::string& details);

// One way of sending a reply whose head comes apart.
struct SplitReply {
  std::string what;
  Reply reply;
};
// An HTTP reply (a status line, at least one header line, the empty line
// and a body) sent with its head cut in the places where a reader must not
// lose its way: byte by byte; after "H", "HTTP" and "HTTP/"; inside the
// status line; inside a header; between the CR and LF of the empty line.
// Every reply then keeps the connection open, as an HTTP/1.1 server does.
std::vector<SplitReply> HeadSplits(const std::string& reply);

// One part of a multipart form body.
struct FormPart {
  std::string name;     // the name="..." of its Content-Disposition
  std::string headers;  // its header lines, as sent
  std::string content;  // its bytes, up to the CR LF before the next delimiter
};

// One HTTP request as a peer received it.
struct Request {
  std::string head;          // the bytes up to and including the empty line
  std::string request_line;  // the first line, without its line end
  std::string method;        // the words of the request line
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // "Name: value" lines
  std::vector<std::string> lines;  // every line of the head after the first, as sent
  std::string body;
  bool tls = false;

  std::string raw() const { return head + body; }
  // The value of the first header of that name (ASCII case ignored), or "".
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
  // The parts of a multipart body, split at "--" and the boundary of the
  // Content-Type header; the last part runs to the end of the body when no
  // delimiter closes it.
  std::vector<FormPart> form_parts() const;
};

// Scripted replies: the first rule whose text occurs in the request line and
// that has uses left answers; otherwise the fallback.
class ReplyScript {
 public:
  void add(const std::string& needle, Reply reply, int times);
  void set_fallback(Reply reply);
  // The fallback when no rule answers.
  Reply pick(const std::string& request_line);
  // False when no rule answers.
  bool find(const std::string& request_line, Reply& out);

 private:
  struct Rule {
    std::string needle;
    Reply reply;
    int uses_left;  // -1: for ever
  };
  std::mutex mutex_;
  std::vector<Rule> rules_;
  Reply fallback_;
};

// One accepted connection, plain or TLS.
class Connection {
 public:
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  bool tls() const { return ssl_ != nullptr; }
  // Appends what arrives within the wait; false on end, error or time-out.
  bool read_some(std::string& into, int wait_ms = kPeerWaitMs);
  // Reads until `into` holds at least n bytes; false when that fails.
  bool read_at_least(std::string& into, size_t n);
  bool write_all(const std::string& bytes);
  bool send(const Reply& reply);
  // Reads an HTTP head (and a body of Content-Length bytes); false when no
  // complete head arrived. `pending` holds bytes read already.
  bool read_request(Request& request, std::string pending = "");
  // Copies bytes both ways between this connection and `other` until either
  // side ends or nothing moves within the wait; `extra` goes to `other` first.
  void relay(int other, const std::string& extra = "");
  // Sends back whatever arrives until the peer ends or goes quiet.
  void echo();
  // Reads and drops what arrives until the client ends the connection, or
  // for at most `wait_ms`; true when the client ended it.
  bool wait_for_end(int wait_ms = kKeepOpenMs);
  // Ends the connection with a reset when the peer's thread closes it:
  // neither close_notify nor an orderly end goes out.
  void reset();
  bool was_reset() const { return reset_; }

 private:
  int fd_;
  SSL* ssl_;
  bool reset_ = false;
  bool close_notify_ = true;
};

class PeerServer {
 public:
  PeerServer();
  virtual ~PeerServer();
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  // Listens on 127.0.0.1; false (with error()) when that fails. No write of
  // a peer raises SIGPIPE, so a test process keeps the signal's default.
  bool start(const ListenOptions& options = {});
  // Ends the listener and every connection and joins their threads.
  void stop();
  uint16_t port() const { return port_; }
  bool tls() const { return ctx_ != nullptr; }
  const std::string& error() const { return error_; }
  // Connections accepted so far (also those whose TLS hand-shake failed).
  int accepted() const { return accepted_; }

  // The HTTP requests received so far, in order of arrival.
  std::vector<Request> requests() const;
  // Waits (bounded) until at least n requests have arrived.
  bool wait_for_requests(size_t n, int wait_ms = kPeerWaitMs) const;
  void clear_requests();

 protected:
  // Runs on the connection's own thread. Derived classes call stop() in their
  // destructors, before their members go.
  virtual void serve(Connection& connection) = 0;

  // For derived classes: record under the peer's lock and wake waiters;
  // nothing when the peer keeps no record.
  template <typename F>
  void record(F&& f) {
    if (!keep_record_) return;
    {
      std::lock_guard<std::mutex> lock(record_mutex_);
      f();
    }
    record_cv_.notify_all();
  }
  // Waits (bounded) until the predicate holds under the lock.
  template <typename P>
  bool wait_record(P&& p, int wait_ms) const {
    std::unique_lock<std::mutex> lock(record_mutex_);
    return record_cv_.wait_for(lock, std::chrono::milliseconds(wait_ms), p);
  }
  void record_request(const Request& request) {
    record([&] { requests_.push_back(request); });
  }
  mutable std::mutex record_mutex_;
  mutable std::condition_variable record_cv_;
  std::vector<Request> requests_;

 private:
  // A connection's thread; `done` once it has closed the connection and
  // only has to return.
  struct Worker {
    std::thread thread;
    int fd = -1;
    bool done = false;
  };
  void accept_loop();
  void run_connection(Worker* worker);
  // Joins the threads of the connections that have ended.
  void reap_workers();

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::string error_;
  bool keep_record_ = true;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex conn_mutex_;
  std::list<Worker> workers_;  // guarded by conn_mutex_
};

// Where a proxy peer may connect: loopback addresses, and names (or other
// addresses) that a test maps onto a loopback address. Nothing else.
class TargetMap {
 public:
  void map(const std::string& host, const std::string& loopback_address);
  // The connected socket, or -1 when the target is not allowed or refuses.
  int connect(const std::string& host, uint16_t port) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> names_;
};

// Opens a TCP connection to 127.0.0.1:port (or the given IPv4 address);
// -1 on failure. Close-on-exec.
int ConnectLoopback(uint16_t port, const std::string& address = "127.0.0.1");

}  // namespace vmk_peers
