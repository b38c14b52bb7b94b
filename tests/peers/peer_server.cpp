/*
 * Provides the loopback server that the test peers derive from, the connection they talk through
 * and the scripted replies they send. start() opens the listening socket and an accept thread;
 * that thread gives each connection a worker, which does any TLS handshake, calls the derived
 * serve() and then closes the socket. conn_mutex_ guards the list of workers and record_mutex_ the
 * recorded requests. Since workers call a virtual method, a derived class must call stop() in its
 * own destructor; the call in the base destructor comes too late for that.
 */
#include "tests/peers/peer_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/ascii.h"
#include "platform/posix/tls_socket_bio.h"

namespace vmk_peers {

namespace {

// The pause between the chunks of a split reply.
constexpr int kChunkPauseMs = 100;

// Keeps a blocking recv() or send() from hanging a test for good. The wait is split for timeval:
// 2500 ms would be 2 s and 500000 us.
void SetIoTimeouts(int fd) {
  timeval tv{kPeerWaitMs / 1000, (kPeerWaitMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // Without MSG_NOSIGNAL a client that has gone could end the whole test program with SIGPIPE
    // instead of an error here.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Where the head ends: just after the first empty line (LF LF or LF CR LF).
size_t HeadEnd(const std::string& text) {
  size_t a = text.find("\n\n");
  // This also finds CR LF CR LF: in "A\r\n\r\n" the match is at 2 and the end is 5, just past the
  // last LF.
  size_t b = text.find("\n\r\n");
  size_t end_a = a == std::string::npos ? std::string::npos : a + 2;
  size_t end_b = b == std::string::npos ? std::string::npos : b + 3;
  return std::min(end_a, end_b);
}

// Takes a head cut short as well, since read_request() also parses what came before a failure; a
// missing part then stays empty.
void ParseHead(Request& request) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < request.head.size()) {
    size_t lf = request.head.find('\n', start);
    if (lf == std::string::npos) lf = request.head.size();
    std::string line = request.head.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = lf + 1;
  }
  if (lines.empty()) return;
  request.request_line = lines[0];
  size_t sp = lines[0].find(' ');
  request.method = lines[0].substr(0, sp);
  if (sp != std::string::npos) {
    size_t end = lines[0].find(' ', sp + 1);
    // In "GET /testproxy HTTP/1.0" the spaces are at 3 and 14, which gives 10 characters from 4.
    // Without a second space the target runs to the end.
    request.target = lines[0].substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1);
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (i + 1 == lines.size() && line.empty()) break;  // the closing empty line
    request.lines.push_back(line);
    size_t colon = line.find(':');
    // A line without a name, or one that continues the line before, is kept in `lines` only.
    if (colon == std::string::npos || colon == 0 || line[0] == ' ') continue;
    size_t value = line.find_first_not_of(' ', colon + 1);
    request.headers.emplace_back(line.substr(0, colon),
                                 value == std::string::npos ? "" : line.substr(value));
  }
}

}  // namespace

Reply Reply::Raw(std::string bytes) {
  Reply r;
  r.chunks.push_back(std::move(bytes));
  return r;
}

Reply Reply::Split(std::string first, std::string second) {
  Reply r;
  r.chunks.push_back(std::move(first));
  r.chunks.push_back(std::move(second));
  return r;
}

// Cuts are offsets from the start of `bytes` and have to rise; others are skipped. With 10 bytes
// and cuts 4, 4, 11, 7 the chunks are 4, 3 and 3 bytes long.
Reply Reply::Pieces(const std::string& bytes, const std::vector<size_t>& cuts, int pause_ms) {
  Reply r;
  r.pause_ms = pause_ms;
  size_t from = 0;
  for (size_t cut : cuts) {
    if (cut <= from || cut >= bytes.size()) continue;
    r.chunks.push_back(bytes.substr(from, cut - from));
    from = cut;
  }
  r.chunks.push_back(bytes.substr(from));
  return r;
}

Reply Reply::BytesThenRest(const std::string& bytes, size_t count, int pause_ms) {
  std::vector<size_t> cuts;
  // Stops short of the last byte, so the rest of a non-empty text is never empty: "HTTP" with a
  // count of 2 gives "H", "T" and "TP".
  for (size_t i = 1; i <= count && i < bytes.size(); ++i) cuts.push_back(i);
  return Pieces(bytes, cuts, pause_ms);
}

Reply Reply::Http(const std::string& status_line, const std::string& body,
                  const std::vector<std::string>& headers) {
  std::string text = status_line + "\r\n";
  for (const std::string& h : headers) text += h + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return Raw(text);
}

Reply Reply::Tunnel(const std::string& status_line, const std::vector<std::string>& headers) {
  std::string text = status_line + "\r\n";
  for (const std::string& h : headers) text += h + "\r\n";
  // No Content-Length is added: what follows the empty line is the tunnel's own stream.
  Reply r = Raw(text + "\r\n");
  r.then = Then::Tunnel;
  return r;
}

std::string BrokerBody(const std::string& code, const std::string& details) {
  return "StatusCode=" + code + "\r\nStatusText=none\r\nVersion=1\r\nDetails=" + details + "\r\n";
}

std::vector<SplitReply> HeadSplits(const std::string& reply) {
  // Short pauses keep the pieces apart; a byte-by-byte head takes a few
  // hundred milliseconds.
  constexpr int kPieceMs = 5;
  // `reply` has to hold a head closed by CR LF CR LF; the offsets mean nothing otherwise.
  const size_t head_end = reply.find("\r\n\r\n") + 4;
  const size_t header = reply.find("\r\n") + 2;
  // Cuts count from the start of the reply: 4 and 11 part "HTTP/1.0 200 OK" into "HTTP", "/1.0 20"
  // and the rest.
  std::vector<SplitReply> splits = {
      {"byte by byte", Reply::BytesThenRest(reply, head_end, kPieceMs)},
      {"H, then the rest", Reply::Pieces(reply, {1}, kPieceMs)},
      {"HTTP, then the rest", Reply::Pieces(reply, {4}, kPieceMs)},
      {"HTTP/, then the rest", Reply::Pieces(reply, {5}, kPieceMs)},
      {"inside the status line", Reply::Pieces(reply, {4, 11}, kPieceMs)},
      {"inside a header", Reply::Pieces(reply, {header + 3}, kPieceMs)},
      {"between the CR and LF of the empty line", Reply::Pieces(reply, {head_end - 1}, kPieceMs)},
  };
  // The connection stays open after the reply, so the client has to find the end of the head
  // itself and cannot lean on the close.
  for (SplitReply& split : splits) split.reply.then = Reply::Then::KeepOpen;
  return splits;
}

Reply Reply::Broker(const std::string& code, const std::string& details) {
  return Http("HTTP/1.0 200 OK", BrokerBody(code, details), {"Content-Type: text/plain"});
}

std::string Request::header(const std::string& name) const {
  for (const auto& h : headers)
    if (platform::EqualNoCaseAscii(h.first, name)) return h.second;
  return "";
}

bool Request::has_header(const std::string& name) const {
  for (const auto& h : headers)
    if (platform::EqualNoCaseAscii(h.first, name)) return true;
  return false;
}

std::vector<FormPart> Request::form_parts() const {
  std::vector<FormPart> parts;
  std::string type = header("Content-Type");
  size_t at = type.find("boundary=");
  if (at == std::string::npos) return parts;
  // All that follows "boundary=" is used, so the parameter has to come last and unquoted.
  std::string delimiter = "--" + type.substr(at + 9);
  size_t start = body.find(delimiter);
  while (start != std::string::npos) {
    size_t begin = start + delimiter.size();
    if (body.compare(begin, 2, "--") == 0) break;  // the closing delimiter
    if (body.compare(begin, 2, "\r\n") == 0) begin += 2;
    size_t next = body.find(delimiter, begin);
    size_t end = next == std::string::npos ? body.size() : next;
    // The CR LF before a delimiter belongs to the delimiter, not to the content.
    if (next != std::string::npos && end >= begin + 2 && body.compare(end - 2, 2, "\r\n") == 0) end -= 2;
    FormPart part;
    size_t blank = body.find("\r\n\r\n", begin);
    if (blank == std::string::npos || blank > end) {
      part.content = body.substr(begin, end - begin);
    } else {
      part.headers = body.substr(begin, blank + 2 - begin);
      part.content = body.substr(blank + 4, end - blank - 4);
    }
    size_t name = part.headers.find("name=\"");
    if (name != std::string::npos) {
      size_t close = part.headers.find('"', name + 6);
      part.name = part.headers.substr(name + 6, close == std::string::npos ? std::string::npos : close - name - 6);
    }
    parts.push_back(part);
    start = next;
  }
  return parts;
}

void ReplyScript::add(const std::string& needle, Reply reply, int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back({needle, std::move(reply), times});
}

void ReplyScript::set_fallback(Reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  fallback_ = std::move(reply);
}

bool ReplyScript::find(const std::string& request_line, Reply& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Rule& rule : rules_) {
    // The first rule added that matches and has uses left wins. One added with 1 use answers once,
    // then the next match takes over; a negative count never runs out.
    if (rule.uses_left == 0 || request_line.find(rule.needle) == std::string::npos) continue;
    if (rule.uses_left > 0) --rule.uses_left;
    out = rule.reply;
    return true;
  }
  return false;
}

