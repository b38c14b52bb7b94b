/*
 * Runs installed proxy programs as child processes for tests. Each start() picks a free loopback
 * port, prepares a configuration or arguments, and hands over to launch(), which spawns the
 * program and polls until the port accepts a connection. stop() ends the child and collects its
 * exit status. The programs must stay in the foreground, because pid_ is the only handle on them;
 * it is -1 whenever no child is left to stop.
 */
#include "tests/peers/real_proxies.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/peers/peer_server.h"

extern char** environ;

namespace vmk_peers {

namespace {

// How long a program may take to listen, and to end after SIGTERM.
constexpr int kStartWaitMs = 10000;
constexpr int kStepMs = 20;

// Polls instead of blocking, so a child that ignores its signal cannot hang the test. It checks
// before the first sleep, and with 5000 ms it sleeps at most 250 times. ECHILD also counts as
// success: there is no such child left to wait for.
bool Reaped(pid_t pid, int wait_ms) {
  for (int waited = 0;; waited += kStepMs) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (waited >= wait_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
  }
}

}  // namespace

// Searches the folders of PATH much as the spawn will, so a test can ask beforehand. Empty entries
// are skipped, and an unset PATH falls back to the two usual folders.
bool ProgramInstalled(const std::string& name) {
  const char* path = getenv("PATH");
  std::stringstream folders(path ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':'))
    if (!folder.empty() && access((folder + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

// Binds to port 0 so that the kernel chooses, then reads the choice back with getsockname. The
// socket is closed again so that the program can bind the port itself; 0 means failure, which
// launch() reports.
uint16_t FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

bool RealProxy::launch(const std::vector<std::string>& argv, const std::string& log_file) {
  if (port_ == 0) {
    error_ = "no free port";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in this order: standard output must be the log file before
  // standard error is made a copy of it.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> args;
  // These pointers lead into the strings of argv, which outlive the spawn call; the null pointer
  // behind them ends the list.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, and pid_ has no defined value after a failure,
  // hence the reset.
  if (rc != 0) {
    pid_ = -1;
    error_ = argv[0] + ": cannot start";
    return false;
  }
  // Up to 500 rounds of 20 ms. A successful connection is the sign of readiness; the exit check in
  // between ends the wait early when the program has died, for instance over a bad configuration.
  for (int waited = 0; waited < kStartWaitMs; waited += kStepMs) {
    int fd = ConnectLoopback(port_);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // The child has just been reaped, so its number may go to another process; forgetting it
      // keeps stop() from signalling a stranger.
      pid_ = -1;
      error_ = argv[0] + " ended at once; see " + log_file;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
  }
  error_ = argv[0] + " does not listen; see " + log_file;
  stop();
  return false;
}

void RealProxy::stop() {
  // Makes a second call harmless and matters for the value itself: kill() with -1 would signal
  // every process it may reach.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (!Reaped(pid_, 5000)) {
    // SIGKILL cannot be caught or ignored; the second wait then removes the zombie.
    kill(pid_, SIGKILL);
    Reaped(pid_, 5000);
  }
  pid_ = -1;
}

// The inner block closes the stream, so the configuration is fully on disk before launch() starts
// the program. The option -d keeps tinyproxy in the foreground.
bool Tinyproxy::start(const std::string& folder, const std::string& user, const std::string& password) {
  port_ = FreeLoopbackPort();
  std::string config = folder + "/tinyproxy.conf";
  {
    std::ofstream out(config);
    out << "Port " << port_ << "\n"
        << "Listen 127.0.0.1\n"
        << "Timeout 30\n"
        << "MaxClients 10\n"
        << "Allow 127.0.0.1\n"
        << "ViaProxyName \"tinyproxy\"\n"
        << "LogLevel Info\n";
    // Without a user no BasicAuth line is written, and the proxy asks for no credentials.
    if (!user.empty()) out << "BasicAuth " << user << " " << password << "\n";
    if (!out) {
      error_ = "cannot write " + config;
      return false;
    }
  }
  return launch({"tinyproxy", "-d", "-c", config}, folder + "/tinyproxy.log");
}

bool Squid::start(const std::string& folder, int dns_timeout_s) {
  port_ = FreeLoopbackPort();
  std::string config = folder + "/squid.conf";
  {
    std::ofstream out(config);
    // Run as root, squid gives up its rights for those of its own user,
    // who cannot write into the test's folder: its messages go to its
    // standard error (-d 1), which is the log file of the launch.
    out << "http_port 127.0.0.1:" << port_ << "\n"
        << "http_access allow localhost\n"
        << "http_access deny all\n"
        << "pid_filename " << folder << "/squid.pid\n"
        << "cache_log /dev/null\n"
        << "access_log none\n"
        << "cache deny all\n"
        << "cache_mem 8 MB\n"
        << "coredump_dir " << folder << "\n"
        << "pinger_enable off\n"
        << "dns_nameservers 127.0.0.1\n"
        << "dns_timeout " << dns_timeout_s << " seconds\n"
        << "shutdown_lifetime 0 seconds\n";
    if (!out) {
      error_ = "cannot write " + config;
      return false;
    }
  }
  return launch({"squid", "-N", "-d", "1", "-f", config}, folder + "/squid.log");
}

// There is no configuration file: everything goes on the command line, and the folder only takes
// the log. An empty user leaves out both -u and -P.
bool Microsocks::start(const std::string& folder, const std::string& user, const std::string& password) {
  port_ = FreeLoopbackPort();
  std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
  if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
  return launch(argv, folder + "/microsocks.log");
}

}  // namespace vmk_peers
