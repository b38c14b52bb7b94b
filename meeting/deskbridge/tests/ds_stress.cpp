// A stress run of the desktop-sharing channel with the real host and client
// programs: many clients at once, each request of a kind whose reply is its
// own (connects and hosts name the client's own desktop), some of them asking
// from another thread than the one that holds their turn, clients killed at
// random moments of their requests or giving up on them, clients killed
// while they hold the slot they were handed (so the service must close it),
// Sends and Dones set by a thread that takes no turn and a waiter on Done
// without a turn, clients slow to take their reply, and the host killed,
// stopped and started again; stop requests (SIGTERM, SIGINT) come at least
// every 20 seconds, so that stops meet requests and deliveries in progress.
// Every reply read must be the reply to its own request, a reply of success
// must come with a socket that works, no request of a client that waits may
// time out, no client may find every slot taken, and every stop must end the
// host cleanly within its bound.
//
//   ds_stress BIN_DIR WORK_DIR [CLIENTS] [SECONDS]
//
// Not part of the test run: scripts/stress_ds.sh builds and runs it. It
// prints its figures and ends with status 0 when no reply was wrong, no
// request timed out, no slot was lacking, every stop ended the host cleanly
// and in time, and the host's descriptors and the hand-over names came back
// to where they started; 1 otherwise.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "meeting/deskbridge/tests/ds_run.h"
#include "meeting/deskbridge/vzChannelLayout.h"
#include "platform/named_objects.h"
#include "platform/sockets.h"
#include "tests/peers/peer_server.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Tally {
  std::atomic<long> requests{0}, answered{0}, kills{0}, killed_after_reply{0}, gave_up{0}, no_service{0}, timeouts{0},
      unsignalled{0}, wrong{0}, other{0}, slots_full{0}, closes{0}, close_failures{0};
  std::atomic<long> two_threads{0}, two_threads_answered{0}, killed_holding{0},
      closes_after_restart{0};
  std::atomic<long> stray_sends{0}, stray_dones{0}, stray_waits{0}, stray_waits_took{0},
      stray_waits_took_bound{0};
  std::atomic<long> late{0}, late_answered{0}, late_no_service{0};
  std::atomic<long> host_kills{0}, host_terms{0}, host_ints{0}, host_stops{0}, host_bad_ends{0},
      host_slow_stops{0};
};
Tally g_tally;
std::atomic<bool> g_stop{false};
std::mutex g_print_lock;
// A client closes its slot only on the host that handed it over: restarts
// take this lock alone, closes share it. A restart that waits for the lock
// holds new closes back, so that it comes to it. Each host that has ended
// counts (the epoch moves on once the host has ended, not at its stop
// request, after which it may still serve a request), and the host that
// runs now is known by its process id, which a connect's reply names.
std::shared_mutex g_host_lock;
std::atomic<bool> g_restart_waits{false};
std::atomic<int> g_host_epoch{0};
std::atomic<pid_t> g_host_pid{0};

const Clock::time_point g_started = Clock::now();

// A line on standard error, after the seconds since the start.
void Note(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_print_lock);
  std::fprintf(stderr, "%8.3f %s\n",
               std::chrono::duration<double>(Clock::now() - g_started).count(), text.c_str());
}

// The value of `key` in a query or a reply of pairs ('&' or a line feed ends
// a value).
std::string ValueOf(const std::string& text, const std::string& key) {
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find_first_of("&\n ", at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, key.size() + 1, key + "=") == 0)
      return text.substr(at + key.size() + 1, end - at - key.size() - 1);
    at = end + 1;
  }
  return "";
}

// ---- the peers: a broker that answers one query at a time (the service
// asks one at a time) and names in its answer the desktop that was asked
// for, and an echo host for the connections handed over ----

