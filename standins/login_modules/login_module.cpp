// A stand-in for the meeting client's login modules "QnLoginModule.dll" and
// "QnVzModule.dll" (one source, built once per name). It speaks the module
// contract and answers each request with a scripted reply in the key=value
// reply form, which the test chooses:
//   - the query's "standinreply" value (URL-encoded), when the query has one;
//   - else the whole content of "<name>.reply" in the working folder;
//   - else a successful login of the user "guest".
// The module's user object takes "useruid", "usersid", "username" and
// "fullname" from the reply; a query with "standinnouser=1" makes
// GetUserObject give null, as a module that has no user to give. A file
// "<name>.delay" in the working folder holds the milliseconds the module
// takes before it answers, as one that is still working.
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "meeting/common/QnDevice.h"
#include "meeting/common/QnLog.h"
#include "meeting/common/QnLookupTable.h"
#include "meeting/common/QnMask.h"
#include "meeting/common/QnModule.h"
#include "meeting/common/QnPeerModule.h"
#include "meeting/common/QnSettings.h"
#include "meeting/common/QnText.h"
#include "standins/login_modules/module_trace.h"

#ifndef QN_STANDIN_MODULE_NAME
#error "QN_STANDIN_MODULE_NAME names the module"
#endif

namespace {

const char kModuleName[] = QN_STANDIN_MODULE_NAME;
const char kDefaultReply[] =
    "brokerstatus=200&qnstatus=200&username=guest&fullname=Guest&login=guest&domainip=127.0.0.1"
    "\n\n";

// The library's own log and settings go when it is unloaded.
struct Singletons {
  ~Singletons() {
    QnLog::ReleaseInstance();
    QnSettings::ReleaseInstance();
  }
} g_singletons;

standin::LoadTrace g_trace(kModuleName);

// The milliseconds of "<name>.delay", 0 without the file.
long DelayMs() {
  std::ifstream in(std::string(kModuleName) + ".delay");
  long ms = 0;
  return in >> ms && ms > 0 ? ms : 0;
}

bool ReadReplyFile(std::string* reply) {
  std::ifstream in(std::string(kModuleName) + ".reply", std::ios::binary);
  if (!in) return false;
  reply->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

void ReplaceText(char** field, const char* text) {
  delete[] * field;
  *field = QnNewText(text);
}

class LoginModule : public QnPeerModule {
 public:
  char* Execute(const char* query, tagREQUEST* request) override {
    m_pRequest = request;
    ParseString(query);
    standin::Trace(std::string("query ") + kModuleName + " " +
                   QnMaskSecrets(query != nullptr ? query : ""));
    if (long delay = DelayMs()) std::this_thread::sleep_for(std::chrono::milliseconds(delay));

    std::string reply;
    const char* scripted = GetCgiValue("standinreply");
    if (scripted != nullptr) {
      std::unique_ptr<char[]> decoded(URLDecode(scripted, false));
      reply = decoded.get();
    } else if (!ReadReplyFile(&reply)) {
      reply = kDefaultReply;
    }
    FillUser(reply.c_str());
    const char* noUser = GetCgiValue("standinnouser");
    // The value may carry the request's closing blank line.
    m_bNoUser = noUser != nullptr && noUser[0] == '1';
    return QnNewText(reply.c_str());
  }

  QnUser* User() { return m_bNoUser ? nullptr : &m_LoggedIn; }

 private:
  void FillUser(const char* reply) {
    QnLookupTable values;
    ParseResponse(reply, &values);
    if (values.hasTag("useruid") >= 0)
      ReplaceText(&m_LoggedIn.m_pUserUID, values.GetValue("useruid"));
    if (values.hasTag("usersid") >= 0)
      ReplaceText(&m_LoggedIn.m_pUserSID, values.GetValue("usersid"));
    if (values.hasTag("username") >= 0) {
      QnUserEntry entry;
      entry.SetText1(values.GetValue("username"));
      entry.SetText2(values.GetValue("fullname"));
      QnUserEntry* entries[] = {&entry};
      m_LoggedIn.SetEntries(entries, 1);
    }
  }

  QnUser m_LoggedIn;
  bool m_bNoUser = false;
};

}  // namespace

QN_DEFINE_MODULE_ENTRIES(LoginModule, "$Revision: 1.4 $")

extern "C" QN_EXPORT void* GetUserObject(void* module) {
  return module != nullptr ? static_cast<LoginModule*>(module)->User() : nullptr;
}
