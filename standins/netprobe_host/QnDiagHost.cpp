// The meeting client's local web host, as far as the diagnostics module needs
// one: it serves HTTP on 127.0.0.1, and for each GET of its page "/" hands
// the query of the request line to "Netprobe.dll" through the module
// contract. The module writes its page on the request's client socket; the
// host gives it one end of a local socket pair for that and passes what
// comes through on to the connection. Every request gets an answer: where
// the module wrote no page, the host answers from the module's reply (the
// help reply) or with an error page of its own that names the reason; any
// other path gets 404 and any other method 405, and runs nothing.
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
// up before its turn is not run.
//
// SIGTERM, SIGINT and SIGHUP stop the host: it takes no new connection,
// answers the pages that wait their turn with 503, lets the page that is
// running end, and exits with 0, leaving no named object behind. A page
// that waits on a silent peer could keep it for minutes, so the host ends
// at once at a second stop request (SIGINT or SIGTERM: the SIGHUPs of a
// closing terminal are one hang-up), and at the latest 5 s after the first:
// a client that has had nothing yet is told with 503 that the host
// stopped, one in the middle of its page gets a reset, so that no cut-off
// page looks whole; the names of the named objects go all the same; and
// the process ends by the signal.
//
// The console may go while the host runs (its terminal closed, the reader
// of its pipe ended): what the host writes there is then passed over, and
// the host goes on as before.

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "platform/console.h"
#include "platform/files.h"
#include "platform/forced_end.h"
#include "platform/host_info.h"
#include "platform/sockets.h"
#include "platform/stop_signals.h"
#include "standins/netprobe_host/QnDiagAnswer.h"
#include "standins/netprobe_host/QnDiagRequest.h"
#include "standins/netprobe_host/QnDiagWorker.h"

namespace {

// A request head must be shorter than this.
constexpr size_t kMaxHead = 8192;
// Connections served at once; further ones wait in the listener's queue.
constexpr size_t kMaxConnections = 32;
// How often the accept loop looks whether it is to stop.
constexpr uint32_t kAcceptWaitMs = 200;
// How long after the first stop request the host ends, whatever still runs.
constexpr long kStopDeadlineMs = 5000;
// How long the host's last word to a client may take at its forced end.
constexpr uint32_t kLastWordMs = 100;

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

// A client's connection as the host's threads share it. The connection's
// thread sends on it; at the host's forced end the host has its last word
// on it, and nothing more is sent after that.
class ClientLink {
 public:
  explicit ClientLink(platform::Socket socket) : socket_(socket) {}
  platform::Socket socket() const { return socket_; }

  // Sends all of it, each part within `wait_ms`; false when that fails, and
  // once the host has had its last word.
  bool Send(const char* data, size_t size, uint32_t wait_ms) {
    std::lock_guard<std::timed_mutex> lock(mutex_);
    if (state_ == State::kEnded) return false;
    if (size > 0) state_ = State::kPart;
    return platform::SendAllWithin(socket_, data, size, wait_ms) == 0;
  }
  // What the client has been sent is all it gets.
  void Done() {
    std::lock_guard<std::timed_mutex> lock(mutex_);
    if (state_ != State::kEnded) state_ = State::kWhole;
  }
  // The host's last word at its forced end: a client that has had nothing
  // is sent `unanswered`; one that has had part of its answer, or that a
  // send to holds up, gets a reset when the process ends, so that it cannot
  // take what it has for the whole.
  void EndNow(const std::string& unanswered) {
    std::unique_lock<std::timed_mutex> lock(mutex_, std::defer_lock);
    if (!lock.try_lock_for(std::chrono::milliseconds(kLastWordMs))) {
      platform::SetLinger(socket_, true, 0);
      return;
    }
    if (state_ == State::kNothing) {
      platform::SendAllWithin(socket_, unanswered.data(), unanswered.size(), kLastWordMs);
    } else if (state_ == State::kPart) {
      platform::SetLinger(socket_, true, 0);
    }
    state_ = State::kEnded;
  }

