// One module object serving several requests, the help reply's room, and
// pages that list many desktop-sharing proxies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meeting/common/QnModuleHost.h"
#include "meeting/netprobe/tests/netprobe_fixture.h"
#include "platform/sockets.h"
#include "tests/peers/clients.h"

namespace {

using vmk_peers::Reply;

// Lets the checks below look for one row or title, so the rest of a page can change without
// failing them.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Adds to the fixture a way to send several requests to one loaded module, which Run can't do
// because it makes a new host on every call.
class NetprobeRequests : public NetprobeTest {
 protected:
  // One request on the module object that `host` holds.
  static NetprobeAnswer RunOn(QnModuleHost* host, const std::string& query) {
    NetprobeAnswer answer;
    platform::Socket ours = platform::kNoSocket, theirs = platform::kNoSocket;
    if (platform::CreateSocketPair(&ours, &theirs) != 0) {
      ADD_FAILURE() << "no socket pair";
      return answer;
    }
    // Set anew for each request, since every call makes its own socket pair while the host lives
    // on.
    host->GetRequest()->m_nClientSocket = theirs;
    EXPECT_EQ(host->Execute(query.c_str()), QnModuleHost::kOk);
    if (host->GetReplyText() != nullptr) answer.reply = host->GetReplyText();
    // Our end sees the end of the stream once this end is closed, so the close has to come before
    // the page is read.
    platform::CloseSocket(theirs);
    answer.page = vmk_peers::ReadAll(ours);
    platform::CloseSocket(ours);
    return answer;
  }
};

// An empty query names no operation. Sending it after a help request and after a proxy request
// shows that the module doesn't reuse the operation of the request before it.
TEST_F(NetprobeRequests, AnEmptyQueryOnAReusedModuleRunsTheConnectivityTest) {
  Configure();
  QnModuleHost host(device_.get());
  ASSERT_EQ(host.Load("Netprobe.dll"), QnModuleHost::kOk) << host.GetError();
  for (const char* before : {"operation=displayhelp&page=p", "operation=proxyinfo"}) {
    SCOPED_TRACE(before);
    RunOn(&host, before);
    NetprobeAnswer answer = RunOn(&host, "");
    EXPECT_EQ(answer.reply, "");
    EXPECT_TRUE(Has(answer.page, "<title>Connectivity diagnostics</title>")) << answer.page;
  }
  host.Release();
}

TEST_F(NetprobeRequests, TheHelpReplyIsWholeOrLeavesThePageOut) {
  // Replaces the fixture's level 4, so the message checked at the end must be logged at level 3
  // too.
  Configure({"LogLevel=3"});
  const std::string file = "qnstatus=200&file=..\\doc\\troubleshoot.chm&page=";
  const std::string redirect = "HTTP/1.0 302 Found\nLocation: http://h/?";
  // The reply has 511 characters of room.
  const std::string fits(511 - file.size() - 2, 'p');
  // `file` has 47 characters and the reply ends in two newlines, so `fits` is 511 - 47 - 2 = 462
  // long. One more character would need 512.
  const std::string over = fits + "p";
  // The redirect lines take 39 characters of the same room, which leaves 462 - 39 = 423 for the
  // page.
  const std::string fits_after_redirect(fits.size() - redirect.size(), 'r');
  // An overlong page is dropped whole, not cut: "page=" stays with nothing after it, and the two
  // newlines still follow.
  const struct {
    std::string query;
    std::string reply;
  } cases[] = {
      {"operation=displayhelp&page=" + fits, file + fits + "\n\n"},
      {"operation=displayhelp&page=" + over, file + "\n\n"},
      {"operation=displayhelp&target=http://h/&page=" + fits_after_redirect,
       redirect + file + fits_after_redirect + "\n\n"},
      {"operation=displayhelp&target=http://h/&page=" + fits_after_redirect + "r",
       redirect + file + "\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 60));
    NetprobeAnswer answer = Run(c.query);
    EXPECT_EQ(answer.reply, c.reply);
    EXPECT_EQ(answer.page, "");
  }
  EXPECT_TRUE(Logged("Netprobe::DisplayHelp - the page does not fit the reply, left out"));
}

TEST_F(NetprobeRequests, PagesShowEveryListedProxy) {
  StartBroker();
  // Five proxies on ports where nothing listens.
  std::vector<std::string> proxies;
  std::string entries;
  for (int port = 9; port < 14; ++port) {
    proxies.push_back("127.0.0.1:" + std::to_string(port));
    entries += (entries.empty() ? "" : ";") + proxies.back();
  }
  broker_->answer("/omno/ProxyList.jsp?",
                  Reply::Broker("200", "numvzproxies=5&vzproxies=" + entries));
  // Comes after StartBroker because it writes the running broker's port into the settings.
  Configure();
  const struct {
    const char* query;
    const char* count_row;
  } pages[] = {
      {"operation=vzproxy", "<tr><td>&numvzproxies=</td><td>5</td></tr>"},
      {"operation=conntest", "<tr><td>Number of Vzproxies tested</td><td>5</td></tr>"},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.query);
    std::string page = Run(p.query).page;
    EXPECT_TRUE(Has(page, p.count_row)) << page;
    // Every address is looked for, so a page with the right count but a shortened list fails.
    for (const std::string& proxy : proxies)
      EXPECT_TRUE(Has(page, "<tr><td>&" + proxy +
                                "=</td><td>HTTP and Vzprotocol both FAILED</td></tr>"))
          << proxy << "\n" << page;
  }
}

}  // namespace
