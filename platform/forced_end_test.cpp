// A process that ends at once by a signal, while it still holds named
// objects (twice, as a program and a library it loaded hold them), leaves
// no name behind that nobody holds, and takes none from another process.
// (A descriptor inherited by a fork without exec would count as the
// process's own; the named objects' descriptors are closed at exec.)
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/forced_end.h"
#include "platform/named_objects.h"
#include "tests/support/named_object_hooks.h"
#include "tests/support/testing_child.h"
#include "tests/support/testing_scratch.h"

namespace {

using platform::NamedMutex;
using platform::SharedMemory;

bool Exists(const std::string& name) {
  return access(platform::test_hooks::ObjectFile(name).c_str(), F_OK) == 0;
}

// A child that holds the objects `names` twice each, lets go of the named
// objects or not, and is killed by SIGKILL, as the end by a stop signal
// takes it: nothing of its own runs after the call.
int HoldAndDie(const std::vector<std::string>& names, bool let_go) {
  return vmk_testing::RunInChild([&] {
    std::vector<std::unique_ptr<NamedMutex>> held;
    for (const std::string& name : names)
      for (int copy = 0; copy < 2; ++copy) {
        held.push_back(NamedMutex::Create(name));
        if (held.back() == nullptr) return 1;
      }
    if (held.front()->Wait(1000) != platform::WaitResult::Signaled) return 2;
    if (let_go) platform::LetGoOfNamedObjects();
    raise(SIGKILL);
    return 3;
  });
}

TEST(ForcedEnd, NamesThatNobodyElseHoldsGoAndTheOthersStay) {
  vmk_testing::ScopedEnv prefix("VMK_OBJECT_PREFIX", "end" + std::to_string(getpid()) + ".");
  // Without the call a killed holder leaves its names behind.
  EXPECT_EQ(255, HoldAndDie({"left"}, false)) << "killed, not ended";
  EXPECT_TRUE(Exists("left"));
  unlink(platform::test_hooks::ObjectFile("left").c_str());
  EXPECT_EQ(255, HoldAndDie({"alone", "also.alone"}, true));
  EXPECT_FALSE(Exists("alone"));
  EXPECT_FALSE(Exists("also.alone"));

  // Another process holds "shared", with a value in it: one that did not
  // inherit the dying child's descriptors, nor the dying child its own.
  int ready[2], release[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(release));
  const pid_t holder = fork();
  if (holder == 0) {
    std::unique_ptr<SharedMemory> shared = SharedMemory::Open("shared", 64);
    if (shared != nullptr) std::strcpy(static_cast<char*>(shared->data()), "kept");
    char byte = shared != nullptr ? 'y' : 'n';
    if (write(ready[1], &byte, 1) != 1 || read(release[0], &byte, 1) != 1) _exit(1);
    shared.reset();
    _exit(0);
  }
  ASSERT_GT(holder, 0);
  char byte = 0;
  ASSERT_EQ(1, read(ready[0], &byte, 1));
  ASSERT_EQ('y', byte);
  EXPECT_EQ(255, vmk_testing::RunInChild([] {
    std::unique_ptr<SharedMemory> also = SharedMemory::OpenExisting("shared", 64);
    if (also == nullptr) return 1;
    platform::LetGoOfNamedObjects();
    raise(SIGKILL);
    return 3;
  }));
  EXPECT_TRUE(Exists("shared"));
  // The block is the same one, not laid out anew, and its last holder still
  // removes the name.
  std::unique_ptr<SharedMemory> again = SharedMemory::OpenExisting("shared", 64);
  ASSERT_NE(nullptr, again);
  EXPECT_STREQ("kept", static_cast<const char*>(again->data()));
  ASSERT_EQ(1, write(release[1], "x", 1));
  int status = -1;
  ASSERT_EQ(holder, waitpid(holder, &status, 0));
  EXPECT_EQ(0, status);
  again.reset();
  EXPECT_FALSE(Exists("shared"));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

}  // namespace
