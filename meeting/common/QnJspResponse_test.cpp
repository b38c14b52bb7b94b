/*
 * Feeds literal reply texts through a QnTextStream into the parser and checks the status and the
 * detail lookups. The cases cover well-formed and shortened replies, texts that must be refused,
 * reuse of one object and the size limit. Where a reply must parse, BuildResponse is asserted
 * first, since the lookups mean nothing without it.
 */
#include "meeting/common/QnJspResponse.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "meeting/common/QnNetUtil.h"
#include "meeting/common/QnTextStream.h"
#include "meeting/common/tests/test_support.h"

namespace {

using QnJspResponseTest = MeetingTest;

// Turns a null result into a printable marker, because a std::string must not be built from a null
// pointer.
std::string Text(const char* text) { return text != nullptr ? text : "<null>"; }

TEST_F(QnJspResponseTest, RepliesGiveTheirStatusAndDetails) {
  // In "a=1&b=x=y&c=3" the second '=' of "b" moves its value pointer on, so the lookup gives "y"
  // and not "x=y". The status "2002" shows that the whole text is compared with "200", not just
  // its start.
  const struct {
    const char* body;
    const char* status;
    bool ok;
    std::vector<std::pair<const char*, const char*>> details;  // key, value or "<null>"
  } cases[] = {
      {"StatusCode=200\r\nVersion=1\r\nServer=b\r\nDetails=shareddesktopsid=7&firewall=n\r\n",
       "200",
       true,
       {{"shareddesktopsid", "7"}, {"firewall", "n"}, {"Firewall", "<null>"}, {"x", "<null>"}}},
      {"StatusCode=404\r\nV=1\r\nS=b\r\nDetails=reason=gone\r\n",
       "404",
       false,
       {{"reason", "gone"}}},
      {"StatusCode=200\r\nV=1\r\nS=b\r\nDetails=a=1&b=x=y&c=3\r\n",
       "200",
       true,
       {{"a", "1"}, {"b", "y"}, {"c", "3"}}},
      {"StatusCode=200\r\n", "200", true, {{"a", "<null>"}, {"", "<null>"}}},
      {"StatusCode=200", "200", true, {{"StatusCode", "<null>"}}},
      // The details end at their line; a pair without a value has none.
      {"StatusCode=200\r\nV=1\r\nS=b\r\nD=a=1&flag&b=2\r\nc=3\r\n",
       "200",
       true,
       {{"a", "1"}, {"flag", "<null>"}, {"b", "<null>"}, {"c", "<null>"}}},
      {"StatusCode=2002\r\nV=1\r\nS=b\r\nD=k=v\r\n", "2002", false, {{"k", "v"}}},
  };
  for (const auto& c : cases) {
    QnTextStream stream;
    stream.Write(c.body);
    QnJspResponse reply;
    ASSERT_EQ(0, reply.BuildResponse(&stream)) << c.body;
    EXPECT_EQ(Text(c.status), Text(reply.GetStatusCode())) << c.body;
    EXPECT_EQ(c.ok, reply.IsStatusOk()) << c.body;
    for (const auto& detail : c.details)
      EXPECT_EQ(detail.second, Text(reply.GetDetails(detail.first))) << c.body << detail.first;
  }
}

TEST_F(QnJspResponseTest, OtherBodiesAreNoBrokerReply) {
  // The prefix is case-sensitive and must stand at the very start: the second body contains it,
  // but only after other text.
  for (const char* body : {"statuscode=200\r\n", "HTTP/1.0 200 OK\r\n\r\nStatusCode=200\r\n", ""}) {
    QnTextStream stream;
    stream.Write(body);
    QnJspResponse reply;
    EXPECT_EQ(-1, reply.BuildResponse(&stream)) << body;
    EXPECT_FALSE(reply.IsStatusOk());
    EXPECT_EQ(nullptr, reply.GetStatusCode());
    EXPECT_EQ(nullptr, reply.GetDetails("a"));
  }
  QnTextStream never_written;
  QnJspResponse reply;
  EXPECT_EQ(-1, reply.BuildResponse(&never_written));
  EXPECT_EQ(-1, reply.BuildResponse(nullptr));
}

TEST_F(QnJspResponseTest, ASecondReplyReplacesTheFirst) {
  QnJspResponse reply;
  QnTextStream first, second;
  first.Write("StatusCode=200\r\nV=1\r\nS=b\r\nD=a=1\r\n");
  second.Write("StatusCode=500\r\nV=1\r\nS=b\r\nD=b=2\r\n");
  ASSERT_EQ(0, reply.BuildResponse(&first));
  ASSERT_EQ(0, reply.BuildResponse(&second));
  EXPECT_STREQ("500", reply.GetStatusCode());
  // ParseDetails does nothing while key arrays exist, so this lookup fails only if the second
  // BuildResponse has discarded the first reply's arrays.
  EXPECT_EQ(nullptr, reply.GetDetails("a"));
  EXPECT_STREQ("2", reply.GetDetails("b"));
}

// The parser copies the reply: a text beyond the bound of a reply is not
// copied and is no broker reply.
TEST_F(QnJspResponseTest, ATextBeyondTheReplyBoundIsNoBrokerReply) {
  const std::string reply = "StatusCode=200\r\nV=1\r\nS=b\r\nD=a=1\r\n";
  for (size_t extra : {size_t(0), size_t(1)}) {
    SCOPED_TRACE(extra);
    QnTextStream stream;
    stream.Write(reply.c_str());
    // The filler brings the text to exactly the limit, then to one character more. The parser
    // refuses only what is greater than the limit, so the first length passes and the second
    // fails. The filler holds no '=' and follows the details line, so it leaves the status alone.
    stream.Write(std::string(QnNetUtil::kReplySizeLimit - reply.size() + extra, 'x').c_str());
    QnJspResponse parsed;
    EXPECT_EQ(extra == 0 ? 0 : -1, parsed.BuildResponse(&stream));
    EXPECT_EQ(extra == 0, parsed.IsStatusOk());
  }
}

}  // namespace
