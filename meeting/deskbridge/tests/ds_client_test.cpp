// The client program against the host program: what it does when there is
// no service, and what one round trip costs beside starting it at all.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "meeting/deskbridge/tests/ds_run.h"

extern char** environ;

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

// Runs the client to its end; its exit status and how long it took.
int RunClient(const std::vector<std::string>& args, double* seconds) {
  std::vector<std::string> all{DeskbridgeRunBin() + "/ds_client"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

TEST_F(DsClientRun, ARoundTripCostsLittleMoreThanStartingTheClient) {
  ASSERT_TRUE(StartHost()) << host_.Errors();
  // Turn about, so that a busy machine weighs on both alike.
  std::vector<double> starts, round_trips;
  for (int i = 0; i < 9; ++i) {
    double seconds = 0;
    ASSERT_EQ(2, RunClient({"--no-such-option"}, &seconds));
    starts.push_back(seconds);
    ASSERT_EQ(0, RunClient({"operation=checkdeviceinit"}, &seconds));
    round_trips.push_back(seconds);
  }
  // The service answers in microseconds; what a round trip adds to the
  // start is opening the channel and one exchange, not a wait of its own.
  EXPECT_LT(Median(round_trips), 3 * Median(starts))
      << "start " << Median(starts) << " s, round trip " << Median(round_trips) << " s";
}

}  // namespace
