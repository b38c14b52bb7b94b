// A request for which no socket can be made: the log says why.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "meeting/common/QnNetUtil.h"
#include "meeting/common/QnTextStream.h"
#include "meeting/common/tests/test_support.h"
#include "tests/support/testing_child.h"

namespace {

// From here on every socket() of the process fails with `error`; false when
// the filter cannot be installed.
bool RefuseSockets(int error) {
  // The two numbers in a jump are the instructions to skip when the test holds and when it fails.
  // System call numbers differ between architectures, so another architecture is allowed through
  // before the number is looked at. For socket the filter returns the error without running the
  // call; other calls skip that return and are allowed.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                               filter};
  // An unprivileged process may install a filter only after giving up new privileges, hence the
  // order.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

using QnNetMissingSocket = MeetingTest;

// The filter cannot be removed from a process once installed, so the request runs in a child and
// the parent reads the log afterwards. Exit code 2 means no filter, 1 an unexpected result.
TEST_F(QnNetMissingSocket, TheLogShowsTheSocketError) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the socket filter is written for x86-64";
#endif
  WriteSettings({"LogLevel=3"});
  int result = vmk_testing::RunInChild([] {
    if (!RefuseSockets(EACCES)) return 2;
    QnNetUtil net;
    QnTextStream stream;
    return net.OpenAndConnectRequest("127.0.0.1", 9, "/", &stream, nullptr, false, 0, false) == -1
               ? 0
               : 1;
  });
  ASSERT_EQ(0, result);
  std::vector<std::string> log = MainLogTexts();
  const std::string lines[] = {"ConnectRequest():" + std::to_string(EACCES),
                               "ConnectRequest(): unable to get socket"};
  // Whole lines are compared, but not their order.
  for (const std::string& line : lines)
    EXPECT_NE(log.end(), std::find(log.begin(), log.end(), line)) << line;
}

}  // namespace
