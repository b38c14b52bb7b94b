/*
 * Checks the meeting module base class through a minimal derived class, since the base itself is
 * abstract. The tests on parsing, decoding, replacing and redirects walk tables of inputs and
 * compare exact results, including texts that just fill a fixed buffer and texts one character
 * longer. Tests that look at logged lines write the settings first, then drive the module, then
 * read the log back. Texts the module returns from new[] are held in unique_ptr<char[]>, so they
 * are freed with delete[]. The socket test needs a second thread to drain what is sent, and the
 * FIFO test runs in a child process.
 */
#include "meeting/common/QnPeerModule.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "meeting/common/QnDevice.h"
#include "meeting/common/QnJspResponse.h"
#include "meeting/common/QnLookupTable.h"
#include "meeting/common/QnSettings.h"
#include "meeting/common/QnTextStream.h"
#include "meeting/common/tests/test_support.h"
#include "tests/support/testing_child.h"
#include "platform/files.h"
#include "platform/html_help.h"
#include "platform/sockets.h"

namespace {

// Implements Execute so that the abstract base can be created. SetRequest stores a request without
// parsing a query, which is what the socket test needs.
class TestModule : public QnPeerModule {
 public:
  char* Execute(const char* query, tagREQUEST* request) override {
    m_pRequest = request;
    ParseString(query);
    return nullptr;
  }
  void SetRequest(tagREQUEST* request) { m_pRequest = request; }
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Building a std::string from a null pointer is undefined, so this relies on both getters
// returning text for each index below the count, also for a key without a value.
Pairs QueryPairs(TestModule& module) {
  Pairs pairs;
  for (int i = 0; i < module.GetNumQueryParams(); ++i)
    pairs.emplace_back(module.GetCgiKey(i), module.GetCgiValue(i));
  return pairs;
}

// Copies the result and frees it. A null result becomes "<null>", so it stays distinct from an
// empty text. The copy ends at the first zero byte, so whatever follows a decoded zero would not
// show in a comparison.
std::string Decoded(const char* text, bool keep) {
  std::unique_ptr<char[]> out(QnPeerModule::URLDecode(text, keep));
  return out ? std::string(out.get()) : std::string("<null>");
}

using QnPeerModuleTest = MeetingTest;

TEST_F(QnPeerModuleTest, QuerySplitsIntoPairsAtTheLastEqualsSign) {
  const struct {
    const char* query;
    Pairs pairs;
  } cases[] = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&b=2&", {{"a", "1"}, {"b", "2"}, {"", ""}}},
      {"a=b=c", {{"a=b", "c"}}},
      {"flag&x=1", {{"flag", ""}, {"x", "1"}}},
      {"x=%41+b", {{"x", "%41+b"}}},
  };
  // A new module for each case keeps the pairs of one query from showing up in the next.
  for (const auto& c : cases) {
    TestModule module;
    module.ParseString(c.query);
    EXPECT_EQ(c.pairs, QueryPairs(module)) << c.query;
  }
}

TEST_F(QnPeerModuleTest, QueryLookupsAndLimits) {
  TestModule module;
  // The first two keys are equal once case is folded, and the lookup must return the first,
  // "login". Three pairs make 0 to 2 the valid indexes, so -1 and 3 below lie just outside.
  module.ParseString("operation=login&Operation=logout&x=1");
  EXPECT_STREQ("login", module.GetCgiValue("OPERATION"));
  EXPECT_EQ(nullptr, module.GetCgiValue("missing"));
  EXPECT_EQ(nullptr, module.GetCgiKey(-1));
  EXPECT_EQ(nullptr, module.GetCgiValue(3));
  // A null or empty query keeps the pairs of the last one.
  module.ParseString("");
  module.ParseString(nullptr);
  EXPECT_EQ(3, module.GetNumQueryParams());

  std::string query;
  // Builds k0 to k149. The first 100 are kept, so k99 is the last one found and k100 is dropped.
  for (int i = 0; i < 150; ++i) query += "k" + std::to_string(i) + "=" + std::to_string(i) + "&";
  module.ParseString(query.c_str());
  ASSERT_EQ(100, module.GetNumQueryParams());
  EXPECT_STREQ("k99", module.GetCgiKey(99));
  EXPECT_EQ(nullptr, module.GetCgiValue("k100"));
}

// "login=ok" at the very end is lost without a separator. With two line feeds the first closes it
// and the second closes an empty pair. Only the line feed separates, so a carriage return stays in
// the value. For a repeated key the last value wins, whereas the query lookup returns the first.
TEST_F(QnPeerModuleTest, ReplyPairsNeedAClosingSeparator) {
  const struct {
    const char* reply;
    Pairs entries;
  } cases[] = {
      {"qnstatus=200&login=ok", {{"qnstatus", "200"}}},
      {"qnstatus=200&login=ok\n\n", {{"qnstatus", "200"}, {"login", "ok"}, {"", ""}}},
      {"a=1\r\nb=2\n", {{"a", "1\r"}, {"b", "2"}}},
      {"a=1&a=2&", {{"a", "2"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    QnLookupTable table;
    QnPeerModule::ParseResponse(c.reply, &table);
    // The count must be checked as well: the loop below only looks up expected keys and would not
    // notice an extra entry.
    ASSERT_EQ(static_cast<int>(c.entries.size()), table.GetCount()) << c.reply;
    for (const auto& entry : c.entries) {
      EXPECT_GE(table.hasTag(entry.first.c_str()), 0) << c.reply << " " << entry.first;
      EXPECT_EQ(entry.second, table.GetValue(entry.first.c_str())) << c.reply;
    }
  }
}

TEST_F(QnPeerModuleTest, UrlDecodingStaysInsideTheText) {
  const struct {
    const char* text;
    bool keep;
    const char* decoded;
  } cases[] = {
      {"a%20b+c", false, "a b c"}, {"x%26y%3Dz", true, "x%26y%3Dz"}, {"x%26y", false, "x&y"},
      {"x%3dy", true, "x=y"},      {"%4g", false, "\x04"},           {"a%zzb", false, "a"},
      {"ab%", false, "ab"},        {"ab%4", false, "ab\x04"},        {"ab%2", true, "ab\x02"},
  };
  // With keepDelimiters only the upper-case "%3D" is kept; "%3d" still decodes to '='. A lone '%'
  // at the end vanishes, and "%4" at the end decodes its single digit to 4.
  for (const auto& c : cases) EXPECT_EQ(c.decoded, Decoded(c.text, c.keep)) << c.text;
  EXPECT_EQ("<null>", Decoded(nullptr, false));
}

TEST_F(QnPeerModuleTest, EscapesDecodeInPlace) {
  TestModule module;
  const struct {
    const char* text;
    const char* decoded;
  } cases[] = {{"%41%62+", "Ab "}, {"50%", "50%"}, {"5%4", "5%4"}, {"%7e", "~"}};
  for (const auto& c : cases) {
    // UnEsc writes into its argument, so each literal is copied to a writable string first. The
    // string keeps its old length after decoding: "%41%62+" stays 7 long while the text is "Ab ",
    // hence the comparison as C text. Unlike URLDecode, UnEsc leaves an incomplete escape such as
    // "5%4" as it is.
    std::string text = c.text;
    module.UnEsc(&text[0]);
    EXPECT_STREQ(c.decoded, text.c_str()) << c.text;
  }
  // The result is high * 16 + low, cut to one byte. For 0xC1 twice, each digit counts 0xC1 - 0x30
  // = 0x91; 0x910 + 0x91 = 0x9A1, which leaves 0xA1. For '4' and 0xFF it is 0x40 + 0xCF = 0x10F,
  // which leaves 0x0F.
  const struct {
    char high, low, byte;
  } escapes[] = {
      {'f', 'F', '\xff'},
      {'3', 'A', '\x3a'},
      // Bytes of 0x80 and above compare below 'A' (the compare is signed),
      // so they count as character minus '0'.
      {'\xc1', '\xc1', '\xa1'},
      {'\x80', '0', '\x00'},
      {'4', '\xff', '\x0f'},
  };
  for (const auto& e : escapes)
    EXPECT_EQ(e.byte, module.Esc2Char(e.high, e.low)) << int(e.high) << " " << int(e.low);
}

TEST_F(QnPeerModuleTest, ReplaceAndRot) {
  const struct {
    const char* text;
    const char* search;
    const char* replacement;
    const char* result;
  } cases[] = {
      {"aXbXc", "X", "--", "a--b--c"}, {"abX", "X", "Y", "abY"}, {"abc", "", "Y", "abc"},
      {"abc", "q", "Y", "abc"},        {"XX", "X", "", ""},
  };
  for (const auto& c : cases) {
    // Replace is given no output size, so this buffer must be larger than the longest result in
    // the table.
    char out[64];
    QnPeerModule::Replace(c.text, c.search, c.replacement, out);
    EXPECT_STREQ(c.result, out) << c.text << " / " << c.search;
  }
  // Letters are raised to upper case and then rotated; the comma, space and digit pass unchanged.
  // The result lives in a static buffer that the next call overwrites, so it is compared at once.
  // 300 letters are cut to 127, which leaves one of the 128 bytes for the terminator.
  EXPECT_STREQ("URYYB, JBEYQ1", QnPeerModule::RotString("Hello, World1"));
  std::string long_text(300, 'a');
  EXPECT_EQ(std::string(127, 'N'), QnPeerModule::RotString(long_text.c_str()));
}

TEST_F(QnPeerModuleTest, ResultBuffersAreCutAtTheirSize) {
  TestModule module;
  std::string message(5000, 'm');
  std::unique_ptr<char[]> page(module.GetCgiErrorReturn(message.c_str(), 500));
  EXPECT_EQ(std::string("HTTP/1.0 200 OK\nqnstatus: 500\n\n<html>mmm"),
            std::string(page.get(), 40));
  EXPECT_EQ(4095u, std::strlen(page.get()));
  page.reset(module.GetCgiErrorReturn("no", 404));
  EXPECT_STREQ("HTTP/1.0 200 OK\nqnstatus: 404\n\n<html>no</html>\n", page.get());
  // 4050 characters fit with code 500 exactly; one more is cut.
  for (size_t length : {4050u, 4051u}) {
    message.assign(length, 'm');
    page.reset(module.GetCgiErrorReturn(message.c_str(), 500));
    // The fixed text takes 37 characters before the message and 8 after it. With 4050 that makes
    // 4095, and the terminator fills the 4096 bytes. At 4051 the final line feed is cut, as substr
    // does here.
    std::string whole = "HTTP/1.0 200 OK\nqnstatus: 500\n\n<html>" + message + "</html>\n";
    EXPECT_EQ(whole.substr(0, 4095), page.get()) << length;
  }

  std::string help_file(600, 'h');
  // Drops topics shown earlier, so that the count below covers just these two calls. The first
  // address is cut to 511 characters, one less than the help text buffer.
  platform::ClearShownHelpTopics();
  QnPeerModule::LaunchHelp(help_file.c_str(), "topic.htm");
  QnPeerModule::LaunchHelp("guide.chm", "start.htm");
  std::vector<std::string> shown = platform::ShownHelpTopics();
  ASSERT_EQ(2u, shown.size());
  EXPECT_EQ(511u, shown[0].size());
  EXPECT_EQ("mk:@MSITStore:guide.chm::/start.htm", shown[1]);

  char date[QnPeerModule::kDateSize];
  QnPeerModule::FormatDate(0, date);
  EXPECT_STREQ("", date);
  std::time_t when = 1700000000;
  // The structure is copied because localtime returns shared storage that a later call may
  // overwrite. Deriving the expected text from local time keeps the test independent of the
  // machine's time zone.
  std::tm local = *std::localtime(&when);
  char expected[64];
  std::strftime(expected, sizeof expected, "%m.%d.%y", &local);
  QnPeerModule::FormatDate(when, date);
  EXPECT_STREQ(expected, date);
  std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &local);
  QnPeerModule::FormatTime(when, date);
  EXPECT_STREQ(expected, date);
}

TEST_F(QnPeerModuleTest, RedirectGoesToTheDecodedTargetOrTheDefault) {
  std::string too_long = "target=http://h/" + std::string(300, 'p');
  // 225 characters fit the 256-byte redirect exactly; 226 do not.
  std::string fits = std::string(225, 'f');
  // The header before the target takes 29 characters, and the closing '?' and the terminator take
  // one each: 256 - 31 = 225. The table below stores pointers into these strings, so they must be
  // named variables that outlive the loop.
  std::string fits_query = "target=" + fits, over_query = "target=" + std::string(226, 'o');
  const struct {
    const char* query;
    const char* fallback;
    std::string redirect;
  } cases[] = {
      {"target=http%3A%2F%2Fh%2Fa+b", "/home", "HTTP/1.0 302 Found\nLocation: http://h/a b?"},
      {"x=1", "/home", "HTTP/1.0 302 Found\nLocation: /home?"},
      {"target=", "/home", "HTTP/1.0 302 Found\nLocation: /home?"},
      {"x=1", nullptr, ""},
      {"target=%2Fa%0D%0ASet-Cookie:+x", "/home", "HTTP/1.0 302 Found\nLocation: /home?"},
      {"target=%2Fa%0ASet-Cookie:+x", nullptr, ""},
      {too_long.c_str(), "/home", ""},
      {fits_query.c_str(), nullptr, "HTTP/1.0 302 Found\nLocation: " + fits + "?"},
      {over_query.c_str(), "/home", ""},
  };
  // A missing, empty or line-breaking target falls back to the default, but one that is too long
  // gives the empty text even when a default exists. The result is an empty text, not null, when
  // there is nowhere to go.
  for (const auto& c : cases) {
    TestModule module;
    module.ParseString(c.query);
    std::unique_ptr<char[]> redirect(module.GetRedirectURL(c.fallback));
    EXPECT_EQ(c.redirect, redirect.get()) << c.query;
  }
}

TEST_F(QnPeerModuleTest, ContentVersionsListEachNameOnce) {
  TestModule module;
  module.MakeContentEntry("lib", "3");
  module.MakeContentEntry("lib2", "4");
  module.MakeContentEntry("li", "5");
  // The list holds names only, joined by commas in the order they were added; each version is
  // stored in a setting of its own, under the name.
  QnSettings* settings = QnSettings::GetInstance();
  char value[300];
  settings->GetSetting("ContentVersions", "", value, sizeof value, false);
  EXPECT_STREQ("lib,lib2", value);
  settings->GetSetting("lib", "", value, sizeof value, false);
  EXPECT_STREQ("3", value);
  settings->GetSetting("li", "", value, sizeof value, false);
  EXPECT_STREQ("5", value);

}

TEST_F(QnPeerModuleTest, ContentVersionsTakeOnlyANameThatFitsWhole) {
  WriteSettings({"LogLevel=3"});
  TestModule module;
  QnSettings* settings = QnSettings::GetInstance();
  // ",abc" adds 4 characters, which makes exactly 254; ",abcd" would make 255 and is left out
  // whole.
  const std::string list(250, 'z');
  // "," and the name must fit the list's 254 characters.
  const struct {
    const char* name;
    std::string listed;
  } cases[] = {
      {"abc", list + ",abc"},
      {"abcd", list},
  };
  for (const auto& c : cases) {
    // Resets the list for each case, because an accepted name makes it longer. The version setting
    // is expected in both cases, even when the list has no room.
    settings->WriteSetting("ContentVersions", list.c_str());
    module.MakeContentEntry(c.name, "7");
    char value[300];
    settings->GetSetting("ContentVersions", "", value, sizeof value, false);
    EXPECT_EQ(c.listed, value) << c.name;
    settings->GetSetting(c.name, "", value, sizeof value, false);
    EXPECT_STREQ("7", value) << c.name;
  }
  std::vector<std::string> log = MainLogTexts();
  const std::string full = "MakeContentEntry - no room in ContentVersions for: ";
  EXPECT_EQ(0, std::count(log.begin(), log.end(), full + "abc"));
  EXPECT_EQ(1, std::count(log.begin(), log.end(), full + "abcd"));
}

TEST_F(QnPeerModuleTest, LoggedQueriesAndRepliesShowNoSecret) {
  WriteSettings({"LogLevel=4"});
  TestModule module;
  module.ParseString("user=ann&creds=ann:s3cret&tok=T0KEN&x=1");
  module.ParseString("password=hunter2&creds=ann");
  module.ParseString("a=1&creds=nocolon&b=2");
  QnLookupTable table;
  QnPeerModule::ParseResponse("password=pw1&password2=pw2&creds=c:d&tok=tk9&qnstatus=200\n\n",
                              &table);
  std::unique_ptr<char[]> decoded(QnPeerModule::URLDecode("pa%40ssw0rd", false));
  // The value must be hidden in the log only; the table still has to deliver it to the caller.
  EXPECT_STREQ("pw1", table.GetValue("password"));

  std::string log;
  for (const std::string& line : MainLogTexts()) log += line + "\n";
  // "x=1" is no secret, but it follows the hidden values in the first query, so its absence shows
  // that logging does not resume after them. "nocolon" covers credentials without the usual
  // separator.
  for (const char* secret :
       {"s3cret", "T0KEN", "hunter2", "pw1", "pw2", "tk9", "ssw0rd", "c:d", "nocolon", "x=1"})
    EXPECT_EQ(std::string::npos, log.find(secret)) << secret << " in\n" << log;
  // These lines must be present, otherwise the checks above would also pass on an empty log.
  EXPECT_NE(std::string::npos, log.find("ParseString: user=ann&creds=")) << log;
  EXPECT_NE(std::string::npos, log.find("QnVzModule::ParseResponse: password=")) << log;
  EXPECT_NE(std::string::npos, log.find("Done ParseString")) << log;
}

TEST_F(QnPeerModuleTest, SendBufferWritesEveryByteOrReportsTheError) {
  platform::Socket ours = platform::kNoSocket, theirs = platform::kNoSocket;
  ASSERT_EQ(0, platform::CreateSocketPair(&ours, &theirs));
  tagREQUEST* request = QnNewRequest(nullptr);
  request->m_nClientSocket = ours;
  TestModule module;
  module.SetRequest(request);

  std::string bytes(100000, 'x');
  bytes[99999] = 'z';
  // The reader thread fills this string, so the test may look at it only after join.
  std::string received;
  // A socket pair holds less than this: read it while it is being sent.
  std::thread reader([&] {
    char buffer[8192];
    int error = 0;
    // The 3 extra bytes are the "abc" of the second send. A result of 0 or less also ends the
    // loop, so join returns even when sending fails.
    while (received.size() < bytes.size() + 3) {
      long n = platform::ReceiveSome(theirs, buffer, sizeof buffer, 10000, &error);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
    }
  });
  // Uses the socket of the stored request, while the next call names its socket. The different
  // last byte shows that the end of the text arrived in its place.
  EXPECT_EQ(1, module.SendBuffer(bytes.data(), static_cast<int>(bytes.size())));
  EXPECT_EQ(1, QnPeerModule::SendBuffer("abc", 3, ours));
  // With nothing to send the call succeeds even without a socket.
  EXPECT_EQ(1, QnPeerModule::SendBuffer("", 0, platform::kNoSocket));
  reader.join();
  EXPECT_EQ(bytes + "abc", received);

  // The other end must be closed before the next send, since that is what makes it fail and return
  // 0.
  platform::CloseSocket(theirs);
  EXPECT_EQ(0, module.SendBuffer("lost", 4));
  platform::CloseSocket(ours);
  QnFreeRequest(request);
}

TEST_F(QnPeerModuleTest, FileSizesAndModificationTime) {
  WriteSettings({"LogLevel=3"});
  WriteFile(Path("my file.txt"), "12345");
  TestModule module;
  // The file was written under Path but is opened by its bare name, so the working directory must
  // be the one Path leads to.
  EXPECT_EQ(5, module.QnGetFileSize("my file.txt"));
  EXPECT_EQ(0, module.QnGetFileSize("absent.txt"));
  std::FILE* file = std::fopen("my file.txt", "r");
  ASSERT_NE(nullptr, file);
  // Reads '1' to move the position off the start. Reading '2' after the size call shows that the
  // position was restored.
  std::fgetc(file);
  EXPECT_EQ(5, module.QnGetFileSize(file));
  EXPECT_EQ('2', std::fgetc(file));
  std::fclose(file);

  long size = 0;
  char modified[32] = "";
  std::time_t before = std::time(nullptr);
  EXPECT_EQ(0, module.QnGetFileModifyDateAndSize("my%20file.txt", &size, modified));
  EXPECT_EQ(5, size);
  long seconds = std::atol(modified);
  // The file was written just before the clock was read, so its time may be slightly earlier; the
  // absolute difference allows for either direction.
  EXPECT_LE(std::labs(seconds - static_cast<long>(before)), 5L) << modified;
  // The log must show the decoded path, so "%2E" appears there as a dot.
  EXPECT_EQ(ENOENT, module.QnGetFileModifyDateAndSize("gone%2Etxt", &size, modified));
  std::string log;
  for (const std::string& line : MainLogTexts()) log += line + "\n";
  EXPECT_NE(std::string::npos, log.find("file size= 5")) << log;
  EXPECT_NE(std::string::npos,
            log.find("Error getting modified date! Error is" + std::to_string(ENOENT) + "\n"))
      << log;
  EXPECT_NE(std::string::npos, log.find("Path = : gone.txt\n")) << log;

  // Only a regular file has a size here; a FIFO is not waited on.
  ASSERT_TRUE(platform::CreateDirectory(Path("folder")));
  ASSERT_EQ(0, mkfifo(Path("fifo").c_str(), 0600));
  // Opening a FIFO for reading can block until a writer comes, so the calls run in a child
  // process. The result tells which size was not 0: 1 for the folder, 2 for the FIFO, 3 for both.
  int wrong = vmk_testing::RunInChild([] {
    TestModule child;
    return (child.QnGetFileSize("folder") != 0) + 2 * (child.QnGetFileSize("fifo") != 0);
  });
  EXPECT_EQ(0, wrong);
}

TEST_F(QnPeerModuleTest, DigestComesFromTheCryptoLibrary) {
  WriteFile(Path("abc.txt"), "abc");
  TestModule module;
  // 64 hexadecimal digits and the terminator.
  char digest[65];
  EXPECT_EQ(0, module.PerformDigestOnFile(Path("abc.txt").c_str(), digest, sizeof digest));
  EXPECT_STREQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", digest);
}

TEST_F(QnPeerModuleTest, RecordsAreMadeOnceAndDetailsReportWhatIsMissing) {
  WriteSettings({"LogLevel=3"});
  TestModule module;
  QnDevice* device = module.GetDevice();
  EXPECT_EQ(device, module.GetDevice());
  EXPECT_EQ(module.GetDomain(), module.GetDomain());
  EXPECT_EQ(module.GetUser(), module.GetUser());

  // A null reply is not a missing detail, so the flag must stay clear. The checks run in this
  // order because the lookup of "z" sets it.
  EXPECT_EQ(nullptr, module.GetJspDetails(nullptr, "x"));
  EXPECT_FALSE(module.IsDetailMissing());
  QnTextStream stream;
  // The Details line carries a key/value list of its own after its first '='. Its last pair,
  // "y=2", is found although no '&' closes it.
  stream.Write("StatusCode=200\r\nA=1\r\nB=2\r\nDetails=x=1&y=2\r\n");
  QnJspResponse reply;
  ASSERT_EQ(0, reply.BuildResponse(&stream));
  EXPECT_STREQ("2", module.GetJspDetails(&reply, "y"));
  EXPECT_FALSE(module.IsDetailMissing());
  EXPECT_EQ(nullptr, module.GetJspDetails(&reply, "z"));
  EXPECT_TRUE(module.IsDetailMissing());
  // A line with a detail text carries it after ": ".
  std::unique_ptr<char[]> page(module.GetCgiErrorReturn("no", 404));
  std::vector<std::string> log = MainLogTexts();
  // Whole lines are compared, in the exact spelling the module logs, so a change to a logged text
  // has to be made here too.
  for (const char* line :
       {"GetDetails: : z", "GetJspDetails - No Details for key: : z", "RegturnCgiError: : no"})
    EXPECT_NE(log.end(), std::find(log.begin(), log.end(), line)) << line;
}

}  // namespace
