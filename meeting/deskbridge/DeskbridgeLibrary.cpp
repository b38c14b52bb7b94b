// What the library is to its host: the one service object, built when the
// library is loaded and destroyed when it is unloaded, and the exported
// entries that start its listener and give its user.
#include <atomic>
#include <mutex>
#include <thread>

#include "meeting/common/QnDevice.h"
#include "meeting/common/QnExport.h"
#include "meeting/common/QnLog.h"
#include "meeting/common/QnSettings.h"
#include "meeting/deskbridge/CDeskbridge.h"
#include "meeting/deskbridge/DeskbridgeLibrary.h"

namespace {

CDeskbridge* g_pDeskbridge = nullptr;
std::mutex g_ListenerLock;
std::thread* g_pListener = nullptr;
std::atomic<bool> g_bListening{false};

int RunListener(CDeskbridge* object, void* argument) {
  int result = object->Run(argument);
  g_bListening = false;
  return result;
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
  if (g_bListening) {
    log->Log("LoadListener: the listener runs already", QnLog::kError);
    return nullptr;
  }
  if (g_pListener != nullptr) {
    // The loop of an earlier call has ended; its thread is collected first.
    g_pListener->join();
    delete g_pListener;
    g_pListener = nullptr;
  }
  SetDeskbridgeDevice(device);
  g_bListening = true;
  ThreadThunk* thunk = MakeThreadThunk(g_pDeskbridge, RunListener, nullptr);
  g_pListener = new std::thread(ThreadThunkProc, thunk);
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
  {
    std::lock_guard<std::mutex> lock(g_ListenerLock);
    if (g_pListener != nullptr) {
      // Only a loop that still runs is told to stop: a Terminate left set
      // would end the next listener on this channel at once.
      if (g_bListening) g_pDeskbridge->Stop();
      g_pListener->join();
      delete g_pListener;
      g_pListener = nullptr;
    }
  }
  delete g_pDeskbridge;
  g_pDeskbridge = nullptr;
  // The library's own log and settings objects go with it; nothing of the
  // library runs any more.
  QnLog::ReleaseInstance();
  QnSettings::ReleaseInstance();
}
