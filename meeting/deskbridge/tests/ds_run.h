// The end-to-end ground of the Deskbridge tests: the built library in its
// host program, a working folder with its settings, the test broker, and the
// client program as a separate process for every request.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "meeting/common/tests/test_support.h"
#include "platform/named_objects.h"
#include "platform/sockets.h"
#include "tests/peers/broker.h"
#include "tests/peers/echo_host.h"

// A program of the build folder, started with its output in files.
class Program {
 public:
  Program() = default;
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Starts the program (a name in the build's program folder, or a path).
  bool Start(const std::string& program, const std::vector<std::string>& args,
             const std::string& output_stem);
  // Waits at most `wait_ms` for the end; kills the program when it does not
  // end in time. The exit status, or -1 when it was killed.
  int Wait(int wait_ms);
  // Sends the signal, then waits as Wait does.
  int Stop(int signal_number, int wait_ms);
  bool Running() const { return pid_ > 0; }
  // The signal that ended the program, once it has ended; 0 when it ended
  // by itself.
  int EndSignal() const { return signal_; }
  // True (with the exit status kept for Wait) once the program has ended.
  bool Ended();
  pid_t pid() const { return pid_; }
  std::string Output() const;
  std::string Errors() const;

 private:
  // Keeps what the ended program's wait status tells.
  void Reaped(int status);
  pid_t pid_ = -1;
  int status_ = -1;
  int signal_ = 0;
  std::string out_, err_;
};

// What the client program printed.
struct ClientResult {
  int exit_code = -1;
  bool answered = false;  // a status and reply were read
  int status = 0;
  std::string reply;
  int socket = -1;  // the handed-over socket's number in the client
  int array = -1;   // the socket array's entry of the reply's slot
  bool has_received = false;
  std::string received;
  std::string output;
};
ClientResult ParseClientOutput(int exit_code, const std::string& output);

class DeskbridgeRun : public MeetingTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The settings of the working folder: the test broker's address and the
  // identifiers, plus `extra` lines (which replace a default of their key).
  void WriteRunSettings(const std::vector<std::string>& extra = {});
  // The same with the broker at another port of this machine.
  void WriteRunSettingsFor(uint16_t broker_port, const std::vector<std::string>& extra = {});
  // Starts the host program in the working folder, from the build folder or
  // from `bin` (a folder with copies); waits until it serves.
  bool StartHost(const std::string& bin = "");
  // Stops the host with SIGTERM; its exit status.
  int StopHost();
  // One request with the client program; `args` are its arguments.
  ClientResult Client(const std::vector<std::string>& args);
  // Starts the client without waiting (for a listening socket that the test
  // connects to).
  bool StartClient(const std::vector<std::string>& args, Program* client);
  // Starts a client that holds its slot (ds_client --hold, for up to a
  // minute) and waits until it holds it or has ended; what it printed (its
  // exit code 0 while it holds).
  ClientResult StartHolder(const std::vector<std::string>& args, Program* client);
  // Waits until a client started with "--hold" holds its slot or has ended.
  static ClientResult AwaitHolding(Program* client);
  // The request targets the broker received, in order.
  std::vector<std::string> BrokerTargets() const;
  // The lines that the login-module stand-ins traced.
  std::vector<std::string> ModuleTrace() const;

  static std::string BinDir();

  vmk_peers::Broker broker_;
  Program host_;
  int runs_ = 0;

 private:
  std::unique_ptr<vmk_testing::ScopedEnv> env_trace_;
};

// A run with an echo host beside the broker: a desktop to connect to.
class DeskbridgeRunWithEcho : public DeskbridgeRun {
 protected:
  void SetUp() override {
    DeskbridgeRun::SetUp();
    ASSERT_TRUE(echo_.start());
  }
  void TearDown() override {
    DeskbridgeRun::TearDown();
    echo_.stop();
  }

  vmk_peers::EchoHost echo_;
};

// A running host whose broker holds the requests of a page until the test
// lets them go, and answers every request with a direct connect to the echo
// host (shared desktop "desk", identifier 42); the socket array beside it.
class DeskbridgeHeldRun : public DeskbridgeRunWithEcho {
 protected:
  void SetUp() override;
  void TearDown() override;

  int32_t ArrayEntry(int slot) const;
  // Waits until the socket array's entry of the slot is -1.
  bool SlotClosed(int slot) const;
  // How many of the broker's requests so far were of `page`.
  size_t BrokerAsked(const std::string& page) const;
  // Waits until the broker was asked `count` times for `page`.
  bool BrokerAskedWithin(const std::string& page, size_t count, int wait_ms) const;
  // The broker's last request.
  std::string LastBrokerTarget() const;
  // Waits until the service's log holds `text`.
  bool Logged(const std::string& text) const;

  vmk_peers::HoldingBroker broker_holding_;
  std::unique_ptr<platform::SharedMemory> sockets_;
};

// A broker that holds the service at a request until the test lets it go:
// connections wait in its backlog, unanswered, until they are drained.
class Gate {
 public:
  Gate();
  ~Gate();
  bool ok() const { return listener_ != platform::kNoSocket; }
  uint16_t port() const;
  // True once the service waits at the gate.
  bool Reached(uint32_t timeout_ms) const;
  // Closes every connection that waits, within `timeout_ms`.
  void Drain(uint32_t timeout_ms);

 private:
  platform::Socket listener_ = platform::kNoSocket;
};

// How many descriptors the process has open; -1 when it cannot be told.
int OpenDescriptors(pid_t pid);

// A viewer's connection to a port that a client is about to listen on (on a
// handed-over socket): tries for up to 4 s; -1 when nothing listens by then.
int ConnectViewer(uint16_t port);

// The build's program folder (VMK_BIN_DIR).
std::string DeskbridgeRunBin();

// The identifiers of the run's settings, as every broker query carries them.
extern const char kRunIdentifiers[];
