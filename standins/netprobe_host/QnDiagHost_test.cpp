// The host program as a person uses it: started in a working folder, it
// answers an HTTP request on loopback with the module's whole page.
#include <gtest/gtest.h>
#include <fcntl.h>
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
#include "tests/support/testing_objects.h"
#include "tests/support/testing_program.h"
#include "tests/support/testing_scratch.h"
#include "tests/peers/clients.h"
#include "tests/peers/own_network.h"
#include "tests/peers/peer_server.h"

namespace {

// A fixed port is free inside the test's own network namespace.
constexpr uint16_t kHostPort = 8080;

using HostProcess = vmk_testing::ProgramProcess;
const std::vector<std::string> kHostArgs = {std::to_string(kHostPort)};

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
        host_(BinFolder() + "/QnDiagHost", folder_.path(), kHostArgs) {}
  bool started() const { return host_.started(); }
  const vmk_testing::ScratchFolder& folder() const { return folder_; }
  std::string Console() const { return host_.Console(); }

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
      {"operation=sendlogs", kFailed,
       {"<title>500 Internal Server Error</title>",
        "<p>No operation of this request writes a page (&quot;sendlogs&quot; never does).</p>"}},
      {"operation=proxyinfo,sendlogs&template=diagoutput.htx", kFailed,
       {"<p>No operation of this request writes a page (&quot;proxyinfo&quot; does not when the "
        "query names a template; &quot;sendlogs&quot; never does).</p>"}},
      {"operation=http&server=127.0.0.1&template=missing.htx", kFailed,
       {"<p>The page template &quot;vclient/missing.htx&quot; cannot be opened.</p>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::string answer = Ask(c.query);
    EXPECT_EQ(answer.compare(0, c.head.size(), c.head), 0) << answer;
    for (const std::string& part : c.parts) EXPECT_TRUE(Has(answer, part)) << answer;
  }
  // A default template that is missing is named too; a template folder that
  // is missing is named before the templates in it.
  std::filesystem::remove(host.folder().file("vclient/diagoutput.htx"));
  std::string answer = Ask("operation=http,proxyinfo&server=127.0.0.1");
  EXPECT_TRUE(Has(answer, "<html>")) << "the proxy page is still made:\n" << answer;
  answer = Ask("operation=proxyinfo,http&server=127.0.0.1");
  EXPECT_TRUE(Has(answer, "<html>")) << answer;
  answer = Ask("operation=http&server=127.0.0.1");
  EXPECT_TRUE(Has(answer, kFailed)) << answer;
  EXPECT_TRUE(Has(answer, "<p>The page template &quot;vclient/diagoutput.htx&quot; cannot be "
                          "opened.</p>")) << answer;
  std::filesystem::remove_all(host.folder().file("vclient"));
  answer = Ask("operation=proxyinfo");
  EXPECT_TRUE(Has(answer, kFailed)) << answer;
  EXPECT_TRUE(Has(answer, "<p>The working folder has no folder &quot;vclient&quot; with the page "
                          "templates.</p>")) << answer;
  // The console names each reason as the page does.
  const std::string console = host.Console();
  EXPECT_TRUE(Has(console, "QnDiagHost: The page template \"vclient/missing.htx\" cannot be "
                           "opened.\n")) << console;
  EXPECT_TRUE(Has(console, "QnDiagHost: The working folder has no folder \"vclient\" with the "
                           "page templates.\n")) << console;
}

// Texts of a request reach the console, and the page, only with their
// control characters, blanks, double quotes and bytes beyond ASCII as %XX,
// also when the client sent them raw: a terminal would take escapes in them
// for its own. The page escapes its HTML on top.
TEST(QnDiagHost, NoByteOfARequestReachesTheConsoleRaw) {
  VMK_REQUIRE_OWN_NETWORK();
  HostInFolder host("LogLevel=0\r\n");
  ASSERT_TRUE(host.started());
  const struct {
    std::string head;
    const char* status;
    std::string reason;  // as the console line has it
    std::string page;    // as the page has it
  } cases[] = {
      {"GET /?operation=\x1b[31mRAW\x07 HTTP/1.0\r\n\r\n", "404 Not Found",
       "The diagnostics module knows no operation \"%1B[31mRAW%07\".",
       "knows no operation &quot;%1B[31mRAW%07&quot;."},
      {"GET /?operation=a\"b,<i>,\xc3\xa9 HTTP/1.0\r\n\r\n", "404 Not Found",
       "knows no operation \"a%22b\", \"<i>\", \"%C3%A9\".",
       "&quot;a%22b&quot;, &quot;&lt;i&gt;&quot;, &quot;%C3%A9&quot;"},
      {"\x1b]0;title\x07\r\n\r\n", "400 Bad Request",
       "The request line \"%1B]0;title%07\" is not of the form \"GET /?query HTTP/1.1\".",
       "The request line &quot;%1B]0;title%07&quot; is not"},
      {"GET  /?operation=\x1b[2J HTTP/1.0\r\n\r\n", "400 Bad Request",
       "The request line \"GET%20%20/?operation=%1B[2J%20HTTP/1.0\" is not",
       "&quot;GET%20%20/?operation=%1B[2J%20HTTP/1.0&quot;"},
      {"\x9b""2J / HTTP/1.0\r\n\r\n", "405 Method Not Allowed",
       "The host answers GET requests only, not \"%9B2J\".", "&quot;%9B2J&quot;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    int fd = ConnectWhenReady();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(platform::SendAll(fd, c.head), 0);
    const std::string answer = vmk_peers::ReadAll(fd);
    platform::CloseSocket(fd);
    EXPECT_EQ(answer.rfind(std::string("HTTP/1.0 ") + c.status + "\r\n", 0), 0u) << answer;
    EXPECT_TRUE(Has(answer, c.page)) << answer;
    EXPECT_TRUE(Has(host.Console(), c.reason)) << host.Console();
  }
  const std::string console = host.Console();
  for (unsigned char c : console)
    if ((c < 0x20 && c != '\n') || c >= 0x7F)
      ADD_FAILURE() << "a raw byte " << int(c) << ":\n" << console;
}

// `QnDiagHost | head -1` and `QnDiagHost 2>&1 | head -1`: once the reader
// of its console has gone, the host serves on, its console lines passed
// over, and ends with the status of its stop.
TEST(QnDiagHost, AConsoleWhoseReaderHasGoneEndsNothing) {
  VMK_REQUIRE_OWN_NETWORK();
  using Piped = HostProcess::Piped;
  for (Piped piped : {Piped::kOutput, Piped::kOutputAndError}) {
    SCOPED_TRACE(piped == Piped::kOutput ? "output piped" : "output and error piped");
    vmk_testing::ScratchFolder folder;
    PrepareFolder(folder, "LogLevel=0\r\n");
    vmk_testing::ScopedEnv registry("REGISTRY_FILE", folder.file("registry.reg"));
    HostProcess host(BinFolder() + "/QnDiagHost", folder.path(), kHostArgs, piped);
    ASSERT_TRUE(host.started());
    EXPECT_EQ(host.ReadPipedLine(),
              "QnDiagHost: serving http://127.0.0.1:8080/?operation=conntest\n");
    host.ClosePipe();
    // Answered, and named on the console.
    EXPECT_EQ(Ask("operation=nosuchthing").rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u);
    EXPECT_EQ(Ask("operation=displayhelp&page=p"), kHelpAnswer);
    EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Ending();
  }
}

// A host started in a working folder without the templates or the settings
// file says so at once, and serves all the same.
TEST(QnDiagHost, SaysAtStartWhatItsWorkingFolderLacks) {
  VMK_REQUIRE_OWN_NETWORK();
  const char kNoTemplates[] = "has no folder \"vclient\" with the page templates";
  const char kNoSettings[] = "has no \"qln.ini\"";
  const struct {
    bool templates, settings;
  } cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.templates ? "templates" : "no templates") +
                 (c.settings ? ", settings" : ", no settings"));
    vmk_testing::ScratchFolder folder;
    if (c.templates) std::filesystem::copy(BinFolder() + "/vclient", folder.file("vclient"));
    if (c.settings) vmk_testing::WriteFileBytes(folder.file("qln.ini"), "[Quillon]\r\n");
    vmk_testing::ScopedEnv registry("REGISTRY_FILE", folder.file("registry.reg"));
    HostProcess host(BinFolder() + "/QnDiagHost", folder.path(), kHostArgs);
    ASSERT_TRUE(host.started());
    EXPECT_EQ(Ask("operation=displayhelp&page=p"), kHelpAnswer);
    const std::string console = host.Console();
    EXPECT_EQ(!c.templates, Has(console, "QnDiagHost: the working folder " + folder.path() + " " +
                                             kNoTemplates)) << console;
    EXPECT_EQ(!c.settings, Has(console, "QnDiagHost: the working folder " + folder.path() + " " +
                                            kNoSettings)) << console;
    EXPECT_TRUE(Has(console, "QnDiagHost: serving http://127.0.0.1:8080/")) << console;
  }
}

