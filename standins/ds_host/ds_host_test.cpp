// The host program in a terminal window and with its console on a pipe: a
// closed terminal is one stop request, and a console that has gone ends
// nothing.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "meeting/deskbridge/tests/ds_run.h"
#include "tests/support/testing_program.h"
#include "tests/support/testing_terminal.h"

namespace {

class DsHostConsole : public DeskbridgeRunWithEcho {
 protected:
  void SetUp() override {
    DeskbridgeRunWithEcho::SetUp();
    ASSERT_TRUE(broker_holding_.start()) << broker_holding_.error();
    broker_holding_.SetReply(vmk_peers::Reply::Broker(
        "200", "directconnect=1&hostgateway=127.0.0.1&hostport=" + std::to_string(echo_.port()) +
                   "&shareddesktopname=desk&shareddesktopsid=42"));
    WriteRunSettingsFor(broker_holding_.port(), {"RecvTimeout=30"});
  }
  void TearDown() override {
    broker_holding_.Release();
    DeskbridgeRunWithEcho::TearDown();
    broker_holding_.stop();
  }

  vmk_peers::HoldingBroker broker_holding_;
};

// The host started in the foreground of an interactive shell whose terminal
// window is closed: the hang-up comes as more than one SIGHUP (the shell
// passes its own on, and the terminal's group gets one as the shell ends),
// and it is one stop request. The host ends as after one Ctrl-C, with
// status 0; a connect that it serves meanwhile, whose broker answers 2 s
// after the close (within the stop's give-up of the broker), is completed
// with a socket that works.
TEST_F(DsHostConsole, AClosedTerminalIsOneStop) {
  for (bool request_running : {false, true}) {
    SCOPED_TRACE(request_running ? "a request running" : "idle");
    vmk_testing::ShellWindow window(dir_);
    ASSERT_TRUE(window.started());
    ASSERT_TRUE(window.RunJob({BinDir() + "/ds_host", dir_}));
    ASSERT_TRUE(window.WaitShown("listening")) << window.shown();
    Program client;
    if (request_running) {
      broker_holding_.Hold("SharedDesktopHostRequest");
      ASSERT_TRUE(StartClient({"--timeout", "30000", "--exchange", "ping", "operation=connect",
                               "alias=bob"},
                              &client));
      ASSERT_TRUE(broker_holding_.Holds(10000));
    }

    window.Close();
    if (request_running) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      broker_holding_.Release();
      const int exit_code = client.Wait(30000);
      const ClientResult r = ParseClientOutput(exit_code, client.Output());
      EXPECT_EQ(0, r.exit_code) << r.output << client.Errors();
      EXPECT_EQ(200, r.status) << r.output;
      EXPECT_EQ("ping", r.received) << r.output;
    }
    EXPECT_EQ(0, window.JobStatus(20000));
  }
}

// `ds_host | head -1` and `ds_host 2>&1 | head -1`: once the reader of its
// console has gone, the host serves on and ends with the status of its stop.
TEST_F(DsHostConsole, AConsoleWhoseReaderHasGoneEndsNothing) {
  using Piped = vmk_testing::ProgramProcess::Piped;
  for (Piped piped : {Piped::kOutput, Piped::kOutputAndError}) {
    SCOPED_TRACE(piped == Piped::kOutput ? "output piped" : "output and error piped");
    vmk_testing::ProgramProcess host(BinDir() + "/ds_host", dir_, {dir_}, piped);
    ASSERT_TRUE(host.started());
    EXPECT_EQ("listening\n", host.ReadPipedLine());
    host.ClosePipe();
    const ClientResult r = Client({"operation=checkdeviceinit"});
    EXPECT_EQ(404, r.status) << r.output;
    EXPECT_EQ(0, host.Stop(SIGTERM)) << host.Ending();
  }
}

}  // namespace