class BrokerPeer {
 public:
  explicit BrokerPeer(uint16_t echo_port) : echo_port_(echo_port) {
    listener_ = platform::OpenTcpListener(0x7F000001u, 0, 64);
    platform::LocalPort(listener_, &port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~BrokerPeer() {
    done_ = true;
    thread_.join();
    platform::CloseSocket(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  void Serve() {
    while (!done_) {
      platform::Socket c = platform::AcceptSocket(listener_, 100);
      if (c == platform::kNoSocket) continue;
      std::string head;
      char buffer[2048];
      int error = 0;
      while (head.find("\r\n\r\n") == std::string::npos &&
             head.find("\n\n") == std::string::npos && head.size() < 65536) {
        long n = platform::ReceiveSome(c, buffer, sizeof buffer, 5000, &error);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
      }
      std::string target = head.substr(0, head.find_first_of("\r\n"));
      std::string details;
      if (target.find("SharedDesktopHostRequest") != std::string::npos) {
        details = "directconnect=1&hostgateway=127.0.0.1&hostport=" + std::to_string(echo_port_) +
                  "&shareddesktopname=" + ValueOf(target, "alias") + "&shareddesktopsid=7";
      } else if (target.find("SharedDesktopStart") != std::string::npos) {
        details = "shareddesktopname=" + ValueOf(target, "shareddesktopname") +
                  "&shareddesktopsid=8";
      }
      std::string body = vmk_peers::BrokerBody("200", details);
      platform::SendAll(c, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
      platform::CloseSocket(c);
    }
  }

  uint16_t echo_port_;
  platform::Socket listener_ = platform::kNoSocket;
  uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class EchoPeer {
 public:
  EchoPeer() {
    listener_ = platform::OpenTcpListener(0x7F000001u, 0, 256);
    platform::LocalPort(listener_, &port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~EchoPeer() {
    done_ = true;
    thread_.join();
    for (const pollfd& p : polls_) platform::CloseSocket(p.fd);
  }
  uint16_t port() const { return port_; }

 private:
  void Serve() {
    polls_.push_back({listener_, POLLIN, 0});
    while (!done_) {
      if (::poll(polls_.data(), polls_.size(), 100) <= 0) continue;
      for (size_t i = polls_.size(); i-- > 0;) {
        if (polls_[i].revents == 0) continue;
        if (polls_[i].fd == listener_) {
          platform::Socket c = platform::AcceptSocket(listener_, 0);
          if (c != platform::kNoSocket) polls_.push_back({c, POLLIN, 0});
          continue;
        }
        char buffer[4096];
        int error = 0;
        long n = platform::ReceiveSome(polls_[i].fd, buffer, sizeof buffer, 0, &error);
        if (n > 0 && platform::SendAll(polls_[i].fd, buffer, static_cast<size_t>(n)) == 0) continue;
        platform::CloseSocket(polls_[i].fd);
        polls_.erase(polls_.begin() + static_cast<long>(i));
      }
    }
  }

  platform::Socket listener_ = platform::kNoSocket;
  uint16_t port_ = 0;
  std::vector<pollfd> polls_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// ---- the programs ----

std::string g_bin, g_work;

struct Outcome {
  bool killed = false;
  int code = -1;
  ClientResult result;
};

// Runs ds_client with `args`; kills it after `kill_after_us` (negative:
// never). Its output goes out line by line, so that what a killed client
// had read is known. A client run with --hold that prints "holding" (and
// is not killed first) is handed to `holding` with its output so far, and
// ended with SIGTERM after it, unless `holding` killed it.
Outcome RunClient(const std::vector<std::string>& args, long kill_after_us,
                  const std::function<void(pid_t, const std::string&)>& holding = nullptr) {
  Outcome outcome;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return outcome;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Its messages too, so that a client that went wrong can tell why.
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<std::string> all{"/usr/bin/stdbuf", "-oL", g_bin + "/ds_client"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return outcome;
  }
  bool handed = false;
  if (kill_after_us >= 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(kill_after_us));
    ::kill(pid, SIGKILL);
    handed = true;  // whatever it printed, it is not handed on
  }
  std::string output;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n <= 0) continue;
    output.append(buffer, static_cast<size_t>(n));
    if (!handed && output.find("holding\n") != std::string::npos) {
      handed = true;
      if (holding) holding(pid, output);
      ::kill(pid, SIGTERM);
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 0 : -1;
  outcome.result = ParseClientOutput(outcome.code, output);
  return outcome;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The host of the run, started again whenever it ends.
class Host {
 public:
  bool Start() {
    ++instances_;
    if (!program_.Start(g_bin + "/ds_host", {g_work}, g_work + "/host" + std::to_string(instances_)))
      return false;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      if (program_.Output().find("listening") != std::string::npos) return true;
      if (program_.Ended()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  pid_t pid() const { return program_.pid(); }
  Program& program() { return program_; }
  int instances() const { return instances_; }

 private:
  Program program_;
  int instances_ = 0;
};

// ---- what the clients do ----

enum class Kind { kConnect, kHost, kCheck, kUnknown, kShutdown };

// Closes a slot that a client was handed, while that client still runs and
// only on the host that handed it over (on another, the slot is another
// client's): the host whose process id the reply names, or for a reply that
// names none, the host of `epoch`, read before the client started. (That
// host may have been asked to stop by then and still have served it: it
// keeps its epoch until it has ended.)
void CloseSlotOf(Kind kind, const std::string& reply, int epoch) {
  while (g_restart_waits) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::shared_lock<std::shared_mutex> lock(g_host_lock);
  const std::string served_by = ValueOf(reply, "processid");
  if (served_by.empty() ? epoch != g_host_epoch
                        : served_by != std::to_string(g_host_pid.load())) {
    ++g_tally.closes_after_restart;
    return;
  }
  std::string offset = ValueOf(reply, "offset");
  Outcome closed = RunClient({"--timeout", "10000",
                              kind == Kind::kConnect ? "operation=disconnect" : "operation=stophosting",
                              "offset=" + offset, "alias=stress"},
                             -1);
  ++g_tally.closes;
  if (closed.code != 0 || closed.result.reply != "success!\n\n") {
    ++g_tally.close_failures;
    Note("close of slot " + offset + " failed: exit " + std::to_string(closed.code) + " " +
         closed.result.output + " (handed over by " +
         (served_by.empty() ? "the host of epoch " + std::to_string(epoch)
                            : "process " + served_by) +
         "; host " + std::to_string(g_host_pid.load()) + " of epoch " +
         std::to_string(g_host_epoch.load()) + " runs)");
  }
}

// Checks the reply that a client read; for a client that was killed after
// it, only what it had printed (`whole` false).
void Check(Kind kind, const std::string& name, const Outcome& o, bool whole) {
  const ClientResult& r = o.result;
  bool right = false;
  switch (kind) {
    case Kind::kConnect:
      if (r.status == 422) {
        ++g_tally.slots_full;
        return;
      }
      right = r.status == 200 && r.reply.compare(0, 33, "qnstatus=200&origin=varzo&offset=") == 0 &&
              EndsWith(r.reply, "&shareddesktopname=" + name + "&shareddesktopsid=7") &&
              (!whole || (r.reply.find("&socket=" + std::to_string(r.socket) + "&") !=
                              std::string::npos &&
                          r.received == "ping"));
      break;
    case Kind::kHost:
      if (r.status == 422) {
        ++g_tally.slots_full;
        return;
      }
      right = r.status == 200 && r.reply.compare(0, 33, "qnstatus=200&origin=varzo&offset=") == 0 &&
              EndsWith(r.reply, "&shareddesktopsid=8&shareddesktopname=" + name) &&
              (!whole || r.reply.find("&method=listen&socket=" + std::to_string(r.socket) +
                                      "\n\n") != std::string::npos);
      break;
    case Kind::kCheck:
      right = r.status == 404 && r.reply == "qnstatus=404\n\n";
      break;
    case Kind::kUnknown:
      right = r.status == 455 && r.reply == "Unknown Request.\n\n";
      break;
    case Kind::kShutdown:
      right = r.status == 200 && r.reply == "qnstatus=200\n\n";
      break;
  }
  if (!right) {
    ++g_tally.wrong;
    Note("wrong reply for " + name + ": " + r.output);
  }
}

void ClientLoop(int client, Clock::time_point end) {
  std::mt19937 random(static_cast<unsigned>(client * 7919 + ::getpid()));
  auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
  for (long round = 0; !g_stop && Clock::now() < end; ++round) {
    const std::string name = "c" + std::to_string(client) + "r" + std::to_string(round);
    int pick = static_cast<int>(random() % 100);
    Kind kind = pick < 40   ? Kind::kConnect
                : pick < 55 ? Kind::kHost
                : pick < 70 ? Kind::kCheck
                : pick < 85 ? Kind::kUnknown
                            : Kind::kShutdown;
    const bool gives_up = chance(8);
    const bool killed = !gives_up && chance(25);
    const bool two_threads = chance(25);
    // Some take their reply late, so that a stop of the host meets it.
    const bool late = !gives_up && chance(15);
    const bool slot = kind == Kind::kConnect || kind == Kind::kHost;
    // A client that waits holds the slot it is handed while it runs, for
    // long enough to close it (30 s bound every wait of it, and its hold);
    // one that gives up ends at once, and the service closes its slot.
    std::vector<std::string> args = {
        "--timeout", gives_up ? std::to_string(5 + random() % 60)
                              : std::string(slot ? "30000" : "10000")};
    if (slot && !gives_up) args.push_back("--hold");
    if (two_threads) args.push_back("--two-threads");
    if (late) args.insert(args.end(), {"--late", std::to_string(100 + random() % 1400)});
    // Of the clients that hold a slot, some are killed holding it, after
    // their reply, and never close it.
    const bool killed_holding = chance(30);
    switch (kind) {
      case Kind::kConnect:
        args.insert(args.end(), {"--exchange", "ping", "operation=connect", "alias=" + name});
        break;
      case Kind::kHost:
        args.insert(args.end(), {"operation=host", "port=0", "shareddesktopname=" + name});
        break;
      case Kind::kCheck:
        args.push_back("operation=checkdeviceinit");
        break;
      case Kind::kUnknown:
        args.push_back("operation=nosuchthing");
        break;
      case Kind::kShutdown:
        args.push_back("operation=shutdownvarzo");
        break;
    }
    // A kill lands anywhere from the program's start to well after its
    // reply: before its turn, while it waits for it, while it is served,
    // between the hand-over and the reply, and after.
    const int epoch = g_host_epoch;
    bool was_killed_holding = false;
    Outcome o = RunClient(args, killed ? static_cast<long>(random() % 15000) : -1,
                          [&](pid_t pid, const std::string& output) {
                            ClientResult r = ParseClientOutput(0, output);
                            if (r.status != 200) return;
                            if (killed_holding) {
                              ::kill(pid, SIGKILL);
                              was_killed_holding = true;
                            } else {
                              CloseSlotOf(kind, r.reply, epoch);
                            }
                          });
    ++g_tally.requests;
    if (two_threads) ++g_tally.two_threads;
    if (late) ++g_tally.late;
    if (was_killed_holding) {
      ++g_tally.killed_holding;
      Check(kind, name, o, true);
      continue;
    }
    if (o.killed) {
      ++g_tally.kills;
      // Killed after it had read its reply: that reply must be its own, and
      // its slot is closed for it.
      if (o.result.output.find("reply: ") != std::string::npos) {
        ++g_tally.killed_after_reply;
        Check(kind, name, o, false);
      }
      continue;
    }
    switch (o.code) {
      case 0:
        ++g_tally.answered;
        if (two_threads) ++g_tally.two_threads_answered;
        if (late) ++g_tally.late_answered;
        Check(kind, name, o, true);
        break;
      case 3:
        ++g_tally.no_service;
        if (late) ++g_tally.late_no_service;
        break;
      case 4:
        if (gives_up) {
          ++g_tally.gave_up;
        } else {
          ++g_tally.timeouts;
          Note("time-out of " + name + " (" + args[1] + " ms): " + o.result.output);
        }
        break;
      case 5:
        ++g_tally.unsignalled;
        break;
      default:
        ++g_tally.other;
        Note("exit " + std::to_string(o.code) + " of " + name + ": " + o.result.output);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
  }
}

// Sets Send and Done holding no turn, and waits on Done without one.
void StrayLoop(Clock::time_point end) {
  std::mt19937 random(12345);
  auto send = platform::NamedEvent::OpenExisting("ds_Server_Msg_Send");
  auto done = platform::NamedEvent::OpenExisting("ds_Server_Msg_Done");
  if (!send || !done) {
    Note("the stray thread found no channel");
    return;
  }
  while (!g_stop && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 35));
    int pick = static_cast<int>(random() % 100);
    if (pick < 40) {
      send->Set();
      ++g_tally.stray_sends;
    } else if (pick < 80) {
      done->Set();
      ++g_tally.stray_dones;
    } else {
      ++g_tally.stray_waits;
      platform::SetOrigin origin;
      if (done->Wait(20, &origin) == platform::WaitResult::Signaled) {
        ++g_tally.stray_waits_took;
        // Only a plain Set, never a client's reply.
        if (origin.bound) ++g_tally.stray_waits_took_bound;
      }
    }
  }
}

// One connect and its disconnect, then the host's descriptors.
int SettledDescriptors(Host* host) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int epoch = g_host_epoch;
    Outcome o = RunClient({"--timeout", "10000", "--hold", "--exchange", "ping",
                           "operation=connect", "alias=probe"},
                          -1, [epoch](pid_t, const std::string& output) {
                            CloseSlotOf(Kind::kConnect, ParseClientOutput(0, output).reply, epoch);
                          });
    if (o.code == 0 && o.result.status == 200) return OpenDescriptors(host->pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return -1;
}

int ReceiverNames(const std::string& folder) {
  int count = 0;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir))
      if (std::strncmp(entry->d_name, "vmk-sockets-", 12) == 0) ++count;
    ::closedir(dir);
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ds_stress BIN_DIR WORK_DIR [CLIENTS] [SECONDS]\n");
    return 2;
  }
  g_bin = argv[1];
  g_work = argv[2];
  const int clients = argc > 3 ? std::atoi(argv[3]) : 16;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 300;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string names_folder = runtime ? std::string(runtime) : std::string();

  EchoPeer echo;
  BrokerPeer broker(echo.port());
  FILE* settings = std::fopen((g_work + "/qln.ini").c_str(), "w");
  if (settings == nullptr) return 2;
  std::fprintf(settings,
               "[Quillon]\r\nLogLevel=0\r\nBrokerIP=127.0.0.1\r\nBrokerPort=%u\r\nUserSID=0\r\n"
               "DeviceSID=dev7\r\nDomainSID=dom3\r\nVendorSID=ven4\r\nBrokerSID=bro5\r\n"
               "RecvTimeout=5\r\n",
               static_cast<unsigned>(broker.port()));
  std::fclose(settings);

  Host host;
  if (!host.Start()) {
    std::fprintf(stderr, "ds_stress: the host did not start\n");
    return 1;
  }
  g_host_pid = host.pid();
  // Each host's descriptors once it has served one connect and its close
  // (the first host's before any client runs: each later one's is counted
  // while clients run, so it includes theirs).
  int host_start = SettledDescriptors(&host);
  const int first_start = host_start;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  // The host is killed or stopped and started again until the last seconds,
  // which it serves through, so that its descriptors can be told at the end.
  const auto last_restart = end - std::chrono::seconds(std::min(8, seconds / 4));
  // A stop request (SIGTERM, SIGINT) comes at the latest this long after the
  // one before, and ends the host within its bound (5 s; more on a loaded
  // machine is a slow stop), as one through the channel (--stop) does.
  constexpr auto kStopRequestsWithin = std::chrono::seconds(10);
  constexpr auto kSlowStop = std::chrono::seconds(6);
  auto last_stop_request = start;
  double longest_stop = 0;

  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) threads.emplace_back(ClientLoop, i, end);
  std::thread stray(StrayLoop, end);
  std::string peaks;
  int peak = host_start;
  std::mt19937 random(777);
  auto next_restart = start + std::chrono::seconds(1 + random() % 5);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    peak = std::max(peak, OpenDescriptors(host.pid()));
    const bool stop_due = Clock::now() - last_stop_request >= kStopRequestsWithin;
    if ((Clock::now() < next_restart && !stop_due) || Clock::now() > last_restart) continue;
    peaks += " " + std::to_string(host_start) + "/" + std::to_string(peak);
    g_restart_waits = true;
    std::unique_lock<std::shared_mutex> restart(g_host_lock);
    g_restart_waits = false;
    // 0-1 killed, 2-4 SIGTERM, 5-7 SIGINT, 8-9 --stop.
    int how = static_cast<int>(random() % 10);
    if (stop_due) how = 2 + how % 6;
    Note(how < 2   ? "host killed"
         : how < 5 ? "host stopped by SIGTERM"
         : how < 8 ? "host stopped by SIGINT"
                   : "host stopped by --stop");
    if (how < 2) {
      ++g_tally.host_kills;
      host.program().Stop(SIGKILL, 10000);
    } else {
      // A stop request, by a signal or through the channel: the same bound.
      const auto asked = Clock::now();
      if (how < 8) {
        ++(how < 5 ? g_tally.host_terms : g_tally.host_ints);
        last_stop_request = asked;
        if (host.program().Stop(how < 5 ? SIGTERM : SIGINT, 15000) != 0) ++g_tally.host_bad_ends;
      } else {
        ++g_tally.host_stops;
        RunClient({"--stop"}, -1);
        if (host.program().Wait(15000) != 0) ++g_tally.host_bad_ends;
      }
      const auto took = Clock::now() - asked;
      longest_stop = std::max(longest_stop, std::chrono::duration<double>(took).count());
      if (took > kSlowStop) {
        ++g_tally.host_slow_stops;
        Note("slow stop: " + std::to_string(std::chrono::duration<double>(took).count()) + " s");
      }
    }
    // The host has ended: what it handed over is gone with it.
    ++g_host_epoch;
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1000));
    if (!host.Start()) {
      std::fprintf(stderr, "ds_stress: the host did not start again\n");
      g_stop = true;
      break;
    }
    g_host_pid = host.pid();
    restart.unlock();
    host_start = SettledDescriptors(&host);
    peak = host_start;
    next_restart = Clock::now() + std::chrono::seconds(1 + random() % 5);
  }
  for (std::thread& t : threads) t.join();
  stray.join();
  const int restarts = host.instances() - 1;

  // The last host: its descriptors once every client is gone and the
  // service has tended the slots of the clients that ended holding one; as
  // many as the first host's. Then no slot may still hold a socket: a slot
  // kept for the disconnect of a client that has ended was closed (its
  // entry is -1), and its late disconnect answers as any other.
  const int end_descriptors_before = OpenDescriptors(host.pid());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const int end_descriptors_tended = OpenDescriptors(host.pid());
  auto socket_map = platform::SharedMemory::OpenExisting("ds_Server_Socket_Mem",
                                                         vzChannel::kSocketMapSize);
  int held_slots = 0, kept_slots = 0;
  for (int slot = 0; slot < vzChannel::kSocketSlots; ++slot) {
    const int32_t entry =
        socket_map ? vzChannel::ReadInt32(socket_map->data(), 4 * static_cast<size_t>(slot)) : 0;
    Outcome o = RunClient({"--timeout", "10000", "operation=disconnect",
                           "offset=" + std::to_string(slot), "alias=end"},
                          -1);
    if (o.code == 0 && o.result.reply == "success!\n\n") ++(entry == -1 ? kept_slots : held_slots);
  }
  const int end_descriptors = OpenDescriptors(host.pid());
  RunClient({"operation=checkdeviceinit"}, -1);  // a receiver that starts clears ended names
  const int names_left = names_folder.empty() ? -1 : ReceiverNames(names_folder);
  const int host_end = host.program().Stop(SIGTERM, 15000);
  const double minutes =
      std::chrono::duration<double>(Clock::now() - start).count() / 60.0;

  std::printf("run: %d clients, %.1f minutes\n", clients, minutes);
  std::printf("requests: %ld (answered %ld, killed %ld of which %ld after their reply, gave up "
              "by choice %ld, no service %ld)\n",
              g_tally.requests.load(), g_tally.answered.load(), g_tally.kills.load(),
              g_tally.killed_after_reply.load(), g_tally.gave_up.load(),
              g_tally.no_service.load());
  std::printf("clients on two threads: %ld (answered %ld)\n", g_tally.two_threads.load(),
              g_tally.two_threads_answered.load());
  std::printf("slots closed by their clients: %ld (failed %ld; not closed since their host had "
              "ended %ld); clients killed holding their slot: %ld; no free slot: %ld\n",
              g_tally.closes.load(), g_tally.close_failures.load(),
              g_tally.closes_after_restart.load(), g_tally.killed_holding.load(),
              g_tally.slots_full.load());
  std::printf("stray Sends %ld, stray Dones %ld, waits on Done without a turn %ld (took %ld "
              "plain Dones, %ld of a client)\n",
              g_tally.stray_sends.load(), g_tally.stray_dones.load(), g_tally.stray_waits.load(),
              g_tally.stray_waits_took.load() - g_tally.stray_waits_took_bound.load(),
              g_tally.stray_waits_took_bound.load());
  std::printf("clients slow to take their reply: %ld (answered %ld, no service %ld)\n",
              g_tally.late.load(), g_tally.late_answered.load(), g_tally.late_no_service.load());
  std::printf("host restarts: %d (killed %ld, SIGTERM %ld, SIGINT %ld, --stop %ld; ended badly "
              "%ld; stops over %d s: %ld, the longest %.1f s)\n",
              restarts, g_tally.host_kills.load(), g_tally.host_terms.load(),
              g_tally.host_ints.load(), g_tally.host_stops.load(), g_tally.host_bad_ends.load(),
              static_cast<int>(kSlowStop.count()), g_tally.host_slow_stops.load(), longest_stop);
  std::printf("wrong replies: %ld\ntime-outs: %ld\nSend not set: %ld\nother ends: %ld\n",
              g_tally.wrong.load(), g_tally.timeouts.load(), g_tally.unsignalled.load(),
              g_tally.other.load());
  std::printf("ds_host descriptors: first host %d after its start; each host that was "
              "restarted, after its start/at its most:%s\n",
              first_start, peaks.c_str());
  std::printf("last host: %d after its start, peak %d, %d when the clients had ended, %d once "
              "tended, %d after a disconnect of every slot (%d slots still held a socket, %d "
              "were kept for the disconnect of a client that had ended)\n",
              host_start, peak, end_descriptors_before, end_descriptors_tended, end_descriptors,
              held_slots, kept_slots);
  std::printf("hand-over names left: %d; last host's end: %d\n", names_left, host_end);
  bool good = socket_map && g_tally.wrong == 0 && g_tally.timeouts == 0 && g_tally.other == 0 &&
              g_tally.stray_waits_took_bound == 0 && g_tally.slots_full == 0 &&
              g_tally.close_failures == 0 && g_tally.host_bad_ends == 0 &&
              g_tally.host_slow_stops == 0 && names_left <= 0 &&
              host_end == 0 && held_slots == 0 && end_descriptors_tended == first_start &&
              end_descriptors == first_start;
  return good ? 0 : 1;
}
