/*
 * Runs the host, the client and other programs as child processes for the tests, and turns what
 * they print into values to compare. A child writes its two output streams to files, so a test can
 * read them while it runs, and its status is collected once and then kept. The run fixture starts
 * a broker, writes settings with that broker's port, and leaves it to the test to start the host
 * before the clients. The held fixture puts a second broker, whose replies can be kept back, in
 * place of the first and starts the host itself.
 */
#include "meeting/deskbridge/tests/ds_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "meeting/deskbridge/vzChannelLayout.h"
#include "tests/peers/peer_server.h"
#include "tests/support/testing_scratch.h"
#include "tests/support/testing_wait.h"

extern char** environ;

// The same values as the defaults in WriteRunSettingsFor, so a change there has to be made here
// too.
const char kRunIdentifiers[] =
    "userSID=0&deviceSID=dev7&domainSID=dom3&vendorSID=ven4&brokerSID=bro5";

namespace {

// The index skips the character behind each backslash, so an escaped backslash followed by n gives
// a backslash and an n, not a line break. A lone backslash at the end is kept.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char n = text[++i];
      out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

Program::~Program() {
  if (pid_ > 0) Stop(SIGKILL, 5000);
}

// A bare name is taken from the bin folder, one with a slash is used as it is. True means only
// that the child was spawned, not that it is ready. An earlier child must have been waited for,
// since its pid is overwritten.
bool Program::Start(const std::string& program, const std::vector<std::string>& args,
                    const std::string& output_stem) {
  std::string path = program.find('/') == std::string::npos ? DeskbridgeRunBin() + "/" + program
                                                            : program;
  out_ = output_stem + ".out";
  err_ = output_stem + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> all{path};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `all`, which must not change until the spawn is done.
  for (std::string& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  pid_ = pid;
  return true;
}

// Gives the exit code, or -1 for a child ended by a signal. Once the child is reaped, further
// calls return the stored status.
int Program::Wait(int wait_ms) {
  if (pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      Reaped(status);
      return status_;
    }
    // Checked after the poll, so with wait_ms 0 a child that has already ended still reports its
    // own status. The blocking waitpid is short, as SIGKILL cannot be caught.
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      Reaped(status);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Program::Reaped(int status) {
  // The system may give a reaped pid to another process. The guards on pid_ > 0 also matter
  // because kill with -1 would signal every process it may reach.
  pid_ = -1;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// Reaps the child when it finds it ended, so a later Wait(0) returns the stored status.
bool Program::Ended() {
  if (pid_ <= 0) return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  Reaped(status);
  return true;
}

// A child that outlasts wait_ms after the signal gets SIGKILL from Wait.
int Program::Stop(int signal_number, int wait_ms) {
  if (pid_ > 0) kill(pid_, signal_number);
  return Wait(wait_ms);
}

std::string Program::Output() const { return vmk_testing::ReadFileBytes(out_); }
std::string Program::Errors() const { return vmk_testing::ReadFileBytes(err_); }

ClientResult ParseClientOutput(int exit_code, const std::string& output) {
  ClientResult r;
  r.exit_code = exit_code;
  r.output = output;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    // The first separator counts: "reply: a: b" gives the key "reply" and the value "a: b".
    size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon), value = line.substr(colon + 2);
    if (key == "status") {
      r.answered = true;
      r.status = std::atoi(value.c_str());
    } else if (key == "reply") {
      r.reply = Unescape(value);
    } else if (key == "socket") {
      r.socket = std::atoi(value.c_str());
    } else if (key == "array") {
      r.array = std::atoi(value.c_str());
    } else if (key == "received") {
      r.has_received = true;
      r.received = Unescape(value);
    }
  }
  return r;
}

// Port 0 lets the system choose a free one, which port() then asks for.
Gate::Gate() { listener_ = platform::OpenTcpListener(0x7F000001u, 0, 16); }

Gate::~Gate() { platform::CloseSocket(listener_); }

uint16_t Gate::port() const {
  uint16_t port = 0;
  platform::LocalPort(listener_, &port);
  return port;
}

// A waiting connection makes the listener readable. It is not accepted here, so the peer stays
// without an answer until Drain.
bool Gate::Reached(uint32_t timeout_ms) const {
  size_t ready = 0;
  return platform::WaitReadable(&listener_, 1, timeout_ms, &ready) == 0;
}

// The time-out starts anew for each connection, so this returns once none has come for timeout_ms.
void Gate::Drain(uint32_t timeout_ms) {
  platform::Socket s;
  while ((s = platform::AcceptSocket(listener_, timeout_ms)) != platform::kNoSocket)
    platform::CloseSocket(s);
}

int OpenDescriptors(pid_t pid) {
  std::error_code error;
  int count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error))
    ++count;
  // An error part way gives -1 too, not a partial count.
  return error ? -1 : count;
}

