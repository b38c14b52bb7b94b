// The pages of the diagnostics module, each operation run through the module
// host against the test peers.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "meeting/common/QnModuleHost.h"
#include "meeting/netprobe/tests/netprobe_fixture.h"
#include "platform/library.h"
#include "tests/peers/http_proxy.h"
#include "tests/peers/own_network.h"

namespace {

using vmk_peers::Reply;

// The status line ends in a bare line feed and the header block in CR LF pairs. Comparisons use
// sizeof minus 1 to leave out the closing null.
const char kPageHead[] = "HTTP/1.0 200 OK\nContent-Type: text/html\r\n\r\n";

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The proxy list answer for the given entries.
Reply ProxyList(const std::string& count, const std::string& entries) {
  // The count is a separate text, so a test can make it disagree with the entries or give
  // something that is no plain number, such as "", "-3" or "1<i>".
  return Reply::Broker("200", "numvzproxies=" + count + "&vzproxies=" + entries);
}

class NetprobePages : public NetprobeTest {};

TEST_F(NetprobePages, EachOperationWritesItsPage) {
  VMK_REQUIRE_OWN_NETWORK();
  StartWeb();
  StartBroker();
  StartSecureBroker();
  std::string ds = "127.0.0.1:" + std::to_string(ds_proxy_.port());
  broker_->answer("/omno/ProxyList.jsp?", ProxyList("1", ds));
  Configure();
  // The postfile row below uploads this file by name.
  WriteFile(Path("vzmeeting.log"), "meeting log\n");
  // Each row is one query with all peers running. The parts are fragments that must occur
  // somewhere on the page, in no checked order; the empty query is the one that gives the full
  // connectivity page.
  const struct {
    const char* query;
    const char* title;  // null: no page at all
    std::vector<std::string> parts;
  } cases[] = {
      {"operation=http", "Diagnostic result",
       {"<!-- qnstatus=200 -->", "<tr><td>&http=</td><td>200</td></tr>"}},
      {"operation=https", "Diagnostic result", {"<tr><td>&https=</td><td>200</td></tr>"}},
      {"operation=brkhttp", "Diagnostic result", {"<tr><td>&brkhttp=</td><td>200</td></tr>"}},
      {"operation=brkhttps", "Diagnostic result", {"<tr><td>&brkhttps=</td><td>200</td></tr>"}},
      {"operation=postfile&filename=vzmeeting.log", "Diagnostic result",
       {"<tr><td>&postfile=</td><td>200</td></tr>"}},
      {"operation=proxyinfo", "Proxy settings",
       {"<!-- qnstatus=200 -->", "<td>Proxy server</td><td>None</td>",
        "<td>HTTP proxy port</td><td>n/a</td>", "<td>Proxy model</td><td>n/a</td>"}},
      {"operation=vzproxy", "Diagnostic result",
       {"<tr><td>&numvzproxies=</td><td>1</td></tr>",
        "<tr><td>&" + ds + "=</td><td>HTTP and Vzprotocol both Succeeded</td></tr>",
        "<p id=\"proxies\">" + ds + "|~true|~true|^</p>"}},
      {"", "Connectivity diagnostics",
       {"<td>Web server 127.0.0.1</td><td>Successful</td>", "<td>Broker</td><td>Successful</td>",
        "<td>Broker, secure</td><td>Successful</td>",
        "<td>Proxy credentials</td><td>not required</td>",
        "<tr><td>Number of Vzproxies tested</td><td>1</td></tr>",
        "<p>Connectivity looks ok.   If you are still having trouble connecting restart the "
        "application.</p>"}},
      {"operation=sendlogs", nullptr, {}},
      {"operation=displayhelp", nullptr, {}},
      {"operation=nosuchthing", nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    NetprobeAnswer answer = Run(c.query);
    // Rows without a title check just the empty page. The reply is left alone because displayhelp
    // does answer there, as the help test shows.
    if (c.title == nullptr) {
      EXPECT_EQ(answer.page, "");
      continue;
    }
    EXPECT_EQ(answer.page.compare(0, sizeof kPageHead - 1, kPageHead), 0) << answer.page;
    EXPECT_TRUE(Has(answer.page, std::string("<title>") + c.title + "</title>")) << answer.page;
    // The closing tag shows that the page arrived to its end and was not cut off.
    EXPECT_TRUE(Has(answer.page, "</html>\n")) << answer.page;
    for (const std::string& part : c.parts) EXPECT_TRUE(Has(answer.page, part)) << part;
    // Page and reply are two separate outputs: an operation that writes a page leaves the reply
    // empty.
    EXPECT_EQ(answer.reply, "");
  }
  EXPECT_TRUE(Logged("Netprobe: invalid operation: ", "nosuchthing"));
  // The result page speaks of proxies only where the result is the proxies'.
  EXPECT_FALSE(Has(Run("operation=http").page, "Desktop-sharing")) << "a heading of the proxy test";
  // The tests reached the web server on its fixed ports.
  EXPECT_TRUE(web_->wait_for_requests(1));
  // The first request comes from the first row of the table, operation=http.
  EXPECT_EQ(web_->requests()[0].request_line, "GET /. HTTP/1.0");
  // at() throws on an empty list, so a secure server that saw no request fails the test here.
  EXPECT_EQ(secure_web_->requests().at(0).request_line, "GET /. SSL/3.1");
}

TEST_F(NetprobePages, ConnectivityTestDiagnosesEachCombination) {
  VMK_REQUIRE_OWN_NETWORK();
  // Indexed by 4 x secure broker + 2 x broker + 1 x server passed.
  const char* const diagnoses[8] = {
      "<font color=\"red\">Cannot connect to any sites. Please Check your internet "
      "connection.</font>",
      "<font color=\"red\">Can connect to 127.0.0.1, but cannot connect to the broker.  Your "
      "network may filter by domain names.  Please ask your network administrator.</font>",
      "<font color=\"red\">Can connect to broker , but cannot connect to 127.0.0.1.  Unable to "
      "make secure connection to broker.  Your internet connection may be unstable.  Please run "
      "diagnostic again.</font>",
      "<font color=\"red\">Cannot make secure(https) connection to the broker.  Ask your Network "
      "Administrator if https is blocked.</font>",
      "<font color=\"red\">Can connect to the broker only through a secure connection(https).  "
      "Your internet connection may be unstable.  Please run diagnostic again.</font>",
      "<font color=\"red\">Can connect to the broker only through a secure connection(https).  "
      "Your internet connection may be unstable.  Please run diagnostic again.</font>",
      "Connectivity looks ok to Broker, although not to specified HTTP server.  Restart "
      "application and attempt to register again.",
      "Connectivity looks ok.   If you are still having trouble connecting restart the "
      "application.",
  };
  // The bits of the row choose the peers: row 6 is binary 110, so both brokers run and the web
  // server does not, and the expected text is the one that finds the broker fine but not the HTTP
  // server. Rows 4 and 5 share one text, since a broker reached only securely gives the same
  // advice with or without the server.
  for (int row = 0; row < 8; ++row) {
    SCOPED_TRACE(row);
    bool server = row & 1, broker = row & 2, secure = row & 4;
    if (server) StartWeb();
    if (broker) StartBroker();
    if (secure) StartSecureBroker();
    Configure();
    const std::string diagnosis = diagnoses[row];
    // This template puts each tag on a line of its own as name=value. The line breaks around the
    // searched texts therefore match a whole line, so extra text after a value would be noticed.
    NetprobeAnswer answer = Run("operation=conntest&template=" + std::string(kTagsTemplate));
    EXPECT_TRUE(Has(answer.page, "\ndiagnosis=" + diagnosis + "\n")) << answer.page;
    EXPECT_TRUE(Has(answer.page, std::string("\nbroker_success=") +
                                     (broker ? "Successful" : "UnSuccessful") + "\n"));
    EXPECT_TRUE(Has(answer.page, std::string("\nbroker_secure_success=") +
                                     (secure ? "Successful" : "UnSuccessful") + "\n"));
    EXPECT_TRUE(Has(answer.page, "\nSERVER=127.0.0.1\n"));
    if (server) {
      EXPECT_TRUE(Has(answer.page, "\nhttp_success=Successful\n"));
    }
    if (!broker) {  // the proxy list cannot be had
      EXPECT_TRUE(Has(answer.page, "\ndiagtag1=&ConnectionError=\nvalue1=-1\n"));
    }
    // The next row must begin with no peer running. Otherwise the web server of row 1 would still
    // answer in row 2, which expects it to be down.
    StopPeers();
  }
}

// The list holds five entries although the count says 4. An address part of 999, a host with
// markup and a port above 65535 are skipped, yet the fifth entry is still tested, so skipped
// entries do not use up the count.
TEST_F(NetprobePages, ProxyTestSendsTheTestRequestAndTheProbeToWellFormedEntriesOnly) {
  StartBroker();
  std::string ds = "127.0.0.1:" + std::to_string(ds_proxy_.port());
  // Malformed entries are skipped; a closed port fails both tests.
  broker_->answer("/omno/ProxyList.jsp?",
                 ProxyList("4", "999.1.1.1:80;<b>host</b>:1;" + ds + ";127.0.0.1:123456;127.0.0.1:9"));
  Configure();
  NetprobeAnswer answer = Run("operation=vzproxy&notifybroker=2&querySID=q7");

  // Both waits must succeed before the first request and the first probe are looked at below.
  ASSERT_TRUE(ds_proxy_.wait_for_requests(1));
  ASSERT_TRUE(ds_proxy_.wait_for_probes(1));
  // The request is compared byte by byte: bare line feeds, and a line holding a single space
  // before the end.
  EXPECT_EQ(ds_proxy_.requests()[0].head,
            "GET /testproxy HTTP/1.0\nUser-Agent: VarzoOmno/3.6.0\n \n\n");
  // The length is given because the probe contains null bytes; without it the string would end
  // after the first byte.
  EXPECT_EQ(ds_proxy_.probes()[0], std::string("\x0C\0\0\x02\0\x02\0\0\0\0\0\0", 12));
  EXPECT_EQ(ds_proxy_.requests().size(), 1u);

  EXPECT_TRUE(Has(answer.page, "<tr><td>&" + ds + "=</td><td>HTTP and Vzprotocol both "
                               "Succeeded</td></tr>"));
  EXPECT_TRUE(Has(answer.page, "<tr><td>&127.0.0.1:9=</td><td>HTTP and Vzprotocol both "
                               "FAILED</td></tr>"));
  // Each tested proxy adds its address and two outcomes, closed by "|^". Skipped entries leave no
  // trace in the list.
  EXPECT_TRUE(Has(answer.page, "<p id=\"proxies\">" + ds +
                                   "|~true|~true|^127.0.0.1:9|~false|~false|^</p>"));
  // The malformed entry is logged in its escaped form, unlike an invalid operation name, which is
  // logged as typed.
  EXPECT_TRUE(Logged("Netprobe: skipping a malformed proxy entry", "&lt;b&gt;host&lt;/b&gt;:1"));
  EXPECT_TRUE(Logged("Netprobe: skipping a malformed proxy entry", "127.0.0.1:123456"));
  // Failures only: the good proxy came first and is not reported.
  std::vector<std::string> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  // The result is percent-encoded, %3A being the colon and %20 the space, and the querySID of the
  // query is passed on to the broker.
  EXPECT_TRUE(Has(reports[0], "&result=127.0.0.1%3A9%3A%20HTTP%20and%20Vzprotocol%20both%20FAILED"
                              "&deviceSID=dev1&querySID=q7&operation=vzproxy"))
      << reports[0];
}

TEST_F(NetprobePages, TheSuccessListKeepsItsFirst255Characters) {
  StartBroker();
  // Ten proxies on a closed port, 27 characters each in the list.
  std::string entries, list;
  for (int i = 0; i < 10; ++i) {
    entries += (i ? ";" : "") + std::string("127.0.0.1:9");
    list += "127.0.0.1:9|~false|~false|^";
  }
  broker_->answer("/omno/ProxyList.jsp?", ProxyList("10", entries));
  Configure();
  NetprobeAnswer answer = Run("operation=vzproxy");
  // The closing tag directly after the cut text proves that nothing beyond character 255 follows.
  EXPECT_TRUE(Has(answer.page, "<p id=\"proxies\">" + list.substr(0, 255) + "</p>"))
      << answer.page;
}

TEST_F(NetprobePages, NoListedProxyMeansNoPage) {
  StartBroker();
  Configure();
  // An entry is present each time, so it is the count alone, be it zero, empty or negative, that
  // keeps the page from being written.
  for (const char* count : {"0", "", "-3"}) {
    SCOPED_TRACE(count);
    broker_->answer("/omno/ProxyList.jsp?", ProxyList(count, "127.0.0.1:9"), 1);
    EXPECT_EQ(Run("operation=vzproxy").page, "");
  }
  // A broker that cannot be asked shows as a connection error.
  broker_->answer("/omno/ProxyList.jsp?", Reply::Broker("500"), 1);
  // A broker that answers with status 500 shows the value 0 here, while conntest with no broker
  // running shows -1.
  EXPECT_TRUE(Has(Run("operation=vzproxy").page, "<tr><td>&ConnectionError=</td><td>0</td></tr>"));
  EXPECT_TRUE(ds_proxy_.requests().empty());
}

TEST_F(NetprobePages, AfterAFailedProxyEveryLaterOneIsReported) {
  StartBroker();
  std::string ds = "127.0.0.1:" + std::to_string(ds_proxy_.port());
  // The failing proxy is listed first on purpose. In the earlier test the good one came first and
  // was not reported; here the failure carries over to the good one behind it, so two reports
  // arrive.
  broker_->answer("/omno/ProxyList.jsp?", ProxyList("2", "127.0.0.1:9;" + ds));
  Configure();
  Run("operation=vzproxy&notifybroker=2");
  std::vector<std::string> reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(Has(reports[1], "%20HTTP%20and%20Vzprotocol%20both%20Succeeded&")) << reports[1];
}

TEST_F(NetprobePages, ReportsFollowNotifyBroker) {
  VMK_REQUIRE_OWN_NETWORK();
  StartBroker();
  Configure();
  std::string ip = device_->m_szIP;
  // The values of notifybroker in this table: 0 reports nothing, 1 reports success and failure, 2
  // reports failures alone. With 2 and the server down, the report carries %2D1, which is -1
  // percent-encoded.
  const struct {
    const char* notify;
    bool server_up;
    std::vector<std::string> reports;
  } cases[] = {
      {"0", true, {}},
      {"0", false, {}},
      {"1", true, {"result=OK&deviceSID=dev1&querySID=q7&operation=http"}},
      {"1", false, {"result=%2D1&deviceSID=dev1&querySID=q7&operation=http"}},
      {"2", true, {}},
      {"2", false, {"result=%2D1&deviceSID=dev1&querySID=q7&operation=http"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.notify) + (c.server_up ? " up" : " down"));
    if (c.server_up) StartWeb();
    // Forget the requests of earlier rows, so that the count below covers this run alone.
    broker_->clear_requests();
    Run(std::string("operation=http&querySID=q7&notifybroker=") + c.notify);
    std::vector<std::string> reports = Reports();
    // The sizes must agree before the loop indexes both lists.
    ASSERT_EQ(reports.size(), c.reports.size());
    // The whole target is compared and not a fragment, so the order of the parameters is fixed as
    // well.
    for (size_t i = 0; i < reports.size(); ++i)
      EXPECT_EQ(reports[i], "/omno/ReportDiagnostics.jsp?domainSID=dom1&vendorSID=ven1"
                            "&brokerSID=brk1&ipAddress=" + ip + "&" + c.reports[i]);
    // Dropping both servers here lets a later row with server_up false find nothing listening.
    web_.reset();
    secure_web_.reset();
  }
  // With notify broker 1 the proxy information is reported value by value.
  broker_->clear_requests();
  Run("operation=proxyinfo&notifybroker=1");
  std::vector<std::string> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  // This query has no querySID, and the report leaves the parameter out instead of sending it
  // empty.
  EXPECT_TRUE(Has(reports[0], "&result=No%20proxy&deviceSID=dev1&operation=proxyinfo"));

  // A broker reply with another status still passes the broker test: it is
  // reported with every result, but not as a failure.
  broker_->answer("/omno/CheckConnection.jsp?", Reply::Broker("500"));
  for (const char* notify : {"1", "2"}) {
    SCOPED_TRACE(notify);
    broker_->clear_requests();
    NetprobeAnswer answer = Run(std::string("operation=brkhttp&notifybroker=") + notify);
    EXPECT_TRUE(Has(answer.page, "<tr><td>&brkhttp=</td><td>200</td></tr>")) << answer.page;
    reports = Reports();
    // The broker test counts as passed, so 2 sends nothing while 1 sends its single report.
    ASSERT_EQ(reports.size(), notify[0] == '1' ? 1u : 0u);
    if (!reports.empty()) {
      // The report says -1 although the page of the same run shows 200, so the two are not taken
      // from one value.
      EXPECT_TRUE(Has(reports[0], "&result=%2D1&")) << reports[0];
    }
  }
}

TEST_F(NetprobePages, OnlyTwelveOperationsOfAQueryRun) {
  StartBroker();
  Configure();
  // 12 is the most that fits and 13 the first that does not. The smaller list goes first because
  // it must leave no message, and the loop does not clear the log in between.
  for (int names : {12, 13}) {
    SCOPED_TRACE(names);
    broker_->clear_requests();
    std::string list;
    // The same operation is repeated, so the number of requests at the broker tells how many
    // operations ran.
    for (int i = 0; i < names; ++i) list += (i ? "," : "") + std::string("brkhttp");
    Run("operation=" + list);
    EXPECT_EQ(BrokerTargets("/omno/CheckConnection.jsp?").size(), 12u);
    // Compared for equality, so the message must be missing at 12 just as it must be there at 13.
    EXPECT_EQ(Logged("==========>error: Netprobe: MAX_OPS exceeded!."), names == 13);
  }
}

TEST_F(NetprobePages, ListsShowTheFirstResultAndSkipUnknownNames) {
  VMK_REQUIRE_OWN_NETWORK();
  StartWeb();
  StartBroker();
  Configure();
  // Two known operations stand around two unknown ones, the second of them with markup in its
  // name.
  NetprobeAnswer answer = Run("operation=brkhttp,bogus,<b>x</b>,http");
  EXPECT_TRUE(Has(answer.page, "<tr><td>&brkhttp=</td><td>200</td></tr>"));
  // The http operation does run, as the request at the web server shows, but the page keeps to the
  // first result.
  EXPECT_FALSE(Has(answer.page, "&http="));
  EXPECT_TRUE(web_->wait_for_requests(1));
  EXPECT_TRUE(Logged("Netprobe: invalid operation: ", "bogus"));
  // The log names the operation as the query gave it.
  EXPECT_TRUE(Logged("Netprobe: invalid operation: ", "<b>x</b>"));
}

TEST_F(NetprobePages, AGivenTemplateGetsBareNamesAndTheLastStatusLine) {
  VMK_REQUIRE_OWN_NETWORK();
  StartWeb();
  StartBroker();
  // The reason phrase of the status line carries markup, so the page has to escape text that comes
  // from a server.
  web_->answer("GET", Reply::Raw("HTTP/1.1 403 Forbidden <b>here</b>\r\n\r\n"));
  Configure();
  std::string tags = std::string("&template=") + kTagsTemplate;
  NetprobeAnswer answer = Run("operation=http" + tags);
  EXPECT_EQ(answer.page.compare(0, sizeof kPageHead - 1, kPageHead), 0);
  // A given template receives the bare name "http" and the whole status line as the value. The
  // default page has "&http=" and the code 403 instead.
  EXPECT_TRUE(Has(answer.page, "\ndiagtag1=http\nvalue1=HTTP/1.1 403 Forbidden "
                               "&lt;b&gt;here&lt;/b&gt;\n"))
      << answer.page;
  // Without a template of its own the page shows the code.
  EXPECT_TRUE(Has(Run("operation=http").page, "<tr><td>&http=</td><td>403</td></tr>"));
  // proxyinfo alone prepares no page when a template is given.
  EXPECT_EQ(Run("operation=proxyinfo" + tags).page, "");
  // Together with a second operation a page is written, and it does include the proxy values.
  EXPECT_TRUE(Has(Run("operation=proxyinfo,brkhttp" + tags).page,
                  "\nproxy_server=None\n"));
}

TEST_F(NetprobePages, RefusesTemplatePathsAndEscapesOutsideValues) {
  VMK_REQUIRE_OWN_NETWORK();
  StartWeb();
  StartBroker();
  // The count begins with a digit but ends in markup, so it serves as a number and also has to be
  // escaped when shown.
  broker_->answer("/omno/ProxyList.jsp?", ProxyList("1<i>", "127.0.0.1:9"));
  // The word "outside" in this file is what the loop below looks for; it would reach the page if a
  // given path led to the file.
  WriteFile(Path("outside.htx"), "outside [%qnstatus%]\n");
  Configure();
  for (const char* name : {"../outside.htx", "/etc/passwd", "a%2Fb", "..", "sub/tags.htx"}) {
    SCOPED_TRACE(name);
    NetprobeAnswer answer = Run(std::string("operation=http&template=") + name);
    // A refused name is not an error: the operation still runs and its result appears on the
    // default page.
    EXPECT_TRUE(Has(answer.page, "<title>Diagnostic result</title>")) << answer.page;
    EXPECT_FALSE(Has(answer.page, "outside"));
  }
  EXPECT_TRUE(Logged("Netprobe: template is no bare file name, using the default page",
                     "../outside.htx"));

  // Query values are not decoded: the markup arrives as typed in a raw query.
  NetprobeAnswer answer = Run("operation=conntest&server=<script>x</script>&template=tags.htx");
  EXPECT_TRUE(Has(answer.page, "\nSERVER=&lt;script&gt;x&lt;/script&gt;\n")) << answer.page;
  EXPECT_FALSE(Has(answer.page, "<script>"));
  EXPECT_TRUE(Has(answer.page, "\nNUM_PROXIES=1&lt;i&gt;\n"));
}

TEST_F(NetprobePages, ProxySettingsShowTheDevicesProxyEscapedAndReportIt) {
  StartBroker();
  vmk_peers::HttpProxy proxy;
  ASSERT_TRUE(proxy.start()) << proxy.error();
  std::string port = std::to_string(proxy.port());
  // One ProxyServer value without a protocol prefix has to serve for both the HTTP and the HTTPS
  // rows of the page.
  WriteRegistry(
      "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings]\r\n"
      "\"ProxyEnable\"=dword:00000001\r\n"
      "\"ProxyServer\"=\"127.0.0.1:" + port + "\"\r\n");
  Configure();
  // The model needs the device, so it is set after Configure. Its markup shows how each output
  // encodes the raw text: entities on the page, percent codes in the report.
  device_->SetProxyModel("Server: <b>Squid</b>");
  NetprobeAnswer answer = Run("operation=proxyinfo");
  // Some texts are wrapped in std::string because a loop over a braced list needs one type for all
  // its items, and the concatenated ones are strings already.
  for (const std::string& part :
       {"<td>Proxy server</td><td>127.0.0.1:" + port + "</td>",
        std::string("<td>HTTP proxy address</td><td>127.0.0.1</td>"),
        "<td>HTTP proxy port</td><td>" + port + "</td>",
        std::string("<td>HTTPS proxy address</td><td>127.0.0.1</td>"),
        "<td>HTTPS proxy port</td><td>" + port + "</td>", std::string("<td>SOCKS</td><td>No</td>"),
        std::string("<td>Proxy model</td><td>Server: &lt;b&gt;Squid&lt;/b&gt;</td>")})
    EXPECT_TRUE(Has(answer.page, part)) << part << "\n" << answer.page;
  // The report went to the broker through the proxy.
  std::vector<std::string> recorded = BrokerTargets("/omno/RecordHttpProxy.jsp?");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(Has(recorded[0], "&proxyID=Server%3A%20%3Cb%3ESquid%3C%2Fb%3E&proxy_is_socks=No"
                               "&deviceSID=dev1&retcode=OK&credType=diag"))
      << recorded[0];
  proxy.stop();
}

TEST_F(NetprobePages, CredentialsReachTheDeviceAndNoLog) {
  VMK_REQUIRE_OWN_NETWORK();
  StartWeb();
  StartBroker();
  Configure();
  NetprobeAnswer answer;
  // Credentials are taken with the operation named and also with no operation in the query.
  for (const char* query : {"operation=conntest&creds=alice:Secr3tPw&template=tags.htx",
                            "creds=alice:Secr3tPw&template=tags.htx"}) {
    SCOPED_TRACE(query);
    // Raised anew in each round, because a run that brings credentials clears the flag, as checked
    // below.
    device_->SetProxyCredsNeeded(true);
    answer = Run(query);
    EXPECT_TRUE(Has(answer.page, "\nproxy_creds_status=submitted & OK\n")) << answer.page;
    EXPECT_FALSE(device_->IsProxyCredsNeeded());
    EXPECT_STREQ(device_->GetProxyCreds(), "alice:Secr3tPw");
  }
  EXPECT_TRUE(Logged("======!!!Credentials received for proxy!!!======"));
  // No file of the working folder holds the password: not the logs, not the settings.
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    // The iterator stays in the top folder, and folders in it are passed over because they cannot
    // be read as files.
    if (entry.is_regular_file()) {
      EXPECT_FALSE(Has(ReadFile(entry.path().string()), "Secr3tPw")) << entry.path();
    }
  }

  // The need is raised once more, but this query brings no credentials, so the page must say they
  // were not submitted.
  device_->SetProxyCredsNeeded(true);
  answer = Run("operation=conntest&template=tags.htx");
  EXPECT_TRUE(Has(answer.page, "\nproxy_creds_status=required but not submitted\n"));
}

TEST_F(NetprobePages, UploadsOnlyTheLogFilesItKnows) {
  StartBroker();
  Configure({"LogLevel=0"});
  WriteFile(Path("vzmeeting.log"), "meeting log line\r\n");
  // The form fields come in this fixed order. The text stops inside the open quote of the file
  // name, so each check adds the name it expects.
  const std::string preamble =
      "--------------~!#~!#~!#~!#\r\nContent-Disposition: form-data; name=\"domainSID\"\r\n\r\n"
      "dom1\r\n"
      "--------------~!#~!#~!#~!#\r\nContent-Disposition: form-data; name=\"vendorSID\"\r\n\r\n"
      "ven1\r\n"
      "--------------~!#~!#~!#~!#\r\nContent-Disposition: form-data; name=\"brokerSID\"\r\n\r\n"
      "brk1\r\n"
      "--------------~!#~!#~!#~!#\r\nContent-Disposition: form-data; name=\"deviceSID\"\r\n\r\n"
      "dev1\r\n"
      "--------------~!#~!#~!#~!#\r\nContent-Disposition: form-data; name=\"omnoFile\"; "
      "filename=\"";
  NetprobeAnswer answer = Run("operation=postfile&filename=vzmeeting.log");
  EXPECT_TRUE(Has(answer.page, "<tr><td>&postfile=</td><td>200</td></tr>"));
  std::vector<vmk_peers::Request> posts = broker_->requests();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].request_line, "POST /omno/PostLog.jsp HTTP/1.1");
  // The full body is compared, which shows that the file's own CR LF is sent unchanged.
  EXPECT_EQ(posts[0].body, preamble + "vzmeeting.log\"\r\nContent-Type: text/plain\r\n\r\n" +
                               "meeting log line\r\n");

  // Without a name: every log file, the settings among them.
  broker_->clear_requests();
  Run("operation=postfile");
  posts = broker_->requests();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body.compare(0, preamble.size(), preamble), 0);
  // Several files travel in one post under a single made-up name. The settings come first, so
  // their section heading directly follows the part's headers.
  EXPECT_TRUE(Has(posts[0].body, "filename=\"_Vz_Logs.log\"\r\nContent-Type: text/plain\r\n\r\n"
                                 "[Quillon]\r\n"));
  EXPECT_TRUE(Has(posts[0].body, "meeting log line\r\n"));

  // A device without its identifier names itself by its UID.
  Configure({"LogLevel=0", "DeviceSID=None"});
  broker_->clear_requests();
  Run("operation=postfile&filename=vzmeeting.log");
  posts = broker_->requests();
  ASSERT_EQ(posts.size(), 1u);
  // A DeviceSID of "None" counts as absent, and the field deviceUID takes its place.
  EXPECT_TRUE(Has(posts[0].body, "Content-Disposition: form-data; name=\"deviceUID\"\r\n\r\n"
                                 "0a1b2c3d4e5f\r\n"))
      << posts[0].body;

  // A path or any other name is never uploaded.
  WriteFile(Path("secret.txt"), "not for the broker");
  // secret.txt does exist in the folder, so it is refused for its name and not because it is
  // missing. The last name is a path with its slashes percent-encoded.
  for (const char* name : {"/etc/passwd", "../qln.ini", "secret.txt", "%2Fetc%2Fpasswd"}) {
    SCOPED_TRACE(name);
    broker_->clear_requests();
    answer = Run(std::string("operation=postfile&filename=") + name);
    EXPECT_TRUE(Has(answer.page, "<tr><td>&postfile=</td><td>-1</td></tr>")) << answer.page;
    // The page reports -1, and no request at all goes to the broker.
    EXPECT_TRUE(broker_->requests().empty());
  }
}