Reply ReplyScript::pick(const std::string& request_line) {
  Reply out;
  if (find(request_line, out)) return out;
  // find() has let go of the lock by now; taking it before the call would deadlock.
  std::lock_guard<std::mutex> lock(mutex_);
  return fallback_;
}

// Frees the TLS session but leaves the descriptor to whoever opened it. close_notify is left out
// after a reset, or when a reply asked for an end without it.
Connection::~Connection() {
  if (ssl_) {
    if (!reset_ && close_notify_) SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
}

// With a linger time of 0 the coming close() sends RST and drops unsent data. Nothing goes out
// until then, and run_connection() must not shut the socket down first.
void Connection::reset() {
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  reset_ = true;
}

bool Connection::read_some(std::string& into, int wait_ms) {
  // Bytes that OpenSSL has already decrypted do not show on the socket, so poll() could wait in
  // vain for them.
  if (!ssl_ || SSL_pending(ssl_) == 0) {
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, wait_ms);
    if (r <= 0) return false;
  }
  char buffer[16384];
  int n;
  if (ssl_) {
    n = SSL_read(ssl_, buffer, sizeof buffer);
  } else {
    do {
      n = static_cast<int>(::recv(fd_, buffer, sizeof buffer, 0));
    } while (n < 0 && errno == EINTR);
  }
  // End of stream, timeout and error all give false; what `into` held before stays.
  if (n <= 0) return false;
  into.append(buffer, static_cast<size_t>(n));
  return true;
}