// Tries for about 4 seconds, 400 times with 10 ms between, as the port may not be listening yet.
// Negative if it never was.
int ConnectViewer(uint16_t port) {
  int viewer = -1;
  for (int i = 0; i < 400 && viewer < 0; ++i) {
    viewer = vmk_peers::ConnectLoopback(port);
    if (viewer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return viewer;
}

std::string DeskbridgeRunBin() {
  const char* bin = std::getenv("VMK_BIN_DIR");
  return bin ? bin : ".";
}

std::string DeskbridgeRun::BinDir() { return DeskbridgeRunBin(); }

void DeskbridgeRun::SetUp() {
  MeetingTest::SetUp();
  ASSERT_TRUE(broker_.start()) << broker_.error();
  WriteRunSettings();
  // Children inherit this through environ, so it has to be set before the host starts.
  env_trace_.reset(new vmk_testing::ScopedEnv("QN_MODULE_TRACE", Path("modules.trace")));
}

void DeskbridgeRun::TearDown() {
  // The host goes first, so that its broker is still there while it shuts down.
  if (host_.Running()) StopHost();
  broker_.stop();
  env_trace_.reset();
  MeetingTest::TearDown();
}

void DeskbridgeRun::WriteRunSettings(const std::vector<std::string>& extra) {
  WriteRunSettingsFor(broker_.port(), extra);
}

void DeskbridgeRun::WriteRunSettingsFor(uint16_t broker_port,
                                        const std::vector<std::string>& extra) {
  std::vector<std::string> lines = {"LogLevel=4",        "BrokerIP=127.0.0.1",
                                    "BrokerPort=" + std::to_string(broker_port),
                                    "UserSID=0",         "DeviceSID=dev7",
                                    "DeviceUID=0a0b0c0d0e0f", "DomainSID=dom3",
                                    "VendorSID=ven4",    "BrokerSID=bro5",
                                    "RecvTimeout=5"};
  // A line of `extra` takes the place of the default with its key.
  for (const std::string& line : extra) {
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    // The key keeps its equals sign, so "BrokerPort=1" replaces just the BrokerPort line. A line
    // without one replaces nothing but is still added.
    std::string key = line.substr(0, equals + 1);
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [&](const std::string& l) { return l.rfind(key, 0) == 0; }),
                lines.end());
  }
  lines.insert(lines.end(), extra.begin(), extra.end());
  WriteSettings(lines);
}

