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
// "RecvTimeout", and one of 8 KiB or more is answered 431. The module's
// network state is unlocked, so one worker thread runs the module for every
// request, one at a time, while the connection threads only read heads and
// pass on what the module writes: memory stays at what one request of the
// module takes, however many clients there are. A page whose client hangs
// up before its turn is not run. SIGTERM and SIGINT stop the host: it takes
// no new connection, lets the page that is running end, answers the pages
// that wait their turn with 503, and exits with 0, leaving no named object
// behind.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "meeting/common/QnDevice.h"
#include "meeting/common/QnMask.h"
#include "meeting/common/QnNetInternal.h"
#include "platform/files.h"
#include "platform/host_info.h"
#include "platform/sockets.h"
#include "platform/stop_signals.h"
#include "standins/netprobe_host/QnDiagAnswer.h"
#include "standins/netprobe_host/QnDiagWorker.h"

namespace {

// A request head must be shorter than this.
constexpr size_t kMaxHead = 8192;
// Connections served at once; further ones wait in the listener's queue.
constexpr size_t kMaxConnections = 32;
// How often the accept loop looks whether it is to stop.
constexpr uint32_t kAcceptWaitMs = 200;

const char kUsage[] = "usage: QnDiagHost [port]\n";
const char kTooLarge[] = "431 Request Header Fields Too Large";
const char kUnavailable[] = "503 Service Unavailable";

enum class HeadRead { kWhole, kTooLarge, kNone };

// Reads the request head, all of it within `wait_ms`: kWhole once it is in,
// kTooLarge once it proves to be kMaxHead bytes or more, kNone when no whole
// head arrives in time or the client ends first.
HeadRead ReadHead(platform::Socket socket, uint32_t wait_ms, std::string* head) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  char buffer[1024];
  for (;;) {
    const size_t end = QnNetHeadEnd(head->data(), head->size());
    if (end != std::string::npos) return end < kMaxHead ? HeadRead::kWhole : HeadRead::kTooLarge;
    if (head->size() >= kMaxHead) return HeadRead::kTooLarge;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return HeadRead::kNone;
    int error = 0;
    size_t room = std::min(sizeof buffer, kMaxHead - head->size());
    long n =
        platform::ReceiveSome(socket, buffer, room, static_cast<uint32_t>(left.count()), &error);
    if (n <= 0) return HeadRead::kNone;
    head->append(buffer, static_cast<size_t>(n));
  }
}

// Sends the host's own answer; what went wrong, if anything, goes to the
// console too.
void Answer(platform::Socket client, const QnDiagAnswer& answer, uint32_t wait_ms) {
  if (!answer.reason.empty())
    std::fprintf(stderr, "QnDiagHost: %s\n", QnMaskSecrets(answer.reason.c_str()).c_str());
  platform::SendAllWithin(client, answer.bytes.data(), answer.bytes.size(), wait_ms);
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
  const HeadRead read = ReadHead(client, wait_ms, &head);
  if (read == HeadRead::kNone) return;
  if (read == HeadRead::kTooLarge) {
    Answer(client, QnDiagErrorPage(kTooLarge, "The request head is 8 KiB or more."), wait_ms);
    return;
  }
  const std::string query = QueryOf(head);
  platform::Socket ours = platform::kNoSocket, theirs = platform::kNoSocket;
  if (platform::CreateSocketPair(&ours, &theirs) != 0) {
    Answer(client, QnDiagErrorPage(kUnavailable, "The host cannot take the request now."),
           wait_ms);
    return;
  }
  std::future<QnDiagWorker::Outcome> ran = worker.Run(query, theirs, client);
  const size_t written = PassOn(ours, client, wait_ms);
  platform::CloseSocket(ours);
  const QnDiagWorker::Outcome outcome = ran.get();
  if (outcome.run == QnDiagWorker::Outcome::Run::kClientGone) return;
  if (outcome.run == QnDiagWorker::Outcome::Run::kStopped) {
    Answer(client, QnDiagErrorPage(kUnavailable, "The host is stopping; the page was not made."),
           wait_ms);
    return;
  }
  if (written > 0) return;
  QnDiagAnswer answer = QnDiagAnswerWithoutPage(
      query, outcome.replied ? outcome.reply.c_str() : nullptr, outcome.problem);
  Answer(client, answer, wait_ms);
}