bool Connection::read_at_least(std::string& into, size_t n) {
  while (into.size() < n)
    if (!read_some(into)) return false;
  return true;
}

bool Connection::write_all(const std::string& bytes) {
  if (!ssl_) return SendAll(fd_, bytes.data(), bytes.size());
  size_t done = 0;
  while (done < bytes.size()) {
    int n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool Connection::send(const Reply& reply) {
  if (!reply.close_notify) close_notify_ = false;
  // Each chunk of a split reply goes out at once, not held back to join the
  // next one.
  if (reply.chunks.size() > 1) {
    int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  for (size_t i = 0; i < reply.chunks.size(); ++i) {
    if (i > 0)
      std::this_thread::sleep_for(
          std::chrono::milliseconds(reply.pause_ms >= 0 ? reply.pause_ms : kChunkPauseMs));
    if (!write_all(reply.chunks[i])) return false;
  }
  return true;
}

// Returns false if the stream ends before the empty line, but the partial head is still filled in
// for the caller to record. A body shorter than its Content-Length still gives true.
bool Connection::read_request(Request& request, std::string pending) {
  request = Request();
  request.tls = tls();
  size_t end;
  while ((end = HeadEnd(pending)) == std::string::npos) {
    if (!read_some(pending)) {
      request.head = pending;
      ParseHead(request);
      return false;
    }
  }
  request.head = pending.substr(0, end);
  // This may hold more than Content-Length asks for, or data with no length at all, as after a
  // CONNECT; relay() needs those bytes.
  request.body = pending.substr(end);
  ParseHead(request);
  std::string length = request.header("Content-Length");
  if (!length.empty()) {
    size_t want = static_cast<size_t>(std::strtoul(length.c_str(), nullptr, 10));
    while (request.body.size() < want && read_some(request.body)) {
    }
  }
  return true;
}

void Connection::relay(int other, const std::string& extra) {
  if (!extra.empty() && !SendAll(other, extra.data(), extra.size())) return;
  for (;;) {
    if (ssl_ && SSL_pending(ssl_) > 0) {
      std::string data;
      if (!read_some(data, 0) || !SendAll(other, data.data(), data.size())) return;
      continue;
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {other, POLLIN, 0}};
    if (poll(p, 2, kPeerWaitMs) <= 0) return;
    // Any event counts, so a hang-up leads to a read that fails and ends the relay. An end on
    // either side ends both directions.
    if (p[0].revents) {
      std::string data;
      if (!read_some(data, 0) || !SendAll(other, data.data(), data.size())) return;
    }
    if (p[1].revents) {
      char buffer[16384];
      ssize_t n = ::recv(other, buffer, sizeof buffer, 0);
      if (n <= 0 || !write_all(std::string(buffer, static_cast<size_t>(n)))) return;
    }
  }
}

void Connection::echo() {
  std::string data;
  while (read_some(data)) {
    if (!write_all(data)) return;
    data.clear();
  }
}

bool Connection::wait_for_end(int wait_ms) {
  // A fixed deadline, so a client that goes on sending cannot stretch the wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    std::string dropped;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    if (!read_some(dropped, 0)) return true;
  }
}

PeerServer::PeerServer() = default;

std::vector<Request> PeerServer::requests() const {
  std::lock_guard<std::mutex> lock(record_mutex_);
  return requests_;
}

bool PeerServer::wait_for_requests(size_t n, int wait_ms) const {
  return wait_record([&] { return requests_.size() >= n; }, wait_ms);
}

void PeerServer::clear_requests() {
  std::lock_guard<std::mutex> lock(record_mutex_);
  requests_.clear();
}

PeerServer::~PeerServer() {
  stop();
  if (ctx_) SSL_CTX_free(ctx_);
}

bool PeerServer::start(const ListenOptions& options) {
  if (listen_fd_ >= 0) {
    error_ = "already started";
    return false;
  }
  if (options.tls) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, options.tls->cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, options.tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      char text[256];
      ERR_error_string_n(ERR_get_error(), text, sizeof text);
      error_ = std::string("TLS set-up failed: ") + text;
      return false;
    }
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_ = "socket failed";
    return false;
  }
  int one = 1;
  // Lets a fixed port be bound again while old connections on it are in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(options.port);
  socklen_t len = sizeof addr;
  // With port 0 the system picks a free one; getsockname() reads it back for port_.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 32) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    error_ = std::string("bind/listen failed: ") + strerror(errno);
    close(fd);
    return false;
  }
  listen_fd_ = fd;
  port_ = ntohs(addr.sin_port);
  keep_record_ = options.keep_record;
  stopping_ = false;
  // Started last, as the thread reads the fields set above.
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