// Ready means that "listening" stands in the host's output. After the 10 seconds the host is left
// running, for TearDown to stop.
bool DeskbridgeRun::StartHost(const std::string& bin) {
  std::string program = bin.empty() ? "ds_host" : bin + "/ds_host";
  if (!host_.Start(program, {dir_}, Path("host"))) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (host_.Output().find("listening") != std::string::npos) return true;
    if (host_.Ended()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

int DeskbridgeRun::StopHost() { return host_.Stop(SIGTERM, 10000); }

ClientResult DeskbridgeRun::Client(const std::vector<std::string>& args) {
  Program client;
  if (!StartClient(args, &client)) return ClientResult{};
  // Longer than the client's default time-out of 10 seconds, so that the client can report that
  // time-out itself.
  int code = client.Wait(20000);
  return ParseClientOutput(code, client.Output());
}

bool DeskbridgeRun::StartClient(const std::vector<std::string>& args, Program* client) {
  std::vector<std::string> all = {"--timeout", "10000"};
  all.insert(all.end(), args.begin(), args.end());
  // The counter gives each client its own output files, so clients running side by side do not
  // overwrite each other's.
  return client->Start("ds_client", all, Path("client" + std::to_string(++runs_)));
}

ClientResult DeskbridgeRun::StartHolder(const std::vector<std::string>& args, Program* client) {
  std::vector<std::string> all = {"--hold", "--timeout", "60000"};
  all.insert(all.end(), args.begin(), args.end());
  if (!StartClient(all, client)) return ClientResult{};
  return AwaitHolding(client);
}

// The exit code in the result is real only if the client ended. It is 0 for one that holds and -1
// when 20 seconds pass without either.
ClientResult DeskbridgeRun::AwaitHolding(Program* client) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string output = client->Output();
    if (output.find("holding\n") != std::string::npos) return ParseClientOutput(0, output);
    // The output is read again, since the client may have written more between the read above and
    // its end.
    if (client->Ended()) return ParseClientOutput(client->Wait(0), client->Output());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ParseClientOutput(-1, client->Output());
}

std::vector<std::string> DeskbridgeRun::BrokerTargets() const {
  std::vector<std::string> targets;
  for (const vmk_peers::Request& r : broker_.requests()) targets.push_back(r.target);
  return targets;
}

std::vector<std::string> DeskbridgeRun::ModuleTrace() const { return Lines(Path("modules.trace")); }

void DeskbridgeHeldRun::SetUp() {
  DeskbridgeRunWithEcho::SetUp();
  ASSERT_TRUE(broker_holding_.start()) << broker_holding_.error();
  broker_holding_.SetReply(vmk_peers::Reply::Broker(
      "200", "directconnect=1&hostgateway=127.0.0.1&hostport=" + std::to_string(echo_.port()) +
                 "&shareddesktopname=desk&shareddesktopsid=42"));
  // Replaces the settings of the base SetUp, and must come before StartHost so that the host finds
  // this broker's port.
  WriteRunSettingsFor(broker_holding_.port());
  ASSERT_TRUE(StartHost()) << host_.Errors();
  // Opens a map that must already exist, hence after the host has started.
  sockets_ =
      platform::SharedMemory::OpenExisting("ds_Server_Socket_Mem", vzChannel::kSocketMapSize);
  ASSERT_TRUE(sockets_);
}

void DeskbridgeHeldRun::TearDown() {
  // Released first, so that the host is not left waiting for a held reply while the base TearDown
  // stops it.
  broker_holding_.Release();
  DeskbridgeRunWithEcho::TearDown();
  broker_holding_.stop();
}

int32_t DeskbridgeHeldRun::ArrayEntry(int slot) const {
  // Entries are 4 bytes wide: slot 3 is read at offset 12. The slot must lie within the map.
  return vzChannel::ReadInt32(sockets_->data(), 4 * static_cast<size_t>(slot));
}

bool DeskbridgeHeldRun::SlotClosed(int slot) const {
  // The host changes the entry in its own time, so -1 is waited for.
  return vmk_testing::WaitUntil([&] { return ArrayEntry(slot) == -1; }, 10000);
}

size_t DeskbridgeHeldRun::BrokerAsked(const std::string& page) const {
  size_t count = 0;
  for (const vmk_peers::Request& r : broker_holding_.requests())
    if (r.target.find("/omno/" + page + ".jsp?") == 0) ++count;
  return count;
}

bool DeskbridgeHeldRun::BrokerAskedWithin(const std::string& page, size_t count,
                                          int wait_ms) const {
  // At least `count`, so a further request between two polls does not make the wait fail.
  return vmk_testing::WaitUntil([&] { return BrokerAsked(page) >= count; }, wait_ms);
}

std::string DeskbridgeHeldRun::LastBrokerTarget() const {
  std::vector<vmk_peers::Request> asked = broker_holding_.requests();
  return asked.empty() ? std::string() : asked.back().target;
}

bool DeskbridgeHeldRun::Logged(const std::string& text) const {
  return vmk_testing::WaitUntil(
      [&] { return ReadFile(Path("QnDebug.log")).find(text) != std::string::npos; }, 10000);
}