TEST_F(NetprobePages, HelpIsAReplyForTheHost) {
  Configure();
  // A target turns the reply into a redirect, with the values appended to the address as a query;
  // without one the values are the reply itself. The target is percent-decoded first, so %0D%0A
  // would become a line break and start a new header after Location, which is why such a target is
  // dropped.
  const struct {
    const char* query;
    const char* reply;
  } cases[] = {
      {"operation=displayhelp&page=proxy.htm",
       "qnstatus=200&file=..\\doc\\troubleshoot.chm&page=proxy.htm\n\n"},
      {"operation=displayhelp&target=http%3A%2F%2F127.0.0.1%2Fdone&page=a",
       "HTTP/1.0 302 Found\nLocation: http://127.0.0.1/done?qnstatus=200&file=..\\doc\\"
       "troubleshoot.chm&page=a\n\n"},
      // A target with control characters counts as absent.
      {"operation=displayhelp&target=http%3A%2F%2Fx%0D%0ASet-Cookie%3A%20a&page=a",
       "qnstatus=200&file=..\\doc\\troubleshoot.chm&page=a\n\n"},
      {"operation=displayhelp&target=x%09y&page=a",
       "qnstatus=200&file=..\\doc\\troubleshoot.chm&page=a\n\n"},
      {"operation=displayhelp", "qnstatus=200&file=..\\doc\\troubleshoot.chm&page=\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    NetprobeAnswer answer = Run(c.query);
    EXPECT_EQ(answer.reply, c.reply);
    EXPECT_EQ(answer.page, "");
  }
}

}  // namespace

