#include "meeting/common/QnLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "meeting/common/QnSettings.h"
#include "meeting/common/tests/test_support.h"
#include "tests/support/testing_child.h"
#include "platform/files.h"
#include "platform/host_info.h"

namespace {

class QnLogTest : public MeetingTest {
 protected:
  // The stamp of a line that this thread would write now.
  static std::string Stamp() {
    std::tm now = platform::LocalTimeNow();
    char text[64];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d %02d/%02d/%4d (%6d): ", now.tm_hour,
                  now.tm_min, now.tm_sec, now.tm_mon + 1, now.tm_mday, now.tm_year + 1900,
                  static_cast<int>(platform::CurrentThreadId()));
    return text;
  }
};

TEST_F(QnLogTest, NothingIsLoggedWithoutALogLevelButErrorsAre) {
  QnLog* log = QnLog::GetInstance();
  EXPECT_TRUE(log->Log("plain", 1));
  EXPECT_TRUE(log->LogError("Could not move file!", "QnDebug.log", nullptr));
  EXPECT_EQ("", ReadFile(Path("QnDebug.log")));
  EXPECT_EQ("Could not move file!(ErrCode: QnDebug.log)\r\n", ReadFile(Path("QnErrLog.log")));
}

TEST_F(QnLogTest, LineHasTheTimeStampAndThreadAndEndsInCrLf) {
  WriteSettings({"LogLevel=3"});
  QnLog* log = QnLog::GetInstance();
  std::string before = Stamp();
  ASSERT_TRUE(log->Log("hello there", 3));
  std::string after = Stamp();
  std::string text = ReadFile(Path("QnDebug.log"));
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ("\r\n", text.substr(text.size() - 2));
  std::string message;
  EXPECT_TRUE(IsStampedLine(text.substr(0, text.size() - 2), &message)) << text;
  EXPECT_EQ("hello there", message);
  // Hour, minute, second, month, day, year, then the thread in six places.
  std::string stamp = text.substr(0, before.size());
  EXPECT_TRUE(stamp == before || stamp == after) << stamp << " not " << before;
  struct stat st;
  ASSERT_EQ(0, stat(Path("QnDebug.log").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  log->LogError("e", nullptr, nullptr);
  ASSERT_EQ(0, stat(Path("QnErrLog.log").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(QnLogTest, LevelFilterOfPlainAndCompositeMessages) {
  struct Case {
    int log_level;
    bool plain1, detail1, number3, plain4;
  } cases[] = {
      {0, false, false, false, false},
      {1, true, false, false, false},
      {3, true, true, true, false},
      {4, true, true, true, true},
  };
  for (const Case& c : cases) {
    WriteSettings({"LogLevel=" + std::to_string(c.log_level)});
    std::remove(Path("QnDebug.log").c_str());
    QnLog* log = QnLog::GetInstance();
    log->Log("plain1", 1);
    log->Log("detail1", "x", 1);
    log->Log("file size= ", 1234, 3);
    log->Log("plain4", 4);
    std::vector<std::string> expected;
    if (c.plain1) expected.push_back("plain1");
    if (c.detail1) expected.push_back("detail1: x");
    if (c.number3) expected.push_back("file size= 1234");
    if (c.plain4) expected.push_back("plain4");
    EXPECT_EQ(expected, MainLogTexts()) << "LogLevel " << c.log_level;
  }
}

TEST_F(QnLogTest, ErrorLineForms) {
  QnLog* log = QnLog::GetInstance();
  log->LogError("Could not move file!", nullptr, nullptr);
  log->LogError("Bad reply", "500", "no body");
  EXPECT_EQ(
      "Could not move file!(ErrCode: Unknown)\r\nBad reply(ErrCode: 500 Details: no body)\r\n",
      ReadFile(Path("QnErrLog.log")));
}

TEST_F(QnLogTest, FifosInPlaceOfTheLogsOrTheKeyFileAreRefusedAtOnce) {
  WriteSettings({"LogLevel=3"});
  for (const char* name : {"QnDebug.log", "QnErrLog.log", "qln.key"})
    ASSERT_EQ(0, mkfifo(Path(name).c_str(), 0600)) << name;
  int wrong = vmk_testing::RunInChild([] {
    int n = 0;
    QnLog* log = QnLog::GetInstance();
    if (!log->Log("a line", 3)) ++n;  // had the mutex, wrote nothing
    if (log->LogError("an error", nullptr, nullptr)) ++n;
    if (log->GetFileSize("QnDebug.log") != 0) ++n;
    std::string phrase, problem;
    if (QnSettings::GetInstance()->GetPassPhrase(&phrase, &problem)) ++n;
    return n;
  });
  EXPECT_EQ(0, wrong);
}

TEST_F(QnLogTest, AnExistingLogKeepsNoLooserModeThan0600) {
  WriteSettings({"LogLevel=3"});
  for (const char* name : {"QnDebug.log", "QnErrLog.log"}) {
    WriteFile(Path(name), "old\r\n");
    ASSERT_EQ(0, chmod(Path(name).c_str(), 0644));
  }
  QnLog* log = QnLog::GetInstance();
  ASSERT_TRUE(log->Log("a line", 3));
  ASSERT_TRUE(log->LogError("an error", nullptr, nullptr));
  for (const char* name : {"QnDebug.log", "QnErrLog.log"}) {
    struct stat st;
    ASSERT_EQ(0, stat(Path(name).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777) << name;
  }
}

TEST_F(QnLogTest, SecretsNeverReachTheLogs) {
  WriteSettings({"LogLevel=4", "password=hunter22"});
  QnLog* log = QnLog::GetInstance();
  log->Log("query operation=login&password=hunter22&tok=T0KEN", 3);
  log->Log("Proxy-Authorization: Basic dXNlcjpodW50ZXIyMg==", 3);
  log->LogError("login failed creds=bob:hunter22", nullptr, "password=hunter22");
  char* value = QnSettings::GetInstance()->GetSetting("password");
  delete[] value;
  std::string all = ReadFile(Path("QnDebug.log")) + ReadFile(Path("QnErrLog.log"));
  EXPECT_EQ(std::string::npos, all.find("hunter22")) << all;
  EXPECT_EQ(std::string::npos, all.find("T0KEN")) << all;
  EXPECT_EQ(std::string::npos, all.find("dXNlcjpodW50ZXIyMg")) << all;
  EXPECT_NE(std::string::npos, all.find("GetSetting, Value = ")) << all;
}

TEST_F(QnLogTest, RotatesPastTheLimitReplacingTheBackup) {
  WriteSettings({"LogLevel=3", "LogLimit=1"});
  EXPECT_EQ(1048576u, QnLog::GetInstance()->GetLogLimit());
  WriteFile(Path("QnDebuglog.bak"), "old backup");
  WriteFile(Path("QnDebug.log"), std::string(1048576, 'a'));
  QnLog* log = QnLog::GetInstance();
  log->Log("at the limit", 3);
  EXPECT_EQ("old backup", ReadFile(Path("QnDebuglog.bak"))) << "not larger than the limit yet";
  log->Log("past the limit", 3);
  std::string backup = ReadFile(Path("QnDebuglog.bak"));
  EXPECT_EQ(std::string(1048576, 'a'), backup.substr(0, 1048576)) << "the old main log";
  EXPECT_NE(std::string::npos, backup.find("at the limit"));
  EXPECT_EQ(std::string::npos, backup.find("old backup"));
  EXPECT_EQ(std::vector<std::string>{"past the limit"}, MainLogTexts());
}

TEST_F(QnLogTest, LogLimitIsClampedToASaneRangeOfMegabytes) {
  struct Case {
    const char* setting;
    unsigned limit;
  } cases[] = {
      {"LogLimit=2", 2u * 1048576u},      {"LogLimit=1024", 1024u * 1048576u},
      {"LogLimit=4096", 1024u * 1048576u}, {"LogLimit=99999", 1024u * 1048576u},
      {"LogLimit=-3", 1048576u},          {"LogLimit=0", 5242880u},
  };
  for (const Case& c : cases) {
    WriteSettings({"LogLevel=3", c.setting});
    EXPECT_EQ(c.limit, QnLog::GetInstance()->GetLogLimit()) << c.setting;
  }
  // 4096 megabytes no longer make a limit of 0 that rotates at every line.
  WriteSettings({"LogLevel=3", "LogLimit=4096"});
  QnLog::GetInstance()->Log("one", 3);
  QnLog::GetInstance()->Log("two", 3);
  EXPECT_FALSE(platform::PathExists(Path("QnDebuglog.bak")));
  std::vector<std::string> texts = MainLogTexts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ("one", texts[texts.size() - 2]);
  EXPECT_EQ("two", texts.back());
}

TEST_F(QnLogTest, DefaultLimitIsFiveMegabytes) {
  EXPECT_EQ(5242880u, QnLog::GetInstance()->GetLogLimit());
}

TEST_F(QnLogTest, FailedRotationIsReportedOnceAndTheLineStillWritten) {
  WriteSettings({"LogLevel=3", "LogLimit=1"});
  WriteFile(Path("QnDebug.log"), std::string(1048577, 'a'));
  // A folder in the backup's place cannot be removed nor replaced by a file.
  ASSERT_EQ(0, mkdir(Path("QnDebuglog.bak").c_str(), 0700));
  WriteFile(Path("QnDebuglog.bak/keep"), "x");
  EXPECT_TRUE(QnLog::GetInstance()->Log("still written", 3));
  std::vector<std::string> errors = Lines(Path("QnErrLog.log"));
  ASSERT_EQ(3u, errors.size());
  EXPECT_EQ("Could not move file!(ErrCode: QnDebug.log)", errors[0]);
  EXPECT_EQ(0u, errors[1].find("Error code = "));
  EXPECT_EQ(0u, errors[2].find("Error string = "));
  std::string main_log = ReadFile(Path("QnDebug.log"));
  EXPECT_NE(std::string::npos, main_log.find("still written"));
  EXPECT_EQ(std::string::npos, main_log.find("Could not move file!"))
      << "the writer does not echo its own failure into itself";
}

TEST_F(QnLogTest, LogResetEmptiesBothLogsWhenTheLoggerIsMade) {
  WriteFile(Path("QnDebug.log"), "old main\r\n");
  WriteFile(Path("QnErrLog.log"), "old errors\r\n");
  WriteSettings({"LogReset=0"});
  QnLog::GetInstance();
  EXPECT_EQ("old main\r\n", ReadFile(Path("QnDebug.log")));
  WriteSettings({"LogReset=1"});
  QnLog::GetInstance();
  EXPECT_EQ("", ReadFile(Path("QnDebug.log")));
  EXPECT_EQ("", ReadFile(Path("QnErrLog.log")));
}

TEST_F(QnLogTest, ReleaseInstanceLogsAndLevelIsReadOnce) {
  WriteSettings({"LogLevel=3"});
  QnLog* log = QnLog::GetInstance();
  WriteFile(Path("qln.ini"), "[Quillon]\r\nLogLevel=0\r\n");
  log->Log("still at level 3", 3);
  QnLog::ReleaseInstance();
  EXPECT_EQ((std::vector<std::string>{"still at level 3", "QnLog::ReleaseInstance"}),
            MainLogTexts());
}

}  // namespace
