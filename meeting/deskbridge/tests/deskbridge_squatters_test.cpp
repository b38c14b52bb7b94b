// Deskbridge end to end against another local user who takes the channel's
// names first: every name of the channel and of the log in the system's
// shared memory folder, and the per-user folder in the temporary folder,
// all made by "nobody" before the service starts. The service keeps its
// objects where only its own user can make names, so it runs regardless;
// where it would have to use a folder that stranger made, it refuses it by
// name.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "meeting/deskbridge/tests/ds_run.h"

namespace {

using vmk_peers::Reply;

// What the service and its log open by name; "event-waits!" is where the
// waits on several events of one prefix sleep.
const char* const kObjectNames[] = {
    "ds_Server_Msg_Mem",      "ds_Server_Msg_Send",      "ds_Server_Msg_Done",
    "ds_Server_Msg_Mutex",    "ds_Server_Msg_Terminate", "ds_Server_Socket_Mem",
    "ds_Server_Socket_Wait",  "ds_Server_Client_Contact", "event-waits!",
    "LOG_MUTEX",              "SSLWait",
};

// The shared mappings of process `pid` whose folder another user could
// write into (or that cannot be looked at); `mapped` receives how many
// shared file mappings there are in all.
std::vector<std::string> SharedMappingsInOpenFolders(pid_t pid, int* mapped) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> open;
  *mapped = 0;
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, path);
    if (perms.size() < 4 || perms[3] != 's' || path.empty() || path[0] != '/') continue;
    ++*mapped;
    std::string folder = path.substr(0, path.rfind('/'));
    if (folder.empty()) folder = "/";
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || st.st_uid != geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      open.push_back(path);
  }
  return open;
}

class DeskbridgeSquatters : public DeskbridgeRunWithEcho {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    DeskbridgeRunWithEcho::SetUp();
    set_up_ = true;
    // A temporary folder of this run's own, open to all as /tmp is.
    ASSERT_FALSE(shared_temp_.path().empty());
    ASSERT_EQ(0, chmod(shared_temp_.path().c_str(), 01777));
    temp_env_.reset(new vmk_testing::ScopedEnv("TMPDIR", shared_temp_.path()));
    const char* prefix = std::getenv("VMK_OBJECT_PREFIX");
    std::vector<std::string> touch = {"touch"};
    for (const char* name : kObjectNames) {
      squatted_.push_back("/dev/shm/vmk-" + std::to_string(geteuid()) + "-" +
                          (prefix ? prefix : "") + name);
      touch.push_back(squatted_.back());
    }
    own_temp_ = shared_temp_.path() + "/vmk-" + std::to_string(geteuid());
    ASSERT_EQ(0, AsNobody(touch));
    ASSERT_EQ(0, AsNobody({"mkdir", "-m", "0777", own_temp_}));
    struct stat st;
    ASSERT_EQ(0, stat(own_temp_.c_str(), &st));
    ASSERT_NE(geteuid(), st.st_uid);
  }
  void TearDown() override {
    if (!set_up_) return;
    DeskbridgeRunWithEcho::TearDown();
    for (const std::string& path : squatted_) unlink(path.c_str());
    temp_env_.reset();
  }

  // Runs a program as user "nobody" with no groups of ours; its exit status.
  int AsNobody(const std::vector<std::string>& command) {
    std::vector<std::string> args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
    args.insert(args.end(), command.begin(), command.end());
    Program program;
    if (!program.Start("/usr/bin/setpriv", args, Path("nobody" + std::to_string(++squats_))))
      return -1;
    int status = program.Wait(10000);
    EXPECT_EQ(0, status) << program.Errors();
    return status;
  }

  vmk_testing::ScratchFolder shared_temp_;
  std::unique_ptr<vmk_testing::ScopedEnv> temp_env_;
  std::vector<std::string> squatted_;
  std::string own_temp_;
  int squats_ = 0;
  bool set_up_ = false;
};

TEST_F(DeskbridgeSquatters, WithAPrivateRuntimeFolderTheServiceRunsAsIfNobodyWereThere) {
  vmk_testing::ScratchFolder runtime;  // made 0700, ours
  vmk_testing::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path());
  broker_.set_fallback(Reply::Broker("200", "directconnect=1&hostgateway=127.0.0.1&hostport=" +
                                                std::to_string(echo_.port())));
  ASSERT_TRUE(StartHost()) << host_.Errors() << ReadFile(Path("QnErrLog.log"));
  ClientResult r = Client({"--exchange", "past the squatters", "operation=connect", "alias=bob"});
  ASSERT_TRUE(r.answered) << r.output;
  EXPECT_EQ(200, r.status) << r.reply;
  EXPECT_GE(r.socket, 0) << r.output;
  EXPECT_EQ("past the squatters", r.received);

  int mapped = 0;
  EXPECT_EQ(std::vector<std::string>{}, SharedMappingsInOpenFolders(host_.pid(), &mapped));
  // The channel's eight, the waits' block, "LOG_MUTEX" and "SSLWait".
  EXPECT_GE(mapped, 11);

  EXPECT_EQ(0, StopHost());
  EXPECT_FALSE(MainLogTexts().empty()) << "the service wrote its log";
  EXPECT_EQ("", ReadFile(Path("QnErrLog.log")));
}

TEST_F(DeskbridgeSquatters, WithoutOneTheSquattedTemporaryFolderIsRefusedByName) {
  vmk_testing::ScopedEnv runtime_env("XDG_RUNTIME_DIR", nullptr);
  EXPECT_FALSE(StartHost());
  EXPECT_EQ(1, host_.Wait(10000));
  EXPECT_NE(std::string::npos, host_.Errors().find("the listener did not start"));
  std::vector<std::string> errors = Lines(Path("QnErrLog.log"));
  ASSERT_FALSE(errors.empty());
  for (const std::string& line : errors) EXPECT_NE(std::string::npos, line.find(own_temp_)) << line;
  // A client finds no service, and says why.
  ClientResult r = Client({"operation=connect", "alias=bob"});
  EXPECT_EQ(3, r.exit_code);
  std::string said = ReadFile(Path("client" + std::to_string(runs_) + ".err"));
  EXPECT_NE(std::string::npos, said.find(own_temp_)) << said;
}

}  // namespace
