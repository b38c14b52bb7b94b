// The client program against the host program: what it does when there is
// no service. (What a round trip costs beside the program's start is measured
// by scripts/bench_ds_client.sh.)
#include <signal.h>

#include <chrono>
#include <string>

#include "meeting/deskbridge/tests/ds_run.h"


namespace {

class DsClientRun : public DeskbridgeRun {};

TEST_F(DsClientRun, WithNoServiceItEndsAtOnceWithItsNoServiceStatus) {
  for (bool host_was_killed : {false, true}) {
    SCOPED_TRACE(host_was_killed ? "a killed host left its objects' names" : "no host ran");
    if (host_was_killed) {
      ASSERT_TRUE(StartHost()) << host_.Errors();
      host_.Stop(SIGKILL, 10000);
    }
    // Well inside the client's own time-out of 10 seconds.
    auto start = std::chrono::steady_clock::now();
    ClientResult r = Client({"operation=checkdeviceinit"});
    EXPECT_EQ(3, r.exit_code) << r.output;
    Program stop;
    ASSERT_TRUE(StartClient({"--stop"}, &stop));
    EXPECT_EQ(3, stop.Wait(20000));
    EXPECT_NE(std::string::npos, stop.Errors().find("no service")) << stop.Errors();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  }
}

}  // namespace
