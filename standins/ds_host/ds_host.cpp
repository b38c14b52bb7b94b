// A host process of the meeting client for the desktop-sharing service:
// changes to the working folder, loads "Deskbridge.dll" from its own folder,
// loads its device from the working folder's settings, starts the listener
// with it and serves until SIGTERM or SIGINT, then unloads the library,
// which stops and joins its listener.
//
//   ds_host [working folder]
//
// Prints "listening" on standard output once requests are served.
// Exit status: 0 after a clean stop, 1 when the library or its listener
// could not be started.
#include <signal.h>

#include <cstdio>
#include <string>

#include "meeting/common/QnDevice.h"
#include "platform/host_info.h"
#include "platform/library.h"

namespace {
void Anchor() {}
}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: ds_host [working folder]\n");
    return 1;
  }
  if (argc == 2 && !platform::SetCurrentFolder(argv[1])) {
    std::fprintf(stderr, "ds_host: cannot change to %s\n", argv[1]);
    return 1;
  }
  // The signals are taken here, by sigwait; every thread started from now on,
  // the library's listener among them, leaves them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::string error;
  platform::LibraryHandle library =
      platform::LoadLibraryBesideModule("Deskbridge.dll", reinterpret_cast<const void*>(&Anchor),
                                        &error);
  if (library == nullptr) {
    std::fprintf(stderr, "ds_host: cannot load Deskbridge.dll: %s\n", error.c_str());
    return 1;
  }
  using LoadListenerEntry = void* (*)(QnDevice*);
  auto load_listener =
      reinterpret_cast<LoadListenerEntry>(platform::GetLibrarySymbol(library, "LoadListener"));
  if (load_listener == nullptr) {
    std::fprintf(stderr, "ds_host: Deskbridge.dll has no LoadListener\n");
    platform::FreeLibrary(library);
    return 1;
  }
  QnDevice device;
  device.LoadConfiguration();
  if (load_listener(&device) == nullptr) {
    std::fprintf(stderr, "ds_host: the listener did not start (see the logs)\n");
    platform::FreeLibrary(library);
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  platform::FreeLibrary(library);
  std::printf("stopped\n");
  return 0;
}