// The threads of the connections being served.
class Connections {
 public:
  ~Connections() { JoinAll(); }

  size_t Running() {
    Reap();
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }
  void Start(platform::Socket client, QnDiagWorker& worker, uint32_t wait_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.emplace_back();
    Entry* entry = &entries_.back();
    entry->client = client;
    entry->thread = std::thread([this, entry, &worker, wait_ms] {
      Serve(entry->client, worker, wait_ms);
      std::lock_guard<std::mutex> done(mutex_);
      platform::ShutdownSocket(entry->client, platform::ShutdownMode::Send);
      platform::CloseSocket(entry->client);
      entry->done = true;
    });
  }
  // Ends the reads from every client: a head still to come is not waited
  // for. What goes to the clients goes on.
  void EndReads() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry& entry : entries_)
      if (!entry.done) platform::ShutdownSocket(entry.client, platform::ShutdownMode::Receive);
  }
  void JoinAll() {
    std::list<Entry> all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      all.swap(entries_);
    }
    for (Entry& entry : all) entry.thread.join();
  }

 private:
  struct Entry {
    std::thread thread;
    platform::Socket client = platform::kNoSocket;
    bool done = false;  // the client's connection is closed
  };
  void Reap() {
    std::list<Entry> done;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = entries_.begin(); it != entries_.end();) {
        auto next = std::next(it);
        if (it->done) done.splice(done.end(), entries_, it);
        it = next;
      }
    }
    for (Entry& entry : done) entry.thread.join();
  }

  std::mutex mutex_;
  std::list<Entry> entries_;
};

// Tells on the console what the working folder lacks: the module can make
// no page without the templates, and without the settings file it runs on
// the defaults, with no broker to test.
void TellWhatTheFolderLacks() {
  const std::string folder = platform::CurrentFolder();
  const std::string templates = QnDiagTemplateFolder();
  if (!platform::IsDirectory(templates))
    std::fprintf(stderr,
                 "QnDiagHost: the working folder %s has no folder \"%s\" with the page "
                 "templates: the diagnostics module can make no page without them\n",
                 folder.c_str(), templates.c_str());
  if (!platform::PathExists("qln.ini"))
    std::fprintf(stderr,
                 "QnDiagHost: the working folder %s has no \"qln.ini\": the default settings "
                 "hold, with no broker address\n",
                 folder.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  if (argc > 2 || (argc == 2 && !platform::ParsePort(argv[1], &port))) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  // The stop requests are taken on a thread of their own; every thread
  // started from now on leaves them alone.
  platform::HoldStopRequests();

  int error = 0;
  platform::Socket listener =
      platform::OpenTcpListener(platform::kIpv4Loopback, port, 8, &error);
  if (listener == platform::kNoSocket) {
    std::fprintf(stderr, "QnDiagHost: cannot listen on 127.0.0.1:%u: %s\n", port,
                 platform::SocketErrorText(error).c_str());
    return 1;
  }
  uint16_t bound = 0;
  platform::LocalPort(listener, &bound);
  QnDevice device;
  device.LoadConfiguration();
  const uint32_t head_wait_ms = QnNetReceiveTimeoutMs();
  TellWhatTheFolderLacks();

  std::atomic<bool> stopping{false};
  std::thread stopper([&stopping] {
    platform::WaitForStop(-1);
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
  worker.Stop();
  connections.EndReads();
  connections.JoinAll();
  stopper.join();
  std::printf("QnDiagHost: stopped\n");
  return 0;
}
