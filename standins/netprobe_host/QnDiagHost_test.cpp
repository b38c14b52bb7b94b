// The host program as a person uses it: started in a working folder, it
// answers an HTTP request on loopback with the module's whole page.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/sockets.h"
#include "tests/support/testing_scratch.h"
#include "tests/peers/clients.h"
#include "tests/peers/own_network.h"
#include "tests/peers/peer_server.h"

namespace {

// A fixed port is free inside the test's own network namespace.
constexpr uint16_t kHostPort = 8080;

class HostProcess {
 public:
  HostProcess(const std::string& program, const std::string& folder) {
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(folder.c_str()) != 0) _exit(127);
      execl(program.c_str(), program.c_str(), std::to_string(kHostPort).c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~HostProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Connects to the host once it listens; -1 when it does not within 5 seconds.
int ConnectWhenReady() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = vmk_peers::ConnectLoopback(kHostPort);
    if (fd >= 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

TEST(QnDiagHost, AnswersABrowserRequestWithTheWholePage) {
  VMK_REQUIRE_OWN_NETWORK();
  vmk_testing::ScratchFolder folder;
  std::string bin = std::filesystem::path(platform::OwnProgramPath()).parent_path().string();
  std::filesystem::copy(bin + "/vclient", folder.file("vclient"));
  vmk_testing::WriteFileBytes(folder.file("qln.ini"), "[Quillon]\r\nLogLevel=0\r\n");
  vmk_testing::ScopedEnv registry("REGISTRY_FILE", folder.file("registry.reg"));

  HostProcess host(bin + "/QnDiagHost", folder.path());
  ASSERT_TRUE(host.started());
  int fd = ConnectWhenReady();
  ASSERT_GE(fd, 0);
  std::string request = "GET /?operation=proxyinfo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(platform::SendAll(fd, request), 0);
  std::string page = vmk_peers::ReadAll(fd);
  platform::CloseSocket(fd);
  const std::string head = "HTTP/1.0 200 OK\nContent-Type: text/html\r\n\r\n<html>\n";
  EXPECT_EQ(page.compare(0, head.size(), head), 0) << page;
  EXPECT_NE(page.find("<title>Proxy settings</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("<tr><td>Proxy server</td><td>None</td></tr>"), std::string::npos);
  EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");

  // A reply of the module's own goes out behind the host's head.
  fd = ConnectWhenReady();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(platform::SendAll(fd, "GET /?operation=displayhelp&page=p HTTP/1.0\r\n\r\n"), 0);
  EXPECT_EQ(vmk_peers::ReadAll(fd),
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n"
            "qnstatus=200&file=..\\doc\\troubleshoot.chm&page=p\n\n");
  platform::CloseSocket(fd);
}

}  // namespace

int main(int argc, char** argv) { return vmk_peers::RunTestsInOwnNetwork(argc, argv); }
