// The requests that the login modules answer: login, logout, register and
// registerapp, each through one load, call and unload of the module.
#include <cstdlib>
#include <cstring>
#include <string>

#include "meeting/common/QnDevice.h"
#include "meeting/common/QnLog.h"
#include "meeting/common/QnModuleHost.h"
#include "meeting/common/QnSettings.h"
#include "meeting/common/QnText.h"
#include "meeting/deskbridge/CDeskbridge.h"
#include "meeting/deskbridge/DeskbridgeText.h"

namespace {

QnLog* Log() { return QnLog::GetInstance(); }

constexpr int kDesktopSharingApp = 7;
const char kLoginModule[] = "QnLoginModule.dll";
const char kVzModule[] = "QnVzModule.dll";
const char kAlreadyLoggedIn[] = "status=200&info=AlreadyLoggedIn";
const char kLogoutQuery[] = "action=O&appSID=7";

// The request's client kind: "vncviewer", else "vzdesktop".
const char* ClientKind(const QnLookupTable& request) {
  const char* kind = request.GetValue("client");
  return std::strcmp(kind, "vncviewer") == 0 ? "vncviewer" : "vzdesktop";
}

}  // namespace

bool CDeskbridge::RunModule(QnModuleHost* host, const char* module, const std::string& query) {
  if (host->Load(module) != QnModuleHost::kOk || host->Execute(query.c_str()) != QnModuleHost::kOk) {
    // Nothing of the module is called when it or one of its entries is
    // missing.
    Log()->Log(("CDeskbridge: module " + std::string(module) + " not usable: " + host->GetError())
                   .c_str(),
               QnLog::kError);
    host->Release();
    return false;
  }
  return true;
}

bool CDeskbridge::CallModule(QnModuleHost* host, const char* module, const std::string& query) {
  if (RunModule(host, module, query)) return true;
  Answer(500, DbFormat("qnstatus=500&origin=varzo&result=module %s not available.\n\n", module));
  return false;
}

bool CDeskbridge::StartLogin(const char* kind, int* stateBefore) {
  if (IsAnyClientLoggedIn()) {
    // One login serves every client of the device: this one is counted.
    IncrementLoginCount(kind);
    Answer(200, kAlreadyLoggedIn);
    return false;
  }
  QnDevice* device = DeskbridgeDevice();
  *stateBefore = device->GetAppState(kDesktopSharingApp);
  device->SetAppState(kDesktopSharingApp, 0);
  return true;
}

bool CDeskbridge::AnswerLogin(QnModuleHost* host, int status, const std::string& reply,
                              bool accepted, int stateBefore) {
  Answer(status, reply);
  if (FitsReplyArea(reply)) return true;
  // The client is told that the login failed, so the service keeps nothing
  // of it.
  Log()->Log("CDeskbridge: the login's reply did not fit, nothing of it is kept", QnLog::kNormal);
  host->Release();
  if (accepted) {
    // The module holds a session all the same: it is ended as the last
    // logout would end it.
    QnModuleHost logout(DeskbridgeDevice());
    if (RunModule(&logout, kLoginModule, kLogoutQuery)) logout.Release();
  }
  DeskbridgeDevice()->SetAppState(kDesktopSharingApp, stateBefore);
  return false;
}

void CDeskbridge::CompleteLogin(QnModuleHost* host, const char* kind) {
  QnDevice* device = DeskbridgeDevice();
  device->SetDeviceInitialized(true);
  device->SetAppState(kDesktopSharingApp, 1);
  // A module without a user of its own to give leaves the one of the
  // settings.
  if (host->HasUserObject()) SetUser(host->GetUserObject());
  IncrementLoginCount(kind);
}

void CDeskbridge::DoLogin(const QnLookupTable& request, const char* text) {
  const char* kind = ClientKind(request);
  int stateBefore = 0;
  if (!StartLogin(kind, &stateBefore)) return;
  QnDevice* device = DeskbridgeDevice();
  // The request less its closing blank line, and the application.
  std::string query(text);
  query.resize(query.size() >= 2 ? query.size() - 2 : 0);
  query += "&appSID=7";
  QnModuleHost host(device);
  if (!CallModule(&host, kLoginModule, query)) return;
  const QnLookupTable& reply = host.GetReply();
  const char* broker = reply.GetValue("brokerstatus");
  std::string answer =
      DbFormat("qnstatus=%s&alias=%s&fullname=%s&brokerstatus=%s&login=%s&username=%s"
               "&domainip=%s\n\n",
               broker, reply.GetValue("username"), reply.GetValue("fullname"), broker,
               reply.GetValue("login"), reply.GetValue("username"), reply.GetValue("domainip"));
  const bool accepted = std::strcmp(broker, "200") == 0;
  if (!AnswerLogin(&host, DbIntValue(broker), answer, accepted, stateBefore)) return;
  if (accepted) {
    if (DbIntValue(request.GetValue("usehttp")) > 0) {
      QnSettings::GetInstance()->WriteSetting("usehttp", "1");
      device->SetUseHttp(true);
    }
    CompleteLogin(&host, kind);
  }
  host.Release();
}

void CDeskbridge::DoLogout(const QnLookupTable& request) {
  DecrementLoginCount(ClientKind(request));
  if (IsAnyClientLoggedIn()) {
    Answer(200, DbFormat("qnstatus=%s\n\n", "200"));
    return;
  }
  QnDevice* device = DeskbridgeDevice();
  QnModuleHost host(device);
  if (!CallModule(&host, kLoginModule, kLogoutQuery)) return;
  const char* broker = host.GetReply().GetValue("brokerstatus");
  Answer(DbIntValue(broker), DbFormat("qnstatus=%s\n\n", broker));
  device->SetAppState(kDesktopSharingApp, 2);
  host.Release();
  device->CheckShutdown();
}

void CDeskbridge::DoRegister(const QnLookupTable& request, const char* text) {
  const char* kind = ClientKind(request);
  int stateBefore = 0;
  if (!StartLogin(kind, &stateBefore)) return;
  QnDevice* device = DeskbridgeDevice();
  QnModuleHost host(device);
  if (!CallModule(&host, kVzModule, text)) return;
  const QnLookupTable& reply = host.GetReply();
  const char* broker = reply.GetValue("brokerstatus");
  char status[32];
  QnCopyBounded(status, sizeof status, *broker ? broker : reply.GetValue("qnstatus"));
  std::string answer =
      DbFormat("qnstatus=%s&alias=%s&fullname=%s&loginstatus=%s&password=%s&password2=%s"
               "&email=%s",
               status, reply.GetValue("alias"), reply.GetValue("fullname"),
               reply.GetValue("loginstatus"), reply.GetValue("password"),
               reply.GetValue("password2"), reply.GetValue("email"));
  const bool accepted = std::strcmp(broker, "200") == 0;
  if (!AnswerLogin(&host, DbIntValue(status), answer, accepted, stateBefore)) return;
  if (accepted) CompleteLogin(&host, kind);
  host.Release();
}

void CDeskbridge::DoRegisterApp(const char* text) {
  QnModuleHost host(DeskbridgeDevice());
  if (!CallModule(&host, kVzModule, text)) return;
  SetStatus(DbIntValue(host.GetReply().GetValue("qnstatus")));
  host.Release();
}
