/*
 * Runs a module host against libraries it really loads, and compares what the host reports with
 * what the modules did. The fixture supplies a device whose table counts uses, and a trace file
 * that gets the load, query and unload lines. A test scripts a module's reply either inside the
 * query, percent-encoded, or in a file named after the module. The trace is compared once the
 * library is out again, since the unload line comes last. The version helpers are tested apart,
 * without a library.
 */
#include "meeting/common/QnModuleHost.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "meeting/common/QnDevice.h"
#include "meeting/common/QnModule.h"
#include "meeting/common/tests/test_support.h"

namespace {

// Whatever is not a letter or digit becomes a percent sign and two hex digits, so '&' turns into
// "%26" and a line feed into "%0A". A reply can then travel as one query value without its own '&'
// and '=' splitting the query. The unsigned char keeps bytes above 127 from giving isalnum a
// negative argument or indexing hex below zero.
std::string UrlEncoded(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

class QnModuleHostTest : public MeetingTest {
 protected:
  void SetUp() override {
    MeetingTest::SetUp();
    // Set after the base SetUp, as in the first statement's order, and before a test loads a
    // library, so that the load line is traced too.
    trace_.reset(new vmk_testing::ScopedEnv("QN_MODULE_TRACE", Path("modules.trace")));
    device_.m_nModules = 2;
    device_.m_ppModules = new QnModuleEntry* [2] {
      new QnModuleEntry("QnLoginModule.dll", "login"), new QnModuleEntry("QnBrokenModule.dll", "x")
    };
  }
  void TearDown() override {
    // The variable is restored before the base fixture is torn down.
    trace_.reset();
    MeetingTest::TearDown();
  }
  std::vector<std::string> Trace() const { return Lines(Path("modules.trace")); }
  // Only for names in the device's table: the entry found is used without a null check.
  int UseCount(const char* name) { return device_.FindModule(name)->GetUseCount(); }

  QnDevice device_;
  std::unique_ptr<vmk_testing::ScopedEnv> trace_;
};

TEST_F(QnModuleHostTest, LoginModuleIsLoadedExecutedAndUnloaded) {
  {
    QnModuleHost host(&device_);
    ASSERT_EQ(QnModuleHost::kOk, host.Load("QnLoginModule.dll")) << host.GetError();
    EXPECT_EQ(1, UseCount("QnLoginModule.dll"));
    ASSERT_NE(nullptr, host.GetRequest());
    EXPECT_EQ(&device_, host.GetRequest()->m_pDevice);
    EXPECT_EQ("1.4", host.GetModuleVersion());

    std::string reply =
        "brokerstatus=200&qnstatus=200&username=ann&fullname=Ann Lee&useruid=u-17&usersid=42\n\n";
    // The parameter after the encoded reply shows that the reply's own separators do not run into
    // the rest of the query.
    std::string query =
        "operation=login&username=ann&password=hunter2&standinreply=" + UrlEncoded(reply) +
        "&appSID=7";
    ASSERT_EQ(QnModuleHost::kOk, host.Execute(query.c_str()));
    EXPECT_EQ(reply, host.GetReplyText());
    EXPECT_STREQ("200", host.GetReply().GetValue("brokerstatus"));
    EXPECT_STREQ("Ann Lee", host.GetReply().GetValue("fullname"));

    QnUser* user = host.GetUserObject();
    ASSERT_NE(nullptr, user);
    EXPECT_STREQ("u-17", user->m_pUserUID);
    EXPECT_STREQ("42", user->m_pUserSID);
    ASSERT_EQ(1, user->m_nEntries);
    EXPECT_STREQ("ann", user->m_ppEntries[0]->GetText1());
    EXPECT_STREQ("Ann Lee", user->m_ppEntries[0]->GetText2());
    // The host keeps its own copy, as a login does.
    QnUser kept;
    // The copy has to come before Release, which destroys the module object that the user object
    // lives with; afterwards `user` must not be touched.
    kept.CopyFrom(user);
    host.Release();
    EXPECT_STREQ("u-17", kept.m_pUserUID);
    EXPECT_EQ(nullptr, host.GetUserObject());
    EXPECT_EQ(0, UseCount("QnLoginModule.dll"));
  }
  std::vector<std::string> trace = Trace();
  ASSERT_EQ(3u, trace.size());
  EXPECT_EQ("load QnLoginModule", trace[0]);
  // Position 0 makes this a prefix check; the password's value is left out here because the trace
  // must not hold it, as the search for it below confirms.
  EXPECT_EQ(0u, trace[1].find("query QnLoginModule operation=login&username=ann&password="))
      << trace[1];
  EXPECT_EQ(std::string::npos, trace[1].find("hunter2"));
  EXPECT_EQ("unload QnLoginModule", trace[2]);
}

// The counts follow from each '&' or line feed closing one pair, even an empty one. The first
// reply closes three pairs and its second line feed an empty fourth, giving 4;
// "brokerstatus=200&username=bo" closes only the first, giving 1. A missing brokerstatus reads as
// "". QnVzModule is not in the device's table, yet it loads.
TEST_F(QnModuleHostTest, ScriptedRepliesOfBothModules) {
  const struct {
    const char* module;
    bool from_file;  // else from the query
    std::string reply;
    const char* brokerstatus;
    int entries;
  } cases[] = {
      {"QnLoginModule", true, "brokerstatus=200&username=bo&login=bo\n\n", "200", 4},
      {"QnVzModule", false, "brokerstatus=401&qnstatus=401&loginstatus=bad\n\n", "401", 4},
      {"QnVzModule", true, "", "", 0},
      {"QnLoginModule", false, "brokerstatus=200&username=bo", "200", 1},
      {"QnLoginModule", true, "qnstatus=500\n\n", "", 2},
  };
  for (const auto& c : cases) {
    std::string file = Path(std::string(c.module) + ".reply");
    std::string query = "operation=register";
    if (c.from_file) {
      WriteFile(file, c.reply);
    } else {
      // No reply file may be present when the reply is to come from the query.
      std::remove(file.c_str());
      query += "&standinreply=" + UrlEncoded(c.reply);
    }
    QnModuleHost host(&device_);
    ASSERT_EQ(QnModuleHost::kOk, host.Load((std::string(c.module) + ".dll").c_str()))
        << host.GetError();
    ASSERT_EQ(QnModuleHost::kOk, host.Execute(query.c_str()));
    EXPECT_EQ(c.reply, host.GetReplyText()) << c.reply;
    EXPECT_STREQ(c.brokerstatus, host.GetReply().GetValue("brokerstatus")) << c.reply;
    EXPECT_EQ(c.entries, host.GetReply().GetCount()) << c.reply;
    // Removed so that the load after the loop, which uses QnVzModule again, finds no script.
    std::remove(file.c_str());
  }
  // Without a script the stand-in logs the user "guest" in.
  QnModuleHost host(nullptr);
  ASSERT_EQ(QnModuleHost::kOk, host.Load("QnVzModule.dll"));
  ASSERT_EQ(QnModuleHost::kOk, host.Execute("action=O&appSID=7"));
  EXPECT_STREQ("guest", host.GetReply().GetValue("username"));
  EXPECT_STREQ("200", host.GetReply().GetValue("brokerstatus"));
}

TEST_F(QnModuleHostTest, LibrariesThatCannotServeAreRefusedAndUnloaded) {
  QnModuleHost host(&device_);
  EXPECT_EQ(QnModuleHost::kNotLoaded, host.Execute("a=1"));
  EXPECT_EQ(QnModuleHost::kLoadFailed, host.Load("QnBrokenModule.dll"));
  // The error names the missing entry, so a library that loads but lacks part of the contract can
  // be told from one that is absent.
  EXPECT_NE(std::string::npos, host.GetError().find("DeallocMem")) << host.GetError();
  EXPECT_FALSE(host.IsLoaded());
  EXPECT_EQ(nullptr, host.GetRequest());
  EXPECT_EQ(0, UseCount("QnBrokenModule.dll"));
  // Both lines are needed: the library was really opened before it was refused, and it did not
  // stay loaded.
  EXPECT_EQ((std::vector<std::string>{"load QnBrokenModule", "unload QnBrokenModule"}), Trace());

  EXPECT_EQ(QnModuleHost::kLoadFailed, host.Load("QnLoginModuleAbsent.dll"));
  EXPECT_EQ(QnModuleHost::kNotLoaded, host.Execute("a=1"));

  // Loading again releases what was loaded before.
  ASSERT_EQ(QnModuleHost::kOk, host.Load("QnLoginModule.dll"));
  EXPECT_EQ(1, UseCount("QnLoginModule.dll"));
  ASSERT_EQ(QnModuleHost::kOk, host.Load("QnLoginModule.dll"));
  // Still 1, not 2, because the first use was given back before the second was counted.
  EXPECT_EQ(1, UseCount("QnLoginModule.dll"));
  host.Release();
  // A second Release must change nothing; lowering the count again would take it below 0.
  host.Release();
  EXPECT_EQ(0, UseCount("QnLoginModule.dll"));
}

TEST_F(QnModuleHostTest, ModuleFileNamesMatchWithoutRegardToCase) {
  // The table has "QnLoginModule.dll"; the file is libQnLoginModule.so.
  for (const char* name : {"QNLOGINMODULE.DLL", "qnloginmodule.dll"}) {
    SCOPED_TRACE(name);
    QnModuleHost host(&device_);
    ASSERT_EQ(QnModuleHost::kOk, host.Load(name)) << host.GetError();
    EXPECT_EQ(1, UseCount(name));
    ASSERT_EQ(QnModuleHost::kOk, host.Execute("operation=login"));
    EXPECT_STREQ("guest", host.GetReply().GetValue("username"));
    host.Release();
    EXPECT_EQ(0, UseCount(name));
  }
  QnModuleHost host(&device_);
  // One letter short: ignoring case must not loosen the match to a prefix.
  EXPECT_EQ(QnModuleHost::kLoadFailed, host.Load("QnLoginModul.dll"));
}

// Stripping drops the dollar signs and blanks, and the version is what follows the colon:
// "$Revision: 1.22 $" becomes "Revision:1.22" and then "1.22". Text without a colon, such as
// "1.5", is the version as it stands.
TEST(QnModuleContract, VersionIsTheRevisionKeywordStripped) {
  const struct {
    const char* source;
    const char* stripped;
    const char* version;
  } cases[] = {
      {"$Revision: 1.22 $", "Revision:1.22", "1.22"},
      {"", "", ""},
      {"$ $", "", ""},
      {"1.5", "1.5", "1.5"},
  };
  for (const auto& c : cases) {
    char out[32];
    StripRevisionKeyword(c.source, out);
    EXPECT_STREQ(c.stripped, out) << c.source;
    // The version and its terminator, not a byte more.
    std::memset(out, '#', sizeof out);
    QnWriteModuleVersion(c.source, out);
    EXPECT_STREQ(c.version, out) << c.source;
    // For "1.22" the terminator is at index 4, so index 5 must still hold the filler.
    EXPECT_EQ('#', out[std::strlen(c.version) + 1]) << c.source;
  }
}

}  // namespace
