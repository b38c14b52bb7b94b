/*
 * Runs the tests in a forked child that has its own network namespace, and passes the child's
 * result back as the program's. When that cannot be set up, the tests run in the calling process.
 * The two globals must be set before RunHere(), since the tests read them to decide whether to
 * skip and what reason to give.
 */
#include "tests/peers/own_network.h"

#include <errno.h>
#include <net/if.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace vmk_peers {

namespace {

// The child's exit code when it could not make its namespace.
constexpr int kNoNamespace = 125;

bool g_own_network = false;
std::string g_reason = "RunTestsInOwnNetwork was not called from main";

// The loopback interface of a new namespace starts down, and nothing could connect until it is up;
// the socket serves only as a handle for the ioctl calls.
bool LoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  close(fd);
  return ok;
}

int RunHere(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace

bool InOwnNetwork() { return g_own_network; }

std::string OwnNetworkUnavailable() { return g_own_network ? "" : g_reason; }

int RunTestsInOwnNetwork(int argc, char** argv) {
  if (geteuid() != 0) {
    g_reason = "a private network namespace needs root; these tests are skipped";
    return RunHere(argc, argv);
  }
  // Output still buffered at the fork would otherwise be written by both processes.
  fflush(nullptr);
  pid_t child = fork();
  if (child < 0) {
    g_reason = std::string("fork failed: ") + strerror(errno);
    return RunHere(argc, argv);
  }
  if (child == 0) {
    if (unshare(CLONE_NEWNET) != 0 || !LoopbackUp()) _exit(kNoNamespace);
    g_own_network = true;
    g_reason.clear();
    return RunHere(argc, argv);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) {
    g_reason = "no private network namespace could be made here; these tests are skipped";
    return RunHere(argc, argv);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by a signal gives a nonzero result in the shell manner: signal 11 gives 139.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace vmk_peers
