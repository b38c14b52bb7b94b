// The meeting client's local web host, as far as the diagnostics module needs
// one: it serves HTTP on 127.0.0.1, and for each request hands the query of
// its request line to "Netprobe.dll" through the module contract, with the
// accepted connection as the request's client socket. The module writes its
// page on that connection itself; a reply text that it returns (the help
// redirect) is sent by the host.
//
//   QnDiagHost [port]      port 0 (the default) lets the system pick one
//
// The current folder is the client's working folder: "qln.ini", the logs and
// the templates in "vclient/".
//
// Each connection is served on a thread of its own, so that a client that is
// slow to send its request holds up nobody; a request head must arrive within
// "RecvTimeout". The module's network state is unlocked, so the requests go to
// the module one at a time; only reading heads and sending the host's own
// answers overlap. SIGTERM and SIGINT stop the host: it takes no new
// connection, lets the running ones end, and exits with 0, leaving no named
// object behind.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "meeting/common/QnDevice.h"
#include "meeting/common/QnModuleHost.h"
#include "meeting/common/QnNetInternal.h"
#include "platform/sockets.h"

namespace {

const char kModuleFile[] = "Netprobe.dll";
constexpr size_t kMaxHead = 8192;
// Connections served at once; further ones wait in the listener's queue.
constexpr size_t kMaxConnections = 32;
// How often the accept loop looks whether it is to stop.
constexpr uint32_t kAcceptWaitMs = 200;

// One request at a time goes to the module.
std::mutex g_ModuleLock;

// Reads the request head, at most kMaxHead bytes, all of it within
// `wait_ms`; false when no whole head arrives in time.
bool ReadHead(platform::Socket socket, uint32_t wait_ms, std::string* head) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  char buffer[1024];
  while (head->size() < kMaxHead) {
    if (head->find("\r\n\r\n") != std::string::npos || head->find("\n\n") != std::string::npos)
      return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    int error = 0;
    size_t room = std::min(sizeof buffer, kMaxHead - head->size());
    long n =
        platform::ReceiveSome(socket, buffer, room, static_cast<uint32_t>(left.count()), &error);
    if (n <= 0) return false;
    head->append(buffer, static_cast<size_t>(n));
  }
  return false;
}

// The query of "GET /path?query HTTP/1.x": the text after '?' up to the blank.
std::string QueryOf(const std::string& head) {
  std::string line = head.substr(0, head.find_first_of("\r\n"));
  size_t first = line.find(' ');
  if (first == std::string::npos) return "";
  size_t second = line.find(' ', first + 1);
  std::string target = line.substr(first + 1, second == std::string::npos
                                                  ? std::string::npos
                                                  : second - first - 1);
  size_t mark = target.find('?');
  return mark == std::string::npos ? "" : target.substr(mark + 1);
}

void SendText(platform::Socket socket, const std::string& status, const std::string& text) {
  platform::SendAll(socket, "HTTP/1.0 " + status + "\r\nContent-Type: text/plain\r\n\r\n" + text);
}

void Serve(platform::Socket client, QnDevice* device, uint32_t head_wait_ms) {
  std::string head;
  if (!ReadHead(client, head_wait_ms, &head)) return;
  std::string query = QueryOf(head);
  std::string reply, problem;
  {
    std::lock_guard<std::mutex> lock(g_ModuleLock);
    QnModuleHost host(device);
    if (host.Load(kModuleFile) != QnModuleHost::kOk) {
      problem = host.GetError();
    } else {
      // The module writes its page on the connection itself.
      host.GetRequest()->m_nClientSocket = client;
      host.Execute(query.c_str());
      if (host.GetReplyText() != nullptr) reply = host.GetReplyText();
    }
    host.Release();
  }
  if (!problem.empty()) {
    std::fprintf(stderr, "QnDiagHost: %s\n", problem.c_str());
    SendText(client, "500 Internal Server Error", problem + "\n");
  } else if (reply.compare(0, 5, "HTTP/") == 0) {
    // A redirect made by the module: its head, then the rest of the reply.
    platform::SendAll(client, reply);
  } else if (!reply.empty()) {
    SendText(client, "200 OK", reply);
  }
}

// The threads of the connections being served.
class Connections {
 public:
  ~Connections() { JoinAll(); }

  size_t Running() {
    Reap(false);
    return threads_.size();
  }
  void Start(platform::Socket client, QnDevice* device, uint32_t head_wait_ms) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(Entry{std::thread([client, device, head_wait_ms, done] {
                               Serve(client, device, head_wait_ms);
                               platform::ShutdownSocket(client, platform::ShutdownMode::Send);
                               platform::CloseSocket(client);
                               *done = true;
                             }),
                             done});
  }
  void JoinAll() { Reap(true); }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void Reap(bool all) {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (all || *it->done) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::list<Entry> threads_;
};

}  // namespace

int main(int argc, char** argv) {
  long port = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "usage: QnDiagHost [port]\n");
    return 2;
  }
  // The stop signals are taken by sigwait on a thread of their own; every
  // thread started from now on leaves them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  int error = 0;
  platform::Socket listener =
      platform::OpenTcpListener(platform::kIpv4Loopback, static_cast<uint16_t>(port), 8, &error);
  if (listener == platform::kNoSocket) {
    std::fprintf(stderr, "QnDiagHost: cannot listen on 127.0.0.1:%ld: %s\n", port,
                 platform::SocketErrorText(error).c_str());
    return 1;
  }
  uint16_t bound = 0;
  platform::LocalPort(listener, &bound);
  QnDevice device;
  device.LoadConfiguration();
  const uint32_t head_wait_ms = QnNetReceiveTimeoutMs();

  std::atomic<bool> stopping{false};
  std::thread stopper([&stop_signals, &stopping] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    stopping = true;
  });
  std::printf("QnDiagHost: serving http://127.0.0.1:%u/?operation=conntest\n", bound);
  std::fflush(stdout);

  Connections connections;
  while (!stopping) {
    if (connections.Running() >= kMaxConnections) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    platform::Socket client = platform::AcceptSocket(listener, kAcceptWaitMs, &error);
    if (client == platform::kNoSocket) {
      if (platform::IsTimeoutError(error)) continue;
      // Out of descriptors or an aborted connection: try again a little later.
      std::fprintf(stderr, "QnDiagHost: accept: %s\n", platform::SocketErrorText(error).c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    connections.Start(client, &device, head_wait_ms);
  }
  platform::CloseSocket(listener);
  connections.JoinAll();
  stopper.join();
  std::printf("QnDiagHost: stopped\n");
  return 0;
}
