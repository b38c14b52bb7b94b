// A host process of the meeting client for the desktop-sharing service:
// changes to the working folder, loads "Deskbridge.dll" from its own folder,
// loads its device from the working folder's settings, starts the listener
// with it and serves until a stop request (SIGTERM, SIGINT, SIGHUP), or until
// its listener ends (ds_client --stop). At a stop request it asks the
// listener to end, through the handle that the library gave, and waits for
// its end (the library ends the request it serves within its stop's bound);
// a second stop request (SIGINT or SIGTERM: the SIGHUPs of a closing
// terminal are one hang-up) ends the host at once. Only then does it unload
// the library: the unload runs under the loader's lock, which the listener
// needs to load and unload the login modules.
//
//   ds_host [working folder]
//
// Prints "listening" on standard output once requests are served, "stopped"
// at the end; a console that has gone (a closed terminal, a pipe whose
// reader ended) is passed over and ends nothing. Says at the start when the
// working folder has no "qln.ini", or one that cannot be read (a folder, for
// one; with the reason), and serves all the same, on the default settings.
// Exit status: 0 after a clean stop, 1 when the library or its listener
// could not be started (another host serves the channel, for one), 2 on a
// usage error: a folder that does not exist (named in the message) or any
// other argument that is not a folder, an empty one too (the usage line).

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "meeting/common/QnDevice.h"
#include "meeting/deskbridge/vzChannelLayout.h"
#include "platform/console.h"
#include "platform/file_status.h"
#include "platform/files.h"
#include "platform/host_info.h"
#include "platform/library.h"
#include "platform/named_objects.h"
#include "platform/socket_handover.h"
#include "platform/stop_signals.h"
#include "platform/thread_handle.h"

namespace {

void Anchor() {}

int Usage() {
  platform::ConsoleError("usage: ds_host [working folder]\n");
  return 2;
}

// Whether a listener that runs serves the channel.
bool ChannelServed() {
  auto mutex = platform::NamedMutex::OpenExisting(std::string(vzChannel::kDeskbridgeChannel) +
                                                  "_Server_Msg_Mutex");
  return mutex && mutex->Served();
}

// Says when the working folder's "qln.ini" is missing or cannot be read as
// settings: the service then runs on the default settings, and a user
// should learn why no broker is asked.
void TellUnreadSettings() {
  const char kFile[] = "qln.ini";
  const char kDefaults[] = "the default settings hold, with no broker address";
  std::string why;
  std::FILE* file = platform::OpenForReadingNoWait(kFile, "rb");
  if (file == nullptr) {
    if (errno == ENOENT) {
      platform::ConsoleError("ds_host: the working folder %s has no \"%s\": %s\n",
                             platform::CurrentFolder().c_str(), kFile, kDefaults);
      return;
    }
    why = std::strerror(errno);
  } else {
    platform::FileStatus status;
    int error = platform::GetOpenFileStatus(file, &status);
    if (error != 0) {
      why = std::strerror(error);
    } else if (status.directory) {
      why = "it is a folder";
    } else if (!status.regular) {
      why = "it is no regular file";
    } else {
      char byte;
      if (std::fread(&byte, 1, 1, file) != 1 && std::ferror(file)) why = std::strerror(errno);
    }
    std::fclose(file);
  }
  if (!why.empty())
    platform::ConsoleError("ds_host: \"%s\" in the working folder %s cannot be read (%s): %s\n",
                           kFile, platform::CurrentFolder().c_str(), why.c_str(), kDefaults);
}

// How often the host looks whether its listener still runs.
constexpr long kListenerLookMs = 100;

// Why no listener started: another host serves the channel, or the private
// folder of the channel's objects is refused (its name and reason), or what
// the library's logs say.
void TellWhyNoListener() {
  if (ChannelServed()) {
    platform::ConsoleError("ds_host: another host serves the channel %s already\n",
                           vzChannel::kDeskbridgeChannel);
    return;
  }
  std::string refused;
  if (platform::SocketHandoverPath(platform::CurrentProcessId(), &refused).empty()) {
    platform::ConsoleError("ds_host: the listener did not start: %s\n", refused.c_str());
    return;
  }
  platform::ConsoleError("ds_host: the listener did not start (see the logs)\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) return Usage();
  if (argc == 2) {
    if (argv[1][0] == '\0') return Usage();
    if (argv[1][0] != '-' && !platform::PathExists(argv[1])) {
      platform::ConsoleError("ds_host: the folder %s does not exist\n", argv[1]);
      return 2;
    }
    if (!platform::IsDirectory(argv[1])) return Usage();
    if (!platform::SetCurrentFolder(argv[1])) {
      platform::ConsoleError("ds_host: cannot change to %s\n", argv[1]);
      return 1;
    }
  }
  // The stop requests are taken here; every thread started from now on,
  // the library's listener among them, leaves them alone.
  platform::HoldStopRequests();
  TellUnreadSettings();

  std::string error;
  platform::LibraryHandle library =
      platform::LoadLibraryBesideModule("Deskbridge.dll", reinterpret_cast<const void*>(&Anchor),
                                        &error);
  if (library == nullptr) {
    platform::ConsoleError("ds_host: cannot load Deskbridge.dll: %s\n", error.c_str());
    return 1;
  }
  using LoadListenerEntry = void* (*)(QnDevice*);
  auto load_listener =
      reinterpret_cast<LoadListenerEntry>(platform::GetLibrarySymbol(library, "LoadListener"));
  if (load_listener == nullptr) {
    platform::ConsoleError("ds_host: Deskbridge.dll has no LoadListener\n");
    platform::FreeLibrary(library);
    return 1;
  }
  QnDevice device;
  device.LoadConfiguration();
  auto* listener = static_cast<platform::ThreadHandle*>(load_listener(&device));
  if (listener == nullptr) {
    TellWhyNoListener();
    platform::FreeLibrary(library);
    return 1;
  }
  platform::ConsoleOutput("listening\n");
  // A host without a listener serves nobody: it ends with its listener.
  int stop = 0;
  while (!listener->Ended()) {
    if (platform::WaitForStop(kListenerLookMs, &stop)) {
      platform::EndAtNextStop(stop, -1);
      listener->RequestStop();
      break;
    }
  }
  listener->Join();
  platform::FreeLibrary(library);
  platform::ConsoleOutput("stopped\n");
  return 0;
}