// A request head of 8 KiB or more is answered 431 with a small page, also
// when much more of it follows; a head just under that is served.
TEST(QnDiagHost, AnswersAHeadOf8KiBOrMoreWith431) {
  VMK_REQUIRE_OWN_NETWORK();
  HostInFolder host("LogLevel=0\r\nRecvTimeout=4\r\n");
  ASSERT_TRUE(host.started());
  const std::string kTooLarge = "HTTP/1.0 431 Request Header Fields Too Large\r\n";
  const struct {
    size_t head_size;
    std::string answer_begins;
  } cases[] = {
      {8191, kHelpAnswer}, {8192, kTooLarge}, {8193, kTooLarge}, {64 * 1024, kTooLarge}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head_size);
    // The help request with a header line that pads it to the size.
    const std::string start = "GET /?operation=displayhelp&page=p HTTP/1.0\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    const std::string head = start + std::string(c.head_size - start.size() - end.size(), 'p') + end;
    ASSERT_EQ(head.size(), c.head_size);
    int fd = ConnectWhenReady();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(platform::SendAll(fd, head), 0);
    const std::string answer = vmk_peers::ReadAll(fd);
    platform::CloseSocket(fd);
    EXPECT_EQ(answer.compare(0, c.answer_begins.size(), c.answer_begins), 0) << answer;
    if (c.answer_begins == kTooLarge) {
      const size_t body = answer.find("\r\n\r\n");
      ASSERT_NE(body, std::string::npos) << answer;
      EXPECT_TRUE(Has(answer, "\r\nContent-Length: " + std::to_string(answer.size() - body - 4) +
                                  "\r\n")) << answer;
      EXPECT_TRUE(Has(answer, "<p>The request head is 8 KiB or more.</p>")) << answer;
    }
  }
  EXPECT_TRUE(Has(host.Console(), "QnDiagHost: The request head is 8 KiB or more.\n"));
}

