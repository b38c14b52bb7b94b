// What the library is to its host: the one service object, built when the
// library is loaded and destroyed when it is unloaded, and the exported
// entries that start its listener and give its user.
#include <condition_variable>
#include <mutex>

#include "meeting/common/QnDevice.h"
#include "meeting/common/QnExport.h"
#include "meeting/common/QnLog.h"
#include "meeting/common/QnSettings.h"
#include "meeting/deskbridge/CDeskbridge.h"
#include "meeting/deskbridge/DeskbridgeLibrary.h"
#include "platform/thread_handle.h"

namespace {

CDeskbridge* g_pDeskbridge = nullptr;
std::mutex g_ListenerLock;
platform::ThreadHandle* g_pListener = nullptr;

// How the start of a listener went: its thread claims the channel first.
enum class Claim { kPending, kServing, kRefused };
std::mutex g_ClaimLock;
std::condition_variable g_ClaimChanged;
Claim g_Claim = Claim::kPending;

void SetClaim(Claim claim) {
  std::lock_guard<std::mutex> lock(g_ClaimLock);
  g_Claim = claim;
  g_ClaimChanged.notify_all();
}

int RunListener(CDeskbridge* object, void* argument) {
  if (!object->ClaimChannel()) {
    SetClaim(Claim::kRefused);
    return 0;
  }
  SetClaim(Claim::kServing);
  return object->Run(argument);
}

}  // namespace

ThreadThunk* MakeThreadThunk(CDeskbridge* object, int (*entry)(CDeskbridge*, void*),
                             void* argument) {
  return new ThreadThunk{object, entry, argument};
}

int ThreadThunkProc(ThreadThunk* thunk) {
  int result = thunk->entry(thunk->object, thunk->argument);
  delete thunk;
  return result;
}

extern "C" {

QN_EXPORT int nDeskbridge = 0;

QN_EXPORT void* LoadListener(QnDevice* device) {
  std::lock_guard<std::mutex> lock(g_ListenerLock);
  QnLog* log = QnLog::GetInstance();
  if (g_pDeskbridge == nullptr || !g_pDeskbridge->IsInitOk()) {
    log->Log("LoadListener: the channel could not be set up, no listener started", QnLog::kError);
    return nullptr;
  }
  if (device == nullptr) {
    log->Log("LoadListener: no device given, no listener started", QnLog::kError);
    return nullptr;
  }
  if (g_pListener != nullptr && !g_pListener->Ended()) {
    log->Log("LoadListener: the listener runs already", QnLog::kError);
    return nullptr;
  }
  // The loop of an earlier call has ended; its thread is collected first.
  delete g_pListener;
  g_pListener = nullptr;
  SetDeskbridgeDevice(device);
  SetClaim(Claim::kPending);
  ThreadThunk* thunk = MakeThreadThunk(g_pDeskbridge, RunListener, nullptr);
  // The host ends the listener through its handle before it unloads the
  // library.
  CDeskbridge* object = g_pDeskbridge;
  g_pListener = new platform::ThreadHandle([thunk] { return ThreadThunkProc(thunk); },
                                           [object] { object->Stop(); });
  std::unique_lock<std::mutex> claim(g_ClaimLock);
  g_ClaimChanged.wait(claim, [] { return g_Claim != Claim::kPending; });
  if (g_Claim == Claim::kRefused) {
    claim.unlock();
    // Another listener serves the channel; this one ended at once.
    log->Log("LoadListener: another listener serves the channel, no listener started",
             QnLog::kError);
    delete g_pListener;
    g_pListener = nullptr;
    return nullptr;
  }
  return g_pListener;
}

QN_EXPORT QnUser* GetUserObject(CDeskbridge* object) {
  return object ? object->GetUser() : nullptr;
}

}  // extern "C"

CDeskbridge* DeskbridgeObject() { return g_pDeskbridge; }

__attribute__((constructor)) static void DeskbridgeLoaded() {
  QnCreateSslWaitEvent();
  g_pDeskbridge = new CDeskbridge();
}

__attribute__((destructor)) static void DeskbridgeUnloaded() {
  platform::ThreadHandle* listener = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_ListenerLock);
    listener = g_pListener;
    g_pListener = nullptr;
  }
  // A host that did not end the listener before the unload: it is stopped
  // and joined here, with no lock of the library's held. (The unload itself
  // runs under the loader's lock: a listener that loads or unloads a module
  // meanwhile cannot end, which is why a host ends it first.)
  if (listener != nullptr) {
    if (!listener->Ended()) g_pDeskbridge->Stop();
    delete listener;
  }
  delete g_pDeskbridge;
  g_pDeskbridge = nullptr;
  // The library's own log and settings objects go with it; nothing of the
  // library runs any more.
  QnLog::ReleaseInstance();
  QnSettings::ReleaseInstance();
}