 private:
  enum class State { kNothing, kPart, kWhole, kEnded };
  const platform::Socket socket_;
  std::timed_mutex mutex_;
  State state_ = State::kNothing;
};

// Sends the host's own answer; what went wrong, if anything, goes to the
// console too.
void Answer(ClientLink& client, const QnDiagAnswer& answer, uint32_t wait_ms) {
  if (!answer.reason.empty())
    platform::ConsoleError("QnDiagHost: %s\n", QnMaskSecrets(answer.reason.c_str()).c_str());
  client.Send(answer.bytes.data(), answer.bytes.size(), wait_ms);
  client.Done();
}

// Passes on to the client what the module writes on `page` until the
// module is done with it; each send to the client waits at most `wait_ms`
// for it to take more. A client that stops taking it gets no more, but the
// page is still read to its end, so that the module never waits on it. The
// bytes the module wrote.
size_t PassOn(platform::Socket page, ClientLink& client, uint32_t wait_ms) {
  char buffer[16384];
  size_t written = 0;
  bool passing = true;
  int error = 0;
  long n;
  while ((n = platform::ReceiveSome(page, buffer, sizeof buffer, platform::kSocketWaitForever,
                                    &error)) > 0) {
    written += static_cast<size_t>(n);
    if (passing) passing = client.Send(buffer, static_cast<size_t>(n), wait_ms);
  }
  if (written > 0) client.Done();
  return written;
}

void Serve(ClientLink& client, QnDiagWorker& worker, uint32_t wait_ms) {
  std::string head;
  const HeadRead read = ReadHead(client.socket(), wait_ms, &head);
  if (read == HeadRead::kNone) return;
  if (read == HeadRead::kTooLarge) {
    Answer(client, QnDiagErrorPage(kTooLarge, "The request head is 8 KiB or more."), wait_ms);
    return;
  }
  const QnDiagRequest request = QnDiagReadRequest(head);
  if (request.ask != QnDiagRequest::Ask::kPage) {
    Answer(client, QnDiagRefusal(request), wait_ms);
    return;
  }
  platform::Socket ours = platform::kNoSocket, theirs = platform::kNoSocket;
  if (platform::CreateSocketPair(&ours, &theirs) != 0) {
    Answer(client, QnDiagErrorPage(kUnavailable, "The host cannot take the request now."),
           wait_ms);
    return;
  }
  std::future<QnDiagWorker::Outcome> ran = worker.Run(request.query, theirs, client.socket());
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
      request.query, outcome.replied ? outcome.reply.c_str() : nullptr, outcome.problem);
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
    entries_.emplace_back(client);
    Entry* entry = &entries_.back();
    entry->thread = std::thread([this, entry, &worker, wait_ms] {
      Serve(entry->link, worker, wait_ms);
      std::lock_guard<std::mutex> done(mutex_);
      platform::ShutdownSocket(entry->link.socket(), platform::ShutdownMode::Send);
      platform::CloseSocket(entry->link.socket());
      entry->done = true;
    });
  }
  // Ends the reads from every client: a head still to come is not waited
  // for. What goes to the clients goes on.
  void EndReads() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry& entry : entries_)
      if (!entry.done) platform::ShutdownSocket(entry.link.socket(), platform::ShutdownMode::Receive);
  }
  // The host's last word to every client still served, at its forced end.
  void EndNow(const std::string& unanswered) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry& entry : entries_)
      if (!entry.done) entry.link.EndNow(unanswered);
  }
  // Each entry stays listed until its thread is joined, for EndNow.
  void JoinAll() {
    for (;;) {
      Entry* first = nullptr;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (entries_.empty()) return;
        first = &entries_.front();
      }
      first->thread.join();
      std::lock_guard<std::mutex> lock(mutex_);
      entries_.pop_front();
    }
  }

 private:
  struct Entry {
    explicit Entry(platform::Socket client) : link(client) {}
    std::thread thread;
    ClientLink link;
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

// What the forced end needs, from the thread on which it comes.
struct ForcedEnd {
  // Held for good by main once it is done, and by the forced end once it
  // has begun: only one of them ends the process.
  std::mutex ending;
  Connections* connections = nullptr;
  std::string unanswered;  // the last word to a client that has had nothing
};
// Never destroyed: the forced end may come while the process exits.
ForcedEnd* const g_forced_end = new ForcedEnd;

// Ends the host before it is done: the clients still served get the host's
// last word, and the named objects' names go, as they would at a normal end.
void EndNow() {
  g_forced_end->ending.lock();
  platform::ConsoleError("QnDiagHost: stopped at once, before every request was answered\n");
  if (g_forced_end->connections != nullptr)
    g_forced_end->connections->EndNow(g_forced_end->unanswered);
  platform::LetGoOfNamedObjects();
}

// Tells on the console what the working folder lacks: the module can make
// no page without the templates, and without the settings file it runs on
// the defaults, with no broker to test.
void TellWhatTheFolderLacks() {
  const std::string folder = platform::CurrentFolder();
  const std::string templates = QnDiagTemplateFolder();
  if (!platform::IsDirectory(templates))
    platform::ConsoleError(
        "QnDiagHost: the working folder %s has no folder \"%s\" with the page templates: the "
        "diagnostics module can make no page without them\n",
        folder.c_str(), templates.c_str());
  if (!platform::PathExists("qln.ini"))
    platform::ConsoleError(
        "QnDiagHost: the working folder %s has no \"qln.ini\": the default settings hold, with "
        "no broker address\n",
        folder.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  if (argc > 2 || (argc == 2 && !platform::ParsePort(argv[1], &port))) {
    platform::WriteToConsole(platform::ConsoleStream::kError, kUsage);
    return 2;
  }
  // The stop requests are taken on a thread of their own; every thread
  // started from now on leaves them alone.
  platform::HoldStopRequests();

  int error = 0;
  platform::Socket listener =
      platform::OpenTcpListener(platform::kIpv4Loopback, port, 8, &error);
  if (listener == platform::kNoSocket) {
    platform::ConsoleError("QnDiagHost: cannot listen on 127.0.0.1:%u: %s\n", port,
                           platform::SocketErrorText(error).c_str());
    return 1;
  }
  uint16_t bound = 0;
  platform::LocalPort(listener, &bound);
  QnDevice device;
  device.LoadConfiguration();
  const uint32_t head_wait_ms = QnNetReceiveTimeoutMs();
  TellWhatTheFolderLacks();

  g_forced_end->unanswered =
      QnDiagErrorPage(kUnavailable, "The host stopped before the page was made.").bytes;
  std::atomic<bool> stopping{false};
  std::thread stopper([&stopping] {
    int signal = 0;
    platform::WaitForStop(-1, &signal);
    stopping = true;
    platform::EndAtNextStop(signal, kStopDeadlineMs, EndNow);
  });
  platform::ConsoleOutput("QnDiagHost: serving http://127.0.0.1:%u/?operation=conntest\n", bound);

  QnDiagWorker worker(&device);
  Connections connections;
  {
    std::lock_guard<std::mutex> lock(g_forced_end->ending);
    g_forced_end->connections = &connections;
  }
  while (!stopping) {
    if (connections.Running() >= kMaxConnections) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    platform::Socket client = platform::AcceptSocket(listener, kAcceptWaitMs, &error);
    if (client == platform::kNoSocket) {
      if (platform::IsTimeoutError(error)) continue;
      // Out of descriptors or an aborted connection: try again a little later.
      platform::ConsoleError("QnDiagHost: accept: %s\n", platform::SocketErrorText(error).c_str());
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
  // Done: a forced end from now on would only lose the exit status.
  g_forced_end->ending.lock();
  g_forced_end->connections = nullptr;
  platform::ConsoleOutput("QnDiagHost: stopped\n");
  return 0;
}
