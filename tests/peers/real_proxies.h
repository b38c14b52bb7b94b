// The real proxies from Debian, started by a test on loopback with generated
// configuration and stopped with it: tinyproxy (CONNECT and absolute-URI
// requests, Basic authorisation), microsocks (SOCKS5 with user name and
// password) and squid (absolute-URI requests and CONNECT).
#pragma once
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace vmk_peers {

// One started proxy program.
class RealProxy {
 public:
  RealProxy() = default;
  ~RealProxy() { stop(); }
  RealProxy(const RealProxy&) = delete;
  RealProxy& operator=(const RealProxy&) = delete;

  uint16_t port() const { return port_; }
  const std::string& error() const { return error_; }
  // Ends the program (SIGTERM, then SIGKILL) and reaps it; bounded.
  void stop();

 protected:
  // Starts `argv` with its output going to `log_file` and waits (bounded)
  // until it accepts connections on 127.0.0.1:port().
  bool launch(const std::vector<std::string>& argv, const std::string& log_file);
  uint16_t port_ = 0;
  std::string error_;

 private:
  pid_t pid_ = -1;
};

// True when the program is found on the search path.
bool ProgramInstalled(const std::string& name);
// A loopback port that was free a moment ago.
uint16_t FreeLoopbackPort();

class Tinyproxy : public RealProxy {
 public:
  // Writes its configuration and log into `folder`: listens on 127.0.0.1 at
  // a free port, allows 127.0.0.1, asks for Basic `user`:`password` (for
  // nothing when `user` is empty).
  bool start(const std::string& folder, const std::string& user, const std::string& password);
};

class Squid : public RealProxy {
 public:
  // Writes its configuration into `folder` and runs it in the foreground:
  // listens on 127.0.0.1 at a free port, serves 127.0.0.1 only, keeps no
  // cache on disk, asks its names of a resolver on 127.0.0.1 alone, and
  // gives up on a name after `dns_timeout_s` seconds. Its log goes into
  // `folder`.
  bool start(const std::string& folder, int dns_timeout_s);
};

class Microsocks : public RealProxy {
 public:
  // Listens on 127.0.0.1 at a free port and asks for `user`/`password` (for
  // nothing when `user` is empty); its output goes into `folder`.
  bool start(const std::string& folder, const std::string& user, const std::string& password);
};

}  // namespace vmk_peers