// The accept thread is joined first, so no worker can be added after the list is taken. A second
// call returns at once.
void PeerServer::stop() {
  if (listen_fd_ < 0) return;
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  close(listen_fd_);
  listen_fd_ = -1;
  std::list<Worker> workers;
  {
    // shutdown() wakes workers blocked on their sockets. It skips finished ones, whose descriptor
    // number may already belong to something else.
    std::lock_guard<std::mutex> lock(conn_mutex_);
    for (Worker& worker : workers_)
      if (!worker.done) shutdown(worker.fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined without the lock, which each worker needs in order to finish.
  for (Worker& worker : workers) worker.thread.join();
}

void PeerServer::reap_workers() {
  std::list<Worker> ended;
  {
    std::lock_guard<std::mutex> lock(conn_mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      // splice() moves the node itself, so the Worker a thread points to keeps its address.
      if (it->done) ended.splice(ended.end(), workers_, it);
      it = next;
    }
  }
  // Each has closed its connection already and only returns.
  for (Worker& worker : ended) worker.thread.join();
}

void PeerServer::accept_loop() {
  while (!stopping_) {
    // A thread that is never joined keeps its stack: a peer that serves
    // without end would run out of them.
    reap_workers();
    pollfd p{listen_fd_, POLLIN, 0};
    // The short wait lets the loop see stopping_ within about 50 ms.
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    SetIoTimeouts(fd);
    std::lock_guard<std::mutex> lock(conn_mutex_);
    workers_.emplace_back();
    Worker* worker = &workers_.back();
    worker->fd = fd;
    try {
      // The thread waits for the lock until it is recorded in `worker`.
      worker->thread = std::thread([this, worker] { run_connection(worker); });
    } catch (const std::system_error&) {
      // No thread to be had now: this connection is refused, not the peer ended.
      workers_.pop_back();
      close(fd);
    }
  }
}

void PeerServer::run_connection(Worker* worker) {
  const int fd = worker->fd;
  SSL* ssl = nullptr;
  bool ok = true;
  if (ctx_) {
    ssl = SSL_new(ctx_);
    ok = ssl && platform::SetTlsSocket(ssl, fd) && SSL_accept(ssl) == 1;
    ERR_clear_error();
  }
  bool reset = false;
  if (ok) {
    // Its destructor runs at the end of this block, so close_notify goes out while the socket is
    // still open.
    Connection connection(fd, ssl);
    serve(connection);
    reset = connection.was_reset();
  } else if (ssl) {
    SSL_free(ssl);
  }
  // Closing and setting `done` under one lock keeps stop() from shutting down a number that has
  // been closed and reused.
  std::lock_guard<std::mutex> lock(conn_mutex_);
  // A reset goes out as the close itself; an orderly end first.
  if (!reset) shutdown(fd, SHUT_RDWR);
  close(fd);
  worker->done = true;
}

void TargetMap::map(const std::string& host, const std::string& loopback_address) {
  std::lock_guard<std::mutex> lock(mutex_);
  names_.emplace_back(host, loopback_address);
}

int TargetMap::connect(const std::string& host, uint16_t port) const {
  std::string address;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // There is no break, so the last mapping added for a host wins.
    for (const auto& n : names_)
      if (platform::EqualNoCaseAscii(n.first, host)) address = n.second;
  }
  if (address.empty() && (host == "localhost" || host.compare(0, 4, "127.") == 0)) address = host == "localhost" ? "127.0.0.1" : host;
  // Mapped addresses are checked too, and an unknown name leaves `address` empty and fails here.
  if (address.compare(0, 4, "127.") != 0) return -1;
  return ConnectLoopback(port, address);
}

// `address` has to be a dotted number, as no names are looked up. The caller owns the returned
// descriptor; -1 means failure.
int ConnectLoopback(uint16_t port, const std::string& address) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  SetIoTimeouts(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace vmk_peers
