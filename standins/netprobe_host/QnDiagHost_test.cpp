// The host program as a person uses it: started in a working folder, it
// answers an HTTP request on loopback with the module's whole page.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/sockets.h"
#include "tests/support/named_object_hooks.h"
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

  // Sends `signal` and waits at most `seconds` for the host to end: its exit
  // status, or -1 when it did not exit by itself within that time.
  int Stop(int signal, int seconds = 10) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    for (int waited_ms = 0; waited_ms < seconds * 1000; waited_ms += 20) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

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

std::string BinFolder() {
  return std::filesystem::path(platform::OwnProgramPath()).parent_path().string();
}

// A working folder for the host: the templates and "qln.ini" with `settings`.
void PrepareFolder(const vmk_testing::ScratchFolder& folder, const std::string& settings) {
  std::filesystem::copy(BinFolder() + "/vclient", folder.file("vclient"));
  vmk_testing::WriteFileBytes(folder.file("qln.ini"), "[Quillon]\r\n" + settings);
}

// A host started in a working folder of its own: the templates, and
// "qln.ini" with `settings`.
class HostInFolder {
 public:
  explicit HostInFolder(const std::string& settings)
      : prepared_((PrepareFolder(folder_, settings), true)),
        registry_("REGISTRY_FILE", folder_.file("registry.reg")),
        host_(BinFolder() + "/QnDiagHost", folder_.path()) {}
  bool started() const { return host_.started(); }
  const vmk_testing::ScratchFolder& folder() const { return folder_; }

 private:
  vmk_testing::ScratchFolder folder_;
  bool prepared_;
  vmk_testing::ScopedEnv registry_;
  HostProcess host_;
};

const char kHelpRequest[] = "GET /?operation=displayhelp&page=p HTTP/1.0\r\n\r\n";
// The host's page for the help reply of kHelpRequest.
const char kHelpBody[] =
    "<html><head><title>Help</title></head><body>\n<p>Help file: ..\\doc\\troubleshoot.chm</p>\n"
    "<p>Page: p</p>\n</body></html>\n";
const std::string kHelpAnswer = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                std::to_string(sizeof kHelpBody - 1) + "\r\n\r\n" + kHelpBody;