namespace {

// Does nothing; its address serves as the pointer into this program that LoadLibraryBesideModule
// takes.
void Anchor() {}

TEST_F(NetprobePages, TheLibraryShowsOnlyItsContractAndClassesAndItsVersion) {
  Configure();
  QnModuleHost host(device_.get());
  ASSERT_EQ(host.Load("Netprobe.dll"), QnModuleHost::kOk) << host.GetError();
  EXPECT_EQ(host.GetModuleVersion(), "1.22");
  // The host lets go of the module before the test loads the library by hand.
  host.Release();

  std::string error;
  platform::LibraryHandle library =
      platform::LoadLibraryBesideModule("Netprobe.dll", reinterpret_cast<const void*>(&Anchor), &error);
  ASSERT_NE(library, nullptr) << error;
  // The first five are plain C names, the others C++ names in mangled form, where a number gives
  // the length of the name behind it: _ZTV8Netprobe is the virtual table of Netprobe. Parameter
  // types are part of a mangled function name, so a changed signature needs a changed entry here.
  for (const char* name : {"ConstructQnModule", "DestroyQnModule", "GetExecuteMethod", "DeallocMem",
                           "GetModuleVersion", "_ZN8Netprobe7ExecuteEPKcP10tagREQUEST",
                           "_ZTV8Netprobe", "_ZN15OutputGenerator27ConstructOutputFromTemplateEv",
                           "_ZN12QnPeerModule11ParseStringEPKc",
                           "_ZN13QnLookupTable6InsertEPKcS1_"})
    EXPECT_NE(platform::GetLibrarySymbol(library, name), nullptr) << name;
  // The shared code, the process-wide state and the platform stay inside.
  for (const char* name : {"_Z15NetprobeGlobalsv", "_ZN10QnSettings11GetInstanceEv",
                           "_Z15SelectUserAgentv", "_ZN9QnNetUtil10GetUrlDataEPKctS1_P13QnJspResponseb",
                           "_Z16RecordHttpProxyPKcS0_S0_b", "_ZN8QnDevice17LoadConfigurationEv"})
    EXPECT_EQ(platform::GetLibrarySymbol(library, name), nullptr) << name;
  platform::FreeLibrary(library);
}

TEST_F(NetprobePages, LoadingPicksTheUserAgentAndUnloadingReleasesTheSingletons) {
  StartBroker();
  for (const char* agent : {"0", "1"}) {
    SCOPED_TRACE(agent);
    // The setting is written before Run, because the agent is chosen when the library is loaded.
    Configure({std::string("IEAgent=") + agent});
    broker_->clear_requests();
    Run("operation=brkhttp");
    ASSERT_EQ(broker_->requests().size(), 1u);
    EXPECT_EQ(broker_->requests()[0].header("User-Agent"),
              agent[0] == '1' ? "Mozilla/4.0 (compatible; MSIE 5.5; Windows NT 5.0; Varzo)/3.6.0"
                              : "VarzoOmno/3.6.0");
  }
  std::vector<std::string> lines = MainLogTexts();
  // Takes the last four lines, so the log must hold at least four.
  std::vector<std::string> last(lines.end() - 4, lines.end());
  // The lines give the order of the teardown: the module object goes first, then the library
  // detaches and releases its shared objects. The log is released last, since the steps before it
  // still write to it.
  EXPECT_EQ(last, (std::vector<std::string>{"Netprobe::~Netprobe", "DETACHING",
                                            "done release in dllmain", "QnLog::ReleaseInstance"}));
}

}  // namespace
