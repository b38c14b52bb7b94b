// The module's fixed tables and its small text helpers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "meeting/common/tests/test_support.h"
#include "meeting/netprobe/Netprobe.h"
#include "meeting/netprobe/NetprobeTables.h"
#include "meeting/netprobe/QnHtml.h"

// The match is case-sensitive and covers the whole name, so "HTTP" and "http " with its trailing
// blank are not found. "conntest" and "displayhelp" give -1 because they stand beside the table,
// not in it.
TEST(NetprobeTables, OperationsAreFoundByTheirExactNames) {
  const struct {
    const char* name;
    int index;
  } cases[] = {{"http", 0},       {"brkhttp", 1},  {"https", 2},    {"brkhttps", 3},
               {"proxyinfo", 4},  {"vzproxy", 5},  {"sendlogs", 6}, {"postfile", 7},
               {"HTTP", -1},      {"conntest", -1}, {"displayhelp", -1}, {"", -1},
               {"http ", -1},     {nullptr, -1}};
  for (const auto& c : cases)
    EXPECT_EQ(Netprobe::GetOp(c.name), c.index) << (c.name ? c.name : "(null)");
  EXPECT_EQ(MAX_OPS, 12);
  EXPECT_STREQ(kNetprobeOps[kOpBrokerHttps].log_tag, "DIAG_HTTPS");
  EXPECT_STREQ(kNetprobeOps[kOpVzProxy].log_tag, "DIAG_VZPROXY_CONNECT_FAIL");
}

// A query names a template by a bare file name in the template folder.
TEST(NetprobeTables, TheTemplateAQueryNames) {
  // The folder prefix takes 8 of the 127 characters, so 119 of these 200 remain in the expected
  // path.
  const std::string long_name(200, 'n');
  const struct {
    const char* value;
    std::string path;
  } cases[] = {{"tags.htx", "vclient/tags.htx"},
               {"a-b_c.1", "vclient/a-b_c.1"},
               {".hidden", "vclient/.hidden"},
               {long_name.c_str(), "vclient/" + long_name.substr(0, 127 - 8)},
               {"", ""},
               {".", ""},
               {"..", ""},
               {"../qln.ini", ""},
               {"sub/x.htx", ""},
               {"x\\y.htx", ""},
               {"<b>.htx", ""},
               {"a b", ""},
               {nullptr, ""}};
  for (const auto& c : cases)
    EXPECT_EQ(NetprobeNamedTemplate(c.value), c.path) << (c.value ? c.value : "(null)");
}

// Texts 4 and 5 differ only in whether the server passed, which does not change the advice when
// the plain broker test failed and the secure one passed.
TEST(NetprobeTables, RowsFourAndFiveShareTheirDiagnosisAndOnlyServerRowsNameIt) {
  EXPECT_STREQ(NetprobeDiagnosisText(4), NetprobeDiagnosisText(5));
  for (int i = 0; i < 8; ++i) {
    bool names_server = std::string(NetprobeDiagnosisText(i)).find("%s") != std::string::npos;
    // Adding "%s" to another row, or dropping it from row 1 or 2, fails here with the row's index
    // printed.
    EXPECT_EQ(names_server, i == 1 || i == 2) << i;
  }
  EXPECT_STREQ(NetprobeDiagnosisText(7),
               "Connectivity looks ok.   If you are still having trouble connecting restart the "
               "application.");
  EXPECT_STREQ(NetprobeDiagnosisText(8), "");
}

// The status line may follow other text, and several blanks may precede the code. An "HTTP/2"
// line, an empty text and null yield no code.
TEST(NetprobeText, StatusCodeOfAStatusLine) {
  const struct {
    const char* line;
    const char* code;  // null: none
  } cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required", "407"},
      {"HTTP/1.0 403 Forbidden", "403"},
      {"HTTP/1.0    502   Bad Gateway", "502"},
      {"HTTP/1.1 200", "200"},
      {"junk HTTP/1.1 404 Not Found", "404"},
      {"HTTP/2 200 OK", nullptr},
      {"", nullptr},
      {nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // The array form of unique_ptr releases the returned text with delete[], as its contract asks.
    std::unique_ptr<char[]> code(Netprobe::GetRetFromHdr(c.line));
    if (c.code == nullptr) {
      EXPECT_EQ(code, nullptr) << (c.line ? c.line : "(null)");
    } else {
      ASSERT_NE(code, nullptr) << c.line;
      EXPECT_STREQ(code.get(), c.code);
    }
  }
  // Only the first 127 characters are searched.
  std::string late = std::string(120, 'x') + "HTTP/1.1 407 x";
  // After 120 filler characters only "HTTP/1." fits within the 127, so the code lies beyond the
  // searched part.
  EXPECT_EQ(std::unique_ptr<char[]>(Netprobe::GetRetFromHdr(late.c_str())), nullptr);
}

// Quotes of both kinds are escaped as well as the angle brackets and the ampersand, while the
// separators '|', '~' and '^' stay as they are. Null gives an empty text.
TEST(NetprobeText, MarkupInOutsideValuesIsShownAsText) {
  EXPECT_EQ(QnHtmlEscape("<script>alert('x')</script> & \"q\""),
            "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot;");
  EXPECT_EQ(QnHtmlEscape("10.0.0.1:8080|~true|^"), "10.0.0.1:8080|~true|^");
  EXPECT_EQ(QnHtmlEscape(nullptr), "");
}

class NetprobeObject : public MeetingTest {};

TEST_F(NetprobeObject, WithoutARequestRecordItAnswersNothing) {
  WriteSettings({"LogLevel=3"});
  {
    // The inner scope destroys the module before the log is read, so the destructor's line is
    // among those checked.
    Netprobe module;
    EXPECT_EQ(module.Execute("operation=http", nullptr), nullptr);
  }
  std::vector<std::string> lines = MainLogTexts();
  // An ASSERT, since the lines below index the vector and must not run when it is shorter.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Netprobe::Netprobe");
  EXPECT_EQ(lines[1], "Netprobe: no pExtra, returning.");
  EXPECT_EQ(lines[2], "Netprobe::~Netprobe");
}
