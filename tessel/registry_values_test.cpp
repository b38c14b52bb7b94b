/*
 * Runs the registry functions against a small registry file that is written anew for each test and
 * named by the REGISTRY_FILE variable. Reads are compared with expected texts, and a successful
 * write is checked by reading it back. A BoxCollector gathers the message boxes, which tells a
 * reported failure from a silent one.
 */
#include "tessel/registry_values.h"

#include <gtest/gtest.h>

#include "tests/support/testing_boxes.h"
#include "tests/support/testing_scratch.h"

namespace {

// The order of the members matters: file_ is built from scratch_, and env_ from file_. They are
// all constructed before SetUp runs, so the path is known when the file is written.
class RegistryValues : public ::testing::Test {
 protected:
  void SetUp() override {
    vmk_testing::WriteFileBytes(
        file_,
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vellmark\\VMK Ray Trace]\r\n"
        "\"Location\"=\"/opt/vellmark/\"\r\n"
        "\"Expanded\"=hex(2):25,00,54,00,25,00,00,00\r\n"
        "\"Number\"=dword:00000001\r\n"
        "\"Fits\"=\"" + std::string(1023, 'f') + "\"\r\n"
        "\"TooLong\"=\"" + std::string(1024, 't') + "\"\r\n");
  }

  vmk_testing::ScratchFolder scratch_;
  std::string file_ = scratch_.file("registry.reg");
  vmk_testing::ScopedEnv env_{"REGISTRY_FILE", file_};
};

TEST_F(RegistryValues, ReadsStringsAndGivesTheDefaultOtherwise) {
  vmk_testing::BoxCollector collector;
  const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vellmark\\VMK Ray Trace\\";
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {key + "Location", "/opt/vellmark/"},
      {"hkey_local_machine\\software\\vellmark\\vmk ray trace\\location", "/opt/vellmark/"},
      {key + "Missing", "dflt"},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Nobody\\Location", "dflt"},
      {key + "Expanded", ""},  // a value that is no plain string
      {key + "Number", ""},
      {key + "Fits", std::string(1023, 'f')},
      {key + "TooLong", "dflt"},  // does not fit the 1024-byte buffer
      {"HKEY_USERS\\SOFTWARE\\Vellmark\\VMK Ray Trace\\Location", "dflt"},
      {"HKEY_LOCAL_MACHINE", "dflt"},
      {"\\SOFTWARE\\Location", "dflt"},
      {"HKEY_LOCAL_MACHINE\\Location", "dflt"},
      {"HKEY_LOCAL_MACHINE\\\\Location", "dflt"},
  };
  // The default is a visible word, so it cannot be mistaken for the empty text that a value of
  // another type gives. The last four paths fail while being split: no backslash, nothing before
  // the first one, only one in all, and an empty key between two.
  for (const Case& c : cases) EXPECT_EQ(get_from_registry(c.path, "dflt"), c.expected) << c.path;
  EXPECT_TRUE(collector.boxes.empty());  // reads leave trace lines only
}

TEST_F(RegistryValues, SetCreatesTheKeysBelowAnExistingFirstKey) {
  vmk_testing::BoxCollector collector;
  // SOFTWARE and Vellmark come from the file of SetUp, so VMK DEBUG is the only new key on this
  // path.
  ASSERT_TRUE(set_registry_string_data(platform::RegRoot::LocalMachine, "SOFTWARE\\Vellmark\\VMK DEBUG\\LastSKP",
                                       "/models/a b.skp", true));
  EXPECT_TRUE(platform::RegKeyExists(platform::RegRoot::LocalMachine, "SOFTWARE\\Vellmark\\VMK DEBUG"));
  EXPECT_EQ(get_from_registry("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vellmark\\VMK DEBUG\\LastSKP", ""), "/models/a b.skp");
  // The values already there are kept.
  EXPECT_EQ(get_from_registry("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vellmark\\VMK Ray Trace\\Location", ""),
            "/opt/vellmark/");

  // The first key is only opened, never created.
  EXPECT_FALSE(set_registry_string_data(platform::RegRoot::CurrentUser, "Nowhere\\Vellmark\\Value", "x", true));
  EXPECT_FALSE(platform::RegKeyExists(platform::RegRoot::CurrentUser, "Nowhere"));
  // A missing first key returns before any report, so no box appears although report was true.
  EXPECT_TRUE(collector.boxes.empty());
}

TEST_F(RegistryValues, SetReportsItsFailuresOnlyWhenAsked) {
  vmk_testing::BoxCollector collector;
  EXPECT_FALSE(set_registry_string_data(platform::RegRoot::LocalMachine, "NoBackslash", "x", false));
  EXPECT_TRUE(collector.boxes.empty());
  EXPECT_FALSE(set_registry_string_data(platform::RegRoot::LocalMachine, "NoBackslash", "x", true));
  ASSERT_EQ(collector.boxes.size(), 1u);
  EXPECT_EQ(collector.boxes[0].first, "Error");
  EXPECT_EQ(collector.boxes[0].second, "Cannot parse registry key: 'NoBackslash' Key must contain a backslash");

  // A registry file that cannot be written: the key cannot be created.
  vmk_testing::WriteFileBytes(scratch_.file("plain"), "x");
  // A plain file stands where the path needs a folder, so nothing can be opened or created under
  // it.
  vmk_testing::ScopedEnv env("REGISTRY_FILE", scratch_.file("plain/registry.reg"));
  EXPECT_FALSE(set_registry_string_data(platform::RegRoot::LocalMachine, "SOFTWARE\\Vellmark\\V", "x", false));
  // Still the one box from the malformed path above.
  EXPECT_EQ(collector.boxes.size(), 1u);
  EXPECT_FALSE(set_registry_string_data(platform::RegRoot::LocalMachine, "SOFTWARE\\Vellmark\\V", "x", true));
  ASSERT_EQ(collector.boxes.size(), 2u);
  // The doubled colon is expected: the path is passed with a colon and blank already appended, and
  // the format adds its own.
  EXPECT_EQ(collector.boxes[1].second,
            "Cannot create registry key: SOFTWARE\\Vellmark\\V: :  Key value could not be created");
  // No key to create, but the value cannot be stored.
  EXPECT_FALSE(set_registry_string_data(platform::RegRoot::LocalMachine, "SOFTWARE\\V", "x", true));
  // With a single backslash the creating loop has no turn, so the first call that can fail after
  // the check of SOFTWARE is the one that stores the value.
  ASSERT_EQ(collector.boxes.size(), 3u);
  EXPECT_EQ(collector.boxes[2].second, "Cannot set registry key: SOFTWARE\\V: : Value cannot be set");
}

}  // namespace