// What the host answers to the query on a connection of its own.
std::string Ask(const std::string& query) {
  int fd = ConnectWhenReady();
  if (fd < 0) return "";
  std::string answer;
  if (platform::SendAll(fd, "GET /?" + query + " HTTP/1.0\r\n\r\n") == 0)
    answer = vmk_peers::ReadAll(fd);
  platform::CloseSocket(fd);
  return answer;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(QnDiagHost, AnswersABrowserRequestWithTheWholePage) {
  VMK_REQUIRE_OWN_NETWORK();
  HostInFolder host("LogLevel=0\r\n");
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

}

// Every request gets an answer. The help reply, which names the help file,
// becomes a redirect to its target, or without one a page naming the file.
// When the module writes no page the host answers an error page of its own
// that names the reason: 404 for an operation the module does not know,
// 500 for any other.
TEST(QnDiagHost, AnswersEveryRequestAlsoWhenTheModuleWritesNoPage) {
  VMK_REQUIRE_OWN_NETWORK();
  HostInFolder host("LogLevel=0\r\nRecvTimeout=2\r\n");
  ASSERT_TRUE(host.started());
  const char kNotFound[] = "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n";
  const char kFailed[] = "HTTP/1.0 500 Internal Server Error\r\nContent-Type: text/html\r\n";
  const char kNoPage[] = "<p>The diagnostics module wrote no page for this request.</p>";
  const struct {
    const char* query;
    std::string head;
    std::vector<std::string> parts;
  } cases[] = {
      {"operation=displayhelp&page=p", kHelpAnswer, {}},
      {"operation=displayhelp&page=p&target=http://help.example/h", "HTTP/1.0 302 Found\r\n",
       {"\r\nLocation: http://help.example/h?qnstatus=200&file=..\\doc\\troubleshoot.chm&page=p\r\n"}},
      {"operation=nosuchthing", kNotFound,
       {"<title>404 Not Found</title>", "knows no operation &quot;nosuchthing&quot;"}},
      {"operation=sendlogs,<b>", kNotFound, {"&quot;&lt;b&gt;&quot;"}},
      {"operation=sendlogs", kFailed, {"<title>500 Internal Server Error</title>", kNoPage}},
      {"operation=http&server=127.0.0.1&template=missing.htx", kFailed, {kNoPage}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::string answer = Ask(c.query);
    EXPECT_EQ(answer.compare(0, c.head.size(), c.head), 0) << answer;
    for (const std::string& part : c.parts) EXPECT_TRUE(Has(answer, part)) << answer;
  }
  // Without the templates no page can be made.
  std::filesystem::remove_all(host.folder().file("vclient"));
  EXPECT_TRUE(Has(Ask("operation=proxyinfo"), kFailed));
}

// True when the host has closed the connection (or sent something on it).
bool Readable(int fd, uint32_t wait_ms) {
  size_t ready = 0;
  return platform::WaitReadable(&fd, 1, wait_ms, &ready) == 0;
}

TEST(QnDiagHost, ASlowClientHoldsUpNobody) {
  VMK_REQUIRE_OWN_NETWORK();
  HostInFolder host("LogLevel=0\r\nRecvTimeout=4\r\n");
  ASSERT_TRUE(host.started());

  // A client that sends its head a byte a second.
  int slow = ConnectWhenReady();
  ASSERT_GE(slow, 0);
  auto slow_start = std::chrono::steady_clock::now();
  std::atomic<bool> trickling{true};
  std::thread trickler([&] {
    const std::string head = kHelpRequest;
    for (size_t i = 0; trickling && i < head.size(); ++i) {
      if (platform::SendAll(slow, head.substr(i, 1)) != 0) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));

  int fd = ConnectWhenReady();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(platform::SendAll(fd, kHelpRequest), 0);
  EXPECT_EQ(vmk_peers::ReadAll(fd), kHelpAnswer);
  platform::CloseSocket(fd);
  EXPECT_FALSE(Readable(slow, 0)) << "the slow client was served or dropped first";

  // The slow head is given up after "RecvTimeout" in all.
  EXPECT_TRUE(Readable(slow, 12000));
  std::chrono::duration<double> slow_time = std::chrono::steady_clock::now() - slow_start;
  EXPECT_LT(slow_time.count(), 4 + 3);
  trickling = false;
  trickler.join();
  platform::CloseSocket(slow);
}

// The names of the named objects' folder that hold `part`.
std::vector<std::string> SharedObjectsNamed(const std::string& part) {
  std::vector<std::string> names;
  const std::filesystem::path folder =
      std::filesystem::path(platform::test_hooks::ObjectFile("")).parent_path();
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.find(part) != std::string::npos) names.push_back(name);
  }
  return names;
}

TEST(QnDiagHost, StopsCleanlyOnTermAndInterrupt) {
  VMK_REQUIRE_OWN_NETWORK();
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    vmk_testing::ScratchFolder folder;
    PrepareFolder(folder, "LogLevel=3\r\n");
    vmk_testing::ScopedEnv registry("REGISTRY_FILE", folder.file("registry.reg"));
    const std::string prefix =
        "diaghost" + std::to_string(getpid()) + "s" + std::to_string(signal) + "-";
    vmk_testing::ScopedEnv objects("VMK_OBJECT_PREFIX", prefix);
    HostProcess host(BinFolder() + "/QnDiagHost", folder.path());
    ASSERT_TRUE(host.started());
    int fd = ConnectWhenReady();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(platform::SendAll(fd, kHelpRequest), 0);
    EXPECT_EQ(vmk_peers::ReadAll(fd), kHelpAnswer);
    platform::CloseSocket(fd);
    EXPECT_FALSE(SharedObjectsNamed(prefix).empty()) << "the host holds its log mutex";

    EXPECT_EQ(host.Stop(signal), 0);
    EXPECT_EQ(SharedObjectsNamed(prefix), std::vector<std::string>{});
  }
}

}  // namespace

int main(int argc, char** argv) { return vmk_peers::RunTestsInOwnNetwork(argc, argv); }
