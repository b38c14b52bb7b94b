// The meeting client's local web host, as far as the diagnostics module needs
// one: it serves HTTP on 127.0.0.1, and for each request hands the query of
// its request line to "Netprobe.dll" through the module contract. The module
// writes its page on the request's client socket; the host gives it one end
// of a local socket pair for that and passes what comes through on to the
// connection. Every request gets an answer: where the module wrote no page,
// the host answers from the module's reply (the help reply) or with an
// error page of its own that names the reason.
//
//   QnDiagHost [port]      port 0 (the default) lets the system pick one
//
// The current folder is the client's working folder: "qln.ini", the logs and
// the templates in "vclient/".
//
// Each connection is served on a thread of its own, so that a client that is
// slow to send its request holds up nobody; a request head must arrive within
// "RecvTimeout". The module's network state is unlocked, so one worker
// thread runs the module for every request, one at a time, while the
// connection threads only read heads and pass on what the module writes:
// memory stays at what one request of the module takes, however many
// clients there are. SIGTERM and SIGINT stop the host: it takes no new
// connection, lets the running ones end, and exits with 0, leaving no named
// object behind.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "meeting/common/QnDevice.h"
#include "meeting/common/QnMask.h"
#include "meeting/common/QnNetInternal.h"
#include "platform/sockets.h"
#include "standins/netprobe_host/QnDiagAnswer.h"
#include "standins/netprobe_host/QnDiagWorker.h"

namespace {

constexpr size_t kMaxHead = 8192;
// Connections served at once; further ones wait in the listener's queue.
constexpr size_t kMaxConnections = 32;
// How often the accept loop looks whether it is to stop.
constexpr uint32_t kAcceptWaitMs = 200;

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

// Passes on to the client what the module writes on `page` until the
// module is done with it; each send to the client waits at most `wait_ms`
// for it to take more. A client that stops taking it gets no more, but the
// page is still read to its end, so that the module never waits on it. The
// bytes the module wrote.
size_t PassOn(platform::Socket page, platform::Socket client, uint32_t wait_ms) {
  char buffer[16384];
  size_t written = 0;
  bool passing = true;
  int error = 0;
  long n;
  while ((n = platform::ReceiveSome(page, buffer, sizeof buffer, platform::kSocketWaitForever,
                                    &error)) > 0) {
    written += static_cast<size_t>(n);
    if (passing)
      passing = platform::SendAllWithin(client, buffer, static_cast<size_t>(n), wait_ms) == 0;
  }
  return written;
}

void Serve(platform::Socket client, QnDiagWorker& worker, uint32_t wait_ms) {
  std::string head;
  if (!ReadHead(client, wait_ms, &head)) return;
  const std::string query = QueryOf(head);
  platform::Socket ours = platform::kNoSocket, theirs = platform::kNoSocket;
  if (platform::CreateSocketPair(&ours, &theirs) != 0) {
    QnDiagAnswer answer = QnDiagErrorPage("503 Service Unavailable",
                                          "The host cannot take the request now.");
    std::fprintf(stderr, "QnDiagHost: %s\n", answer.reason.c_str());
    platform::SendAllWithin(client, answer.bytes.data(), answer.bytes.size(), wait_ms);
    return;
  }
  std::future<QnDiagWorker::Outcome> ran = worker.Run(query, theirs);
  const size_t written = PassOn(ours, client, wait_ms);
  platform::CloseSocket(ours);
  const QnDiagWorker::Outcome outcome = ran.get();
  if (written > 0) return;
  QnDiagAnswer answer = QnDiagAnswerWithoutPage(
      query, outcome.replied ? outcome.reply.c_str() : nullptr, outcome.problem);
  if (!answer.reason.empty())
    std::fprintf(stderr, "QnDiagHost: %s\n", QnMaskSecrets(answer.reason.c_str()).c_str());
  platform::SendAllWithin(client, answer.bytes.data(), answer.bytes.size(), wait_ms);
}

// The threads of the connections being served.
class Connections {
 public:
  ~Connections() { JoinAll(); }

  size_t Running() {
    Reap(false);
    return threads_.size();
  }
  void Start(platform::Socket client, QnDiagWorker& worker, uint32_t wait_ms) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(Entry{std::thread([client, &worker, wait_ms, done] {
                               Serve(client, worker, wait_ms);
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

  QnDiagWorker worker(&device);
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
    connections.Start(client, worker, head_wait_ms);
  }
  platform::CloseSocket(listener);
  connections.JoinAll();
  stopper.join();
  std::printf("QnDiagHost: stopped\n");
  return 0;
}
