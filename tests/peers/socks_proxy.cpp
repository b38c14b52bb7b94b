/*
 * Plays the proxy's side of a SOCKS5 exchange from a script set by the test, and records what each
 * client sent. serve copies the script under mutex_ before it reads a byte, so a setter changes
 * later connections and not one under way. Each step then cuts its message off the front of one
 * input buffer, so bytes that arrive early wait there for the next step. A session is recorded
 * once: where the exchange breaks off, or before the connect request is granted or refused.
 */
#include "tests/peers/socks_proxy.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vmk_peers {

namespace {

std::string ConnectAnswer(uint8_t code) {
  return std::string{0x05, static_cast<char>(code), 0x00, 0x01, 127, 0, 0, 1, 0, 0};
}

}  // namespace

// The stop belongs here: by the time the base destructor runs, this class's members and its serve
// are gone.
Socks5Proxy::~Socks5Proxy() { stop(); }

void Socks5Proxy::require_userpass(const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> lock(mutex_);
  user_ = user;
  password_ = password;
  check_ = true;
}

void Socks5Proxy::set_method_answer(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  method_answer_ = bytes;
}

void Socks5Proxy::set_auth_answer(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  auth_answer_ = bytes;
}

void Socks5Proxy::set_connect_reply(uint8_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  connect_reply_ = code;
}

void Socks5Proxy::set_connect_answer(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  connect_answer_ = bytes;
}

void Socks5Proxy::set_pacing(Pacing pacing, int pause_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  pacing_ = pacing;
  pause_ms_ = pause_ms;
}

std::vector<SocksSession> Socks5Proxy::sessions() const {
  std::lock_guard<std::mutex> lock(record_mutex_);
  return sessions_;
}

bool Socks5Proxy::wait_for_sessions(size_t n, int wait_ms) const {
  return wait_record([&] { return sessions_.size() >= n; }, wait_ms);
}

void Socks5Proxy::serve(Connection& connection) {
  std::string user, password, method_answer, auth_answer, connect_answer;
  bool check;
  uint8_t connect_reply;
  Pacing pacing;
  int pause_ms;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    user = user_;
    password = password_;
    check = check_;
    method_answer = method_answer_;
    auth_answer = auth_answer_;
    connect_reply = connect_reply_;
    connect_answer = connect_answer_.empty() ? ConnectAnswer(0x00) : connect_answer_;
    pacing = pacing_;
    pause_ms = pause_ms_;
  }
  // One answer, in the sends that the pacing makes of it.
  auto answer = [&](const std::string& bytes) {
    const auto pause = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms)); };
    if (pacing == Pacing::kWhole || bytes.size() < 2) return connection.write_all(bytes);
    if (pacing == Pacing::kSplit) {
      if (!connection.write_all(bytes.substr(0, 2))) return false;
      pause();
      return bytes.size() == 2 || connection.write_all(bytes.substr(2));
    }
    // The last byte is followed by a pause too: a ten-byte reply at 100 ms takes about a second.
    for (char byte : bytes) {
      if (!connection.write_all(std::string(1, byte))) return false;
      pause();
    }
    return true;
  };
  SocksSession s;
  // Captures `s` by reference, so it records whatever steps were filled in by the time it is
  // called.
  auto finish = [&] { record([&] { sessions_.push_back(s); }); };
  std::string in;
  // Greeting.
  if (!connection.read_at_least(in, 2) ||
      !connection.read_at_least(in, 2 + static_cast<unsigned char>(in[1]))) {
    s.greeting = in;
    return finish();
  }
  // Greeting 05 02 00 02 gives 2 + 2 = 4 bytes. The cast keeps a count above 127 from turning
  // negative where char is signed.
  size_t used = 2 + static_cast<unsigned char>(in[1]);
  s.greeting = in.substr(0, used);
  in.erase(0, used);
  std::string offered = s.greeting.substr(2);
  if (method_answer.empty()) {
    char wanted = check ? 0x02 : 0x00;
    // With a password required and greeting 05 01 00, method 02 is not among those offered, so 05
    // FF goes out and the exchange ends below.
    method_answer = {0x05, offered.find(wanted) == std::string::npos ? static_cast<char>(0xFF) : wanted};
  }
  if (!answer(method_answer) || method_answer.size() < 2 ||
      (method_answer[1] != 0x00 && method_answer[1] != 0x02))
    return finish();
  // User name and password.
  if (method_answer[1] == 0x02) {
    if (!connection.read_at_least(in, 2)) return finish();
    // Layout: version, name length, name, password length, password. For "tester" and "s3cret" the
    // second length is at in[8] and the message is 3 + 6 + 6 = 15 bytes; each read makes sure of
    // the next length byte before it is used.
    size_t ulen = static_cast<unsigned char>(in[1]);
    if (!connection.read_at_least(in, 3 + ulen)) return finish();
    size_t plen = static_cast<unsigned char>(in[2 + ulen]);
    if (!connection.read_at_least(in, 3 + ulen + plen)) return finish();
    s.auth = in.substr(0, 3 + ulen + plen);
    s.user = in.substr(2, ulen);
    s.password = in.substr(3 + ulen, plen);
    in.erase(0, s.auth.size());
    if (!auth_answer.empty()) {
      if (!answer(auth_answer)) return finish();
    } else {
      bool good = !check || (s.user == user && s.password == password);
      answer(std::string{0x01, good ? '\0' : '\1'});
      if (!good) return finish();
    }
  }
  // Connect request.
  if (!connection.read_at_least(in, 5)) return finish();
  // Four bytes of header, the address and two of port: 4 + 4 + 2 for IPv4, 4 + 16 + 2 for IPv6,
  // and for a name its length byte as well, so "localhost" needs 7 + 9 = 16. Other types give 0
  // and are answered with code 08.
  size_t need = in[3] == 0x01 ? 10 : in[3] == 0x03 ? 7 + static_cast<unsigned char>(in[4]) : in[3] == 0x04 ? 22 : 0;
  if (need == 0 || !connection.read_at_least(in, need)) {
    s.connect_request = in;
    answer(ConnectAnswer(0x08));
    return finish();
  }
  s.connect_request = in.substr(0, need);
  in.erase(0, need);
  if (s.connect_request[3] == 0x01) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, s.connect_request.data() + 4, text, sizeof text);
    s.host = text;
  } else if (s.connect_request[3] == 0x03) {
    s.host = s.connect_request.substr(5, static_cast<unsigned char>(s.connect_request[4]));
  }
  // High byte first: 1F 90 is 31 * 256 + 144 = 8080.
  s.port = static_cast<uint16_t>(static_cast<unsigned char>(s.connect_request[need - 2]) << 8 |
                                 static_cast<unsigned char>(s.connect_request[need - 1]));
  // Recorded before the reply goes out, so a test that has seen the reply finds the session.
  finish();
  if (connect_reply != 0) {
    answer(ConnectAnswer(connect_reply));
    return;
  }
  // An IPv6 request leaves `host` empty and so ends with code 05.
  int target = s.host.empty() ? -1 : targets_.connect(s.host, s.port);
  if (target < 0) {
    answer(ConnectAnswer(0x05));
    return;
  }
  // `in` may already hold tunnel data sent right behind the request; it is handed to the relay so
  // that it isn't lost.
  if (answer(connect_answer)) connection.relay(target, in);
  close(target);
}

}  // namespace vmk_peers
