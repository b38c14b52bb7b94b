/*
 * Drives the registry functions through the text file that stands behind them. Most tests point
 * REGISTRY_FILE at a file in a scratch folder, then either write the export by hand and read it
 * through the API, or write through the API and examine the bytes. Between them they fix the
 * format in both directions, what happens to a missing or foreign file, and that writers in two
 * processes lose nothing. The last tests need no file: they check how the path is chosen and how
 * root names are parsed.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "tests/support/testing_scratch.h"

using namespace platform;
using vmk_testing::ReadFileBytes;
using vmk_testing::WriteFileBytes;

namespace {

// The order of the members matters: the file's path is made from the scratch folder, and the
// environment variable is set from that path. Tests that set REGISTRY_FILE again do so on top of
// this one.
class RegistryTest : public ::testing::Test {
 protected:
  vmk_testing::ScratchFolder scratch_;
  std::string file_ = scratch_.file("registry.reg");
  vmk_testing::ScopedEnv env_{"REGISTRY_FILE", file_};
};

// A regedit export as found on a Windows machine: CR LF, mixed case, escapes,
// a wrapped hex(2) value, the default value and a comment.
const char kExport[] =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; exported\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vellmark\\VMK Ray Trace]\r\n"
    "\"Location\"=\"C:\\\\Program Files\\\\Vellmark\\\\\"\r\n"
    "\"Quoted \\\"name\\\"\"=\"say \\\"hi\\\"\"\r\n"
    "\"Count\"=dword:0000000a\r\n"
    "\"Path\"=hex(2):25,00,48,00,4f,00,4d,00,\\\r\n"
    "  45,00,25,00,00,00\r\n"
    "@=\"default text\"\r\n"
    "\"Blob\"=hex:01,02,ff\r\n"
    "\r\n"
    "[hkey_current_user\\Software\\Vellmark]\r\n"
    "\"User\"=\"u\"\r\n";

TEST_F(RegistryTest, ReadsRegeditExportWithoutRegardToCase) {
  WriteFileBytes(file_, kExport);
  RegValue v;
  ASSERT_TRUE(RegReadValue(RegRoot::LocalMachine, "software\\VELLMARK\\vmk ray trace", "LOCATION", &v));
  EXPECT_EQ(v.type, RegType::String);
  // The file holds every backslash doubled, and the last pair stands right before the closing
  // quote. It must be read as one backslash and not as an escaped quote.
  EXPECT_EQ(v.text, "C:\\Program Files\\Vellmark\\");

  ASSERT_TRUE(RegReadValue(RegRoot::LocalMachine, "SOFTWARE\\Vellmark\\VMK Ray Trace", "Quoted \"name\"", &v));
  EXPECT_EQ(v.text, "say \"hi\"");

  ASSERT_TRUE(RegReadValue(RegRoot::LocalMachine, "SOFTWARE\\Vellmark\\VMK Ray Trace", "count", &v));
  EXPECT_EQ(v.type, RegType::Dword);
  // The digits after dword: are hexadecimal, so 0000000a is 10.
  EXPECT_EQ(v.dword, 10u);

  ASSERT_TRUE(RegReadValue(RegRoot::LocalMachine, "SOFTWARE\\Vellmark\\VMK Ray Trace", "Path", &v));
  EXPECT_EQ(v.type, RegType::ExpandString);
  // The bytes are UTF-16LE: 25,00 is '%', 48,00 is 'H', and so on over the wrapped line. The
  // closing 00,00 is the terminator and not part of the text. The variable comes back by name, not
  // expanded.
  EXPECT_EQ(v.text, "%HOME%");

  // An empty name asks for the key's default value, written as @ in the file.
  ASSERT_TRUE(RegReadValue(RegRoot::LocalMachine, "SOFTWARE\\Vellmark\\VMK Ray Trace", "", &v));
  EXPECT_EQ(v.text, "default text");

  ASSERT_TRUE(RegReadValue(RegRoot::LocalMachine, "SOFTWARE\\Vellmark\\VMK Ray Trace", "Blob", &v));
  EXPECT_EQ(v.type, RegType::Binary);
  // Binary values come back as raw bytes in the text field, too.
  EXPECT_EQ(v.text, std::string("\x01\x02\xff", 3));

  ASSERT_TRUE(RegReadValue(RegRoot::CurrentUser, "Software\\Vellmark", "user", &v));
  EXPECT_EQ(v.text, "u");

  // The key exists under the other root only, so the roots must not be mixed up.
  EXPECT_FALSE(RegReadValue(RegRoot::CurrentUser, "SOFTWARE\\Vellmark\\VMK Ray Trace", "Location", &v));
  EXPECT_FALSE(RegReadValue(RegRoot::LocalMachine, "SOFTWARE\\Vellmark\\VMK Ray Trace", "Missing", &v));
  EXPECT_TRUE(RegKeyExists(RegRoot::LocalMachine, "SOFTWARE\\VELLMARK"));  // a parent of a named key
  // Keys match by whole path parts: "Vell" is only the start of a name, and so no parent of
  // anything.
  EXPECT_FALSE(RegKeyExists(RegRoot::LocalMachine, "SOFTWARE\\Vell"));
}

TEST_F(RegistryTest, AcceptsLineFeedsAndUtf16Files) {
  std::string text = kExport;
  std::string lf;
  // Without the carriage returns, the backslash that continues the "Path" value stands directly
  // before the line feed, and the two lines must still be joined.
  for (char c : text)
    if (c != '\r') lf += c;
  WriteFileBytes(file_, lf);
  RegValue v;
  ASSERT_TRUE(RegReadValue(RegRoot::LocalMachine, "SOFTWARE\\Vellmark\\VMK Ray Trace", "Path", &v));
  EXPECT_EQ(v.text, "%HOME%");

  // regedit itself saves UTF-16LE with a byte-order mark.
  std::string wide = "\xff\xfe";
  // Every character of the export is ASCII, so a zero byte after each makes it UTF-16LE. Going
  // through std::string leaves out the array's own terminator.
  for (char c : std::string(kExport)) {
    wide += c;
    wide += '\0';
  }
  WriteFileBytes(file_, wide);
  ASSERT_TRUE(RegReadValue(RegRoot::CurrentUser, "Software\\Vellmark", "User", &v));
  EXPECT_EQ(v.text, "u");
}

TEST_F(RegistryTest, MissingFileIsAnEmptyRegistryWithTheStandardKeys) {
  RegValue v;
  EXPECT_FALSE(RegReadValue(RegRoot::LocalMachine, "SOFTWARE\\Vellmark", "x", &v));
  EXPECT_TRUE(RegKeyExists(RegRoot::LocalMachine, "SOFTWARE"));
  EXPECT_TRUE(RegKeyExists(RegRoot::CurrentUser, "software"));
  EXPECT_FALSE(RegKeyExists(RegRoot::LocalMachine, "SOFTWARE\\Vellmark"));
  v.type = RegType::String;
  v.text = "t";
  EXPECT_FALSE(RegSetValue(RegRoot::LocalMachine, "SOFTWARE\\Vellmark", "x", v));  // the key must exist
  // Neither the lookups nor the refused write may leave a file behind.
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(RegistryTest, WritesRegeditFileThatReadsBack) {
  // Only the deepest key is asked for; the check for the [...\Vellmark] line below shows that its
  // parent was written as well.
  ASSERT_TRUE(RegCreateKey(RegRoot::LocalMachine, "SOFTWARE\\Vellmark\\VMK DEBUG"));
  RegValue s;
  s.type = RegType::String;
  s.text = "C:\\models\\a \"b\".skp";
  // The lower-case path has to find the key made above, and the file keeps the spelling it was
  // created with.
  ASSERT_TRUE(RegSetValue(RegRoot::LocalMachine, "software\\vellmark\\vmk debug", "LastSKP", s));
  RegValue e;
  e.type = RegType::ExpandString;
  e.text = "%TEMP%\\x";
  ASSERT_TRUE(RegSetValue(RegRoot::LocalMachine, "SOFTWARE\\Vellmark\\VMK DEBUG", "Expand", e));
  RegValue d;
  d.type = RegType::Dword;
  d.dword = 0xdeadbeef;
  ASSERT_TRUE(RegSetValue(RegRoot::LocalMachine, "SOFTWARE\\Vellmark\\VMK DEBUG", "Number", d));
  RegValue multi;
  multi.type = RegType::String;
  // A line feed inside the text would break the line-based format if it were written as it is. The
  // scan below finds any that was, and the value must still read back as a String.
  multi.text = "line one\nline two";
  ASSERT_TRUE(RegSetValue(RegRoot::LocalMachine, "SOFTWARE\\Vellmark\\VMK DEBUG", "Multi", multi));

  std::string bytes = ReadFileBytes(file_);
  EXPECT_EQ(bytes.rfind("Windows Registry Editor Version 5.00\r\n\r\n", 0), 0u);
  EXPECT_NE(bytes.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vellmark]\r\n"), std::string::npos);
  EXPECT_NE(bytes.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vellmark\\VMK DEBUG]\r\n"), std::string::npos);
  EXPECT_NE(bytes.find("\"LastSKP\"=\"C:\\\\models\\\\a \\\"b\\\".skp\"\r\n"), std::string::npos);
  EXPECT_NE(bytes.find("\"Number\"=dword:deadbeef\r\n"), std::string::npos);
  // "%TEMP%\x" has 8 characters, so with the terminator there are 9 UTF-16 units, or 18 bytes.
  EXPECT_NE(bytes.find("\"Expand\"=hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,5c,00,78,00,00,00\r\n"),
            std::string::npos);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n') {
      EXPECT_EQ(bytes[i - 1], '\r') << "bare line feed at " << i;
    }
  }

  // Replacing a value keeps one entry of that name.
  s.text = "second";
  ASSERT_TRUE(RegSetValue(RegRoot::LocalMachine, "SOFTWARE\\Vellmark\\VMK DEBUG", "lastskp", s));
  RegValue v;
  ASSERT_TRUE(RegReadValue(RegRoot::LocalMachine, "SOFTWARE\\Vellmark\\VMK DEBUG", "LastSKP", &v));
  EXPECT_EQ(v.text, "second");
  ASSERT_TRUE(RegReadValue(RegRoot::LocalMachine, "SOFTWARE\\Vellmark\\VMK DEBUG", "Expand", &v));
  EXPECT_EQ(v.type, RegType::ExpandString);
  EXPECT_EQ(v.text, "%TEMP%\\x");
  ASSERT_TRUE(RegReadValue(RegRoot::LocalMachine, "SOFTWARE\\Vellmark\\VMK DEBUG", "Number", &v));
  EXPECT_EQ(v.dword, 0xdeadbeefu);
  ASSERT_TRUE(RegReadValue(RegRoot::LocalMachine, "SOFTWARE\\Vellmark\\VMK DEBUG", "Multi", &v));
  EXPECT_EQ(v.type, RegType::String);
  EXPECT_EQ(v.text, "line one\nline two");
  // The first and the last place found are the same only if the name does not occur twice.
  EXPECT_EQ(ReadFileBytes(file_).find("LastSKP"), ReadFileBytes(file_).rfind("LastSKP"));

  // The temporary file was renamed: only the file and the writers' lock are left.
  std::vector<std::string> names;
  for (auto& entry : std::filesystem::directory_iterator(scratch_.path())) names.push_back(entry.path().filename());
  // Directory entries come in no fixed order, so they are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"registry.reg", "registry.reg.lock"}));
}

TEST_F(RegistryTest, RewriteKeepsValuesOfOtherTypesAndLongValues) {
  // Builds 60 times 'A' as 41,00, broken after every 20 characters, with the terminator alone on
  // the last line.
  std::string longhex = "\"Long\"=hex(2):";
  std::string expected;
  for (int i = 0; i < 60; ++i) {
    longhex += "41,00,";
    if (i % 20 == 19) longhex += "\\\r\n  ";
    expected += 'A';
  }
  longhex += "00,00\r\n";
  WriteFileBytes(file_, std::string("Windows Registry Editor Version 5.00\r\n\r\n"
                                    "[HKEY_CURRENT_USER\\Software\\App]\r\n"
                                    "\"Multi\"=hex(7):61,00,00,00,00,00\r\n"
                                    "\"Q\"=hex(b):01,00,00,00,00,00,00,00\r\n") +
                     longhex);
  RegValue v;
  v.type = RegType::String;
  v.text = "new";
  // Adding one value rewrites the file, and the values nobody touched must survive that, including
  // types 7 and b, which RegType does not name.
  ASSERT_TRUE(RegSetValue(RegRoot::CurrentUser, "Software\\App", "Added", v));
  std::string bytes = ReadFileBytes(file_);
  EXPECT_NE(bytes.find("\"Multi\"=hex(7):61,00,00,00,00,00\r\n"), std::string::npos);
  EXPECT_NE(bytes.find("\"Q\"=hex(b):01,00,00,00,00,00,00,00\r\n"), std::string::npos);
  ASSERT_TRUE(RegReadValue(RegRoot::CurrentUser, "Software\\App", "Multi", &v));
  // The type number is passed on as it stands in the file, so callers can meet a RegType that is
  // none of the named ones.
  EXPECT_EQ(static_cast<uint32_t>(v.type), 7u);
  ASSERT_TRUE(RegReadValue(RegRoot::CurrentUser, "Software\\App", "Long", &v));
  EXPECT_EQ(v.type, RegType::ExpandString);
  EXPECT_EQ(v.text, expected);
  ASSERT_TRUE(RegReadValue(RegRoot::CurrentUser, "Software\\App", "Added", &v));
  EXPECT_EQ(v.text, "new");
}

TEST_F(RegistryTest, NeverOverwritesAFileThatIsNoRegistryExport) {
  WriteFileBytes(file_, "this is not a registry file\n");
  EXPECT_FALSE(RegCreateKey(RegRoot::LocalMachine, "SOFTWARE\\Vellmark"));
  // The first line is not a registry header, so the write must fail and leave the user's bytes as
  // they were.
  EXPECT_EQ(ReadFileBytes(file_), "this is not a registry file\n");
}

TEST_F(RegistryTest, CreatesTheFoldersOfANewFileAndWritesThroughALink) {
  // Neither folder "a" nor "b" exists yet; the first write has to make them.
  std::string nested = scratch_.file("a/b/registry.reg");
  vmk_testing::ScopedEnv env("REGISTRY_FILE", nested);
  ASSERT_TRUE(RegCreateKey(RegRoot::CurrentUser, "Software\\Vellmark"));
  EXPECT_TRUE(RegKeyExists(RegRoot::CurrentUser, "Software\\Vellmark"));

  std::string link = scratch_.file("link.reg");
  ASSERT_EQ(symlink(nested.c_str(), link.c_str()), 0);
  vmk_testing::ScopedEnv via_link("REGISTRY_FILE", link);
  ASSERT_TRUE(RegCreateKey(RegRoot::CurrentUser, "Software\\Other"));
  // Renaming a new file onto the link's own path would replace the link. The link has to stay, and
  // the change has to arrive in the file it points to.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_NE(ReadFileBytes(nested).find("[HKEY_CURRENT_USER\\Software\\Other]"), std::string::npos);
}

TEST_F(RegistryTest, WritersInTwoProcessesKeepEveryChange) {
  // The key is made before the fork, because RegSetValue needs it to exist in both processes.
  ASSERT_TRUE(RegCreateKey(RegRoot::CurrentUser, "Software\\Race"));
  auto write_values = [](const char* prefix) {
    for (int i = 0; i < 40; ++i) {
      RegValue v;
      v.type = RegType::Dword;
      v.dword = static_cast<uint32_t>(i);
      // Each call changes one value in a file that both processes rewrite. If reading and writing
      // back were not under one lock, a writer could put back a state without the other's latest
      // value.
      if (!RegSetValue(RegRoot::CurrentUser, "Software\\Race", prefix + std::to_string(i), v)) return false;
    }
    return true;
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit skips the destructors and exit handlers copied from the parent, so the child neither
  // cleans up the shared fixture nor goes on as a second test run.
  if (child == 0) _exit(write_values("child") ? 0 : 1);
  EXPECT_TRUE(write_values("parent"));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // With both writers finished, all 80 values must be there, 40 from each.
  for (const char* prefix : {"child", "parent"}) {
    for (int i = 0; i < 40; ++i) {
      RegValue v;
      EXPECT_TRUE(RegReadValue(RegRoot::CurrentUser, "Software\\Race", prefix + std::to_string(i), &v))
          << prefix << i;
    }
  }
}

TEST(RegistryPath, EnvironmentThenPerUserDefault) {
  {
    vmk_testing::ScopedEnv file("REGISTRY_FILE", "/x/reg.reg");
    EXPECT_EQ(RegistryFilePath(), "/x/reg.reg");
  }
  // Declared outside the inner blocks, so that it holds for both defaults checked below.
  vmk_testing::ScopedEnv no_file("REGISTRY_FILE", nullptr);
  {
    vmk_testing::ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(RegistryFilePath(), "/cfg/vellmark/registry.reg");
  }
  vmk_testing::ScopedEnv no_config("XDG_CONFIG_HOME", nullptr);
  vmk_testing::ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(RegistryFilePath(), "/home/someone/.config/vellmark/registry.reg");
}

TEST(RegistryRoots, NamesWithoutRegardToCase) {
  RegRoot r;
  ASSERT_TRUE(ParseRegRoot("hkey_local_machine", &r));
  EXPECT_EQ(r, RegRoot::LocalMachine);
  ASSERT_TRUE(ParseRegRoot("HKEY_Current_User", &r));
  EXPECT_EQ(r, RegRoot::CurrentUser);
  // A root that Windows knows but RegRoot does not is refused, just like an empty name.
  EXPECT_FALSE(ParseRegRoot("HKEY_CLASSES_ROOT", &r));
  EXPECT_FALSE(ParseRegRoot("", &r));
}

}  // namespace
