// What the channel logs when one of its named objects is refused: the
// system error number where the log keeps a code, the object's name and the
// reason in the details.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <string>
#include <vector>

#include "meeting/common/tests/test_support.h"
#include "meeting/deskbridge/vzAsyncMsgServer_W32.h"
#include "tests/support/named_object_hooks.h"

namespace {

class Server : public vzAsyncMsgServer_W32 {
 public:
  explicit Server(const char* name) {
    m_Channel.SetName(name);
    m_bInitOk = Init();
  }
};

class NamedObjectLogTest : public MeetingTest {
 protected:
  platform::test_hooks::PlantedObjects planted_;
};

TEST_F(NamedObjectLogTest, ARefusedObjectIsLoggedWithItsErrorNumberAndName) {
  WriteSettings({"LogLevel=3"});
  const std::string code = std::to_string(EACCES);
  struct Case {
    const char* base;
    const char* object;
    const char* main_line;  // what the main log adds, if anything
  };
  const Case cases[] = {
      {"mem", "mem_Server_Msg_Mem", "vzAsyncMsgServer_W32::Init GetLastError() = "},
      {"send", "send_Server_Msg_Send", nullptr},
      {"mutex", "mutex_Server_Msg_Mutex", nullptr},
  };
  size_t errors_before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    ASSERT_TRUE(planted_.Plant(c.object));
    Server server(c.base);
    EXPECT_FALSE(server.IsInitOk());
    std::vector<std::string> errors = Lines(Path("QnErrLog.log"));
    ASSERT_EQ(errors_before + 1, errors.size());
    errors_before = errors.size();
    EXPECT_EQ("vzNamedObject_W32: cannot create or open(ErrCode: " + code + " Details: " +
                  c.object + ": object " + c.object +
                  " belongs to another user or is open to others)",
              errors.back());
    if (c.main_line == nullptr) continue;
    bool found = false;
    for (const std::string& text : MainLogTexts()) found = found || text == c.main_line + code;
    EXPECT_TRUE(found) << ::testing::PrintToString(MainLogTexts());
  }
}

}  // namespace