// Anything but one port number gets the usage line and status 2, and no
// host starts.
TEST(QnDiagHost, ArgumentsThatAreNoPortGetTheUsageLine) {
  const std::vector<std::string> cases[] = {
      {"--help"}, {"-h"}, {"abc"}, {"8080", "extra"}, {"99999"}, {"65536"},
      {"-1"},     {"80x"}, {""},   {"+80"},          {" 80"},   {"0x50"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    vmk_testing::ScratchFolder folder;
    HostProcess host(BinFolder() + "/QnDiagHost", folder.path(), args);
    ASSERT_TRUE(host.started());
    EXPECT_EQ(2, host.Wait(10));
    EXPECT_EQ("usage: QnDiagHost [port]\n", host.Console());
  }
}

// The diagnostics walk-through of the README: the stand-in broker and the
// host started as there, with its settings. The broker test and the log
// upload pass.
TEST(QnDiagHost, TheBrokerPagesPassWithTheStandInBroker) {
  VMK_REQUIRE_OWN_NETWORK();
  vmk_testing::ScratchFolder broker_folder;
  HostProcess broker(BinFolder() + "/vmk_broker", broker_folder.path(), {"8081"});
  ASSERT_TRUE(broker.started());
  HostInFolder host("BrokerIP=127.0.0.1\r\nBrokerPort=8081\r\nBrokerSecurePort=8443\r\n");
  ASSERT_TRUE(host.started());
  for (int waited_ms = 0; waited_ms < 5000 && !Has(broker.Console(), "serving"); waited_ms += 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(Has(broker.Console(), "vmk_broker: serving http://127.0.0.1:8081/omno/"))
      << broker.Console();
  const struct {
    const char* query;
    const char* row;
  } cases[] = {
      {"operation=brkhttp", "<tr><td>&brkhttp=</td><td>200</td></tr>"},
      {"operation=postfile&filename=qln.ini", "<tr><td>&postfile=</td><td>200</td></tr>"},
  };
  for (const auto& c : cases) {
    std::string page = Ask(c.query);
    EXPECT_TRUE(Has(page, c.row)) << c.query << "\n" << page;
  }
  EXPECT_TRUE(Has(Ask("operation=conntest&server=127.0.0.1"),
                  "<tr><td>Broker</td><td>Successful</td></tr>"));
  EXPECT_EQ(0, broker.Stop(SIGTERM));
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

using vmk_testing::SharedObjectsNamed;

// SIGHUP, as the host's terminal closes, is a stop request like the others.
TEST(QnDiagHost, StopsCleanlyOnTermInterruptAndHangUp) {
  VMK_REQUIRE_OWN_NETWORK();
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    vmk_testing::ScratchFolder folder;
    PrepareFolder(folder, "LogLevel=3\r\n");
    vmk_testing::ScopedEnv registry("REGISTRY_FILE", folder.file("registry.reg"));
    const std::string prefix =
        "diaghost" + std::to_string(getpid()) + "s" + std::to_string(signal) + "-";
    vmk_testing::ScopedEnv objects("VMK_OBJECT_PREFIX", prefix);
    HostProcess host(BinFolder() + "/QnDiagHost", folder.path(), kHostArgs);
    ASSERT_TRUE(host.started());
    int fd = ConnectWhenReady();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(platform::SendAll(fd, kHelpRequest), 0);
    EXPECT_EQ(vmk_peers::ReadAll(fd), kHelpAnswer);
    platform::CloseSocket(fd);
    EXPECT_FALSE(SharedObjectsNamed(prefix).empty()) << "the host holds its log mutex";

    EXPECT_EQ(host.Stop(signal), 0) << host.Ending();
    EXPECT_EQ(SharedObjectsNamed(prefix), std::vector<std::string>{});
  }
}

}  // namespace

int main(int argc, char** argv) { return vmk_peers::RunTestsInOwnNetwork(argc, argv); }
