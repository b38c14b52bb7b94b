// A client process of the meeting client, as it speaks the channel "ds":
// takes the clients' mutex, writes its request and its process id into the
// message block, sets Send, waits for Done, reads the status and the reply,
// and takes the socket the service hands over, which it then uses.
//
//   ds_client [options] key=value...    pairs joined by '&', closed by "\n\n"
//   ds_client [options] --raw TEXT      TEXT as it stands ("\n" is a line feed)
//
// Options:
//   --timeout MS      bound of every wait, 0 to 4294967295 (default 30000)
//   --pid N           the process id written into the block, 1 to 2147483647
//                     (default: own)
//   --impersonate     with --pid: also answer, through a link, where process
//                     N would take sockets (a peer the service must refuse)
//   --exchange TEXT   on a handed-over connection: send TEXT, then print what
//                     comes back (up to the length of TEXT or the peer's end)
//   --accept          the handed-over socket listens: take one connection
//                     first, then run the exchange on it
//   --stop            set the channel's Terminate event instead of a request
//   --two-threads     take and release the mutex on one thread, and write the
//                     request, set Send, wait for Done and read the reply on
//                     another
//   --hold            after a socket was handed over and used: close it, print
//                     "holding" and keep running for the time-out (or until
//                     killed), as a client that holds its slot
//   --late MS         wait MS milliseconds after setting Send before waiting
//                     for Done (0 to 4294967295), as a client that is slow to
//                     take its reply
//
// Output, one line each: "status: N", "reply: TEXT" (CR, LF and '\' escaped),
// then for a handed-over socket "socket: N" (its number here), "array: N"
// (the socket array's entry of the slot), "received: TEXT" and, with
// --hold, "holding".
// Exit status: 0 when a reply was read, 2 on a usage error (the usage line;
// also for a value of --timeout, --pid or --late that is no whole number of
// its range), 3 when there is no service (the channel's objects do not exist
// or are refused, or the service's listener has ended), 4 on a time-out, 5
// when the request could not be signalled (Send could not be set).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "meeting/deskbridge/vzChannelLayout.h"
#include "platform/ascii.h"
#include "platform/host_info.h"
#include "platform/named_objects.h"
#include "platform/socket_handover.h"
#include "platform/sockets.h"
#include "platform/termination_cleanup.h"

namespace {

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char n = text[++i];
      out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The value of `key` in a reply of pairs, or "" when absent.
std::string ReplyValue(const std::string& reply, const std::string& key) {
  size_t at = 0;
  while (at < reply.size()) {
    size_t end = reply.find_first_of("&\n", at);
    if (end == std::string::npos) end = reply.size();
    std::string pair = reply.substr(at, end - at);
    if (pair.compare(0, key.size() + 1, key + "=") == 0) return pair.substr(key.size() + 1);
    at = end + 1;
  }
  return "";
}

int Usage() {
  std::fprintf(stderr, "usage: ds_client [--timeout MS] [--pid N] [--exchange TEXT] [--accept] "
                       "[--two-threads] [--hold] [--late MS] (key=value... | --raw TEXT | "
                       "--stop)\n");
  return 2;
}

// The usage line after a line that names the argument refused, and why
// when that is not plain (`why` empty).
int Refused(const std::string& argument, const std::string& why = "") {
  std::fprintf(stderr, "ds_client: refused argument \"%s\"%s%s\n", argument.c_str(),
               why.empty() ? "" : ": ", why.c_str());
  return Usage();
}

const char kMilliseconds[] = "a whole number of milliseconds, 0 to 4294967295";

// Makes a name in the runtime folder with `make`, marked so that a stop
// signal that ends the program takes it away; the mark, -1 for none.
int MakeMarked(const std::string& path, const std::function<bool()>& make) {
  int mark = -1;
  platform::MakeMarkedFile(path, [&] { return make() ? 0 : 1; }, &mark);
  return mark;
}

}  // namespace

int main(int argc, char** argv) {
  // What the client makes in the runtime folder (its hand-over name, and
  // the link of --impersonate) goes when a stop signal ends it: a client
  // that holds its slot is commonly ended so.
  platform::RemoveMarkedFilesOnTermination();
  uint32_t timeout = 30000, late = 0;
  int32_t pid = platform::CurrentProcessId();
  std::string request, exchange;
  bool raw = false, accept = false, impersonate = false, stop = false, pairs = false,
       two_threads = false, hold = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    uint64_t number = 0;
    const bool valued = arg == "--timeout" || arg == "--late" || arg == "--pid" ||
                        arg == "--exchange" || arg == "--raw";
    if (valued && i + 1 >= argc) return Refused(arg, "it needs a value");
    if (arg == "--timeout" || arg == "--late") {
      if (!platform::ParseWholeNumber(argv[++i], 0, 0xFFFFFFFFu, &number))
        return Refused(arg + " " + argv[i], kMilliseconds);
      (arg == "--timeout" ? timeout : late) = static_cast<uint32_t>(number);
    } else if (arg == "--pid") {
      if (!platform::ParseWholeNumber(argv[++i], 1, 0x7FFFFFFFu, &number))
        return Refused(arg + " " + argv[i], "a process id, 1 to 2147483647");
      pid = static_cast<int32_t>(number);
    } else if (arg == "--exchange") {
      exchange = Unescape(argv[++i]);
    } else if (arg == "--impersonate") {
      impersonate = true;
    } else if (arg == "--accept") {
      accept = true;
    } else if (arg == "--stop") {
      stop = true;
    } else if (arg == "--two-threads") {
      two_threads = true;
    } else if (arg == "--hold") {
      hold = true;
    } else if (arg == "--raw") {
      if (pairs) return Refused(arg, "not with key=value pairs");
      raw = true;
      request = Unescape(argv[++i]);
    } else if (arg.find('=') != std::string::npos && arg.compare(0, 2, "--") != 0) {
      if (raw) return Refused(arg, "not with --raw");
      if (pairs) request += "&";
      request += arg;
      pairs = true;
    } else {
      return Refused(arg);
    }
  }
  if (pairs) request += "\n\n";
  const std::string base = vzChannel::kDeskbridgeChannel;
  std::string error;
  // Only objects that the service made: without a service there is nothing
  // to ask, and nothing is left behind.
  auto no_service = [&error] {
    std::fprintf(stderr, "ds_client: no service: %s\n", error.c_str());
    return 3;
  };
  if (stop) {
    auto terminate = platform::NamedEvent::OpenExisting(base + "_Server_Msg_Terminate", &error);
    if (!terminate) return no_service();
    terminate->Set();
    return 0;
  }
  if (!raw && !pairs) return Usage();
  if (request.size() >= vzChannel::kRequestSize) {
    std::fprintf(stderr, "ds_client: the request is longer than 511 characters\n");
    return 2;
  }

  auto block = platform::SharedMemory::OpenExisting(base + "_Server_Msg_Mem",
                                                    vzChannel::kMsgBlockSize, &error);
  auto send = block ? platform::NamedEvent::OpenExisting(base + "_Server_Msg_Send", &error)
                    : nullptr;
  auto done = send ? platform::NamedEvent::OpenExisting(base + "_Server_Msg_Done", &error)
                   : nullptr;
  auto mutex = done ? platform::NamedMutex::OpenExisting(base + "_Server_Msg_Mutex", &error)
                    : nullptr;
  auto sockets = mutex ? platform::SharedMemory::OpenExisting(base + "_Server_Socket_Mem",
                                                              vzChannel::kSocketMapSize, &error)
                       : nullptr;
  if (!sockets) return no_service();
  // Ready for a socket before the request goes out: the service hands it
  // over while it serves the request, before it signals Done.
  std::unique_ptr<platform::SocketReceiver> receiver;
  const int receiver_mark =
      MakeMarked(platform::SocketHandoverPath(platform::CurrentProcessId()), [&] {
        receiver = platform::SocketReceiver::Listen(&error);
        return receiver != nullptr;
      });
  if (!receiver) std::fprintf(stderr, "ds_client: no socket can be received: %s\n", error.c_str());
  std::string link;
  int link_mark = -1;
  if (receiver && impersonate) {
    link = platform::SocketHandoverPath(pid);
    std::error_code ignored;
    std::filesystem::remove(link, ignored);
    link_mark = MakeMarked(link, [&] {
      std::error_code made;
      std::filesystem::create_symlink(receiver->path(), link, made);
      return !made;
    });
  }
  std::atomic<int> received{platform::kNoSocket};
  std::thread taker;
  if (receiver) {
    // Takes one socket; let go as soon as the exchange is over.
    taker = std::thread([&] { received = receiver->Receive(timeout); });
  }
  // Once no socket is wanted: the receiver and its names are gone.
  auto finish = [&] {
    if (receiver) receiver->Interrupt();
    if (taker.joinable()) taker.join();
    std::error_code ignored;
    if (!link.empty()) std::filesystem::remove(link, ignored);
    platform::UnmarkFile(link_mark);
    link_mark = -1;
    receiver.reset();
    platform::UnmarkFile(receiver_mark);
  };

  platform::WaitResult taken = mutex->Wait(timeout);
  if (taken != platform::WaitResult::Signaled && taken != platform::WaitResult::Abandoned) {
    std::fprintf(stderr, "ds_client: the channel's mutex was not free in time\n");
    finish();
    return 4;
  }
  unsigned char* data = static_cast<unsigned char*>(block->data());
  bool signalled = false;
  platform::WaitResult answered = platform::WaitResult::Failed;
  int32_t status = 0;
  std::string reply;
  // Writes the request, signals it and waits for the reply: on this thread,
  // or with --two-threads on another thread of the process than the one
  // that holds the mutex.
  auto ask = [&] {
    vzChannel::WriteText(data, vzChannel::kRequestOffset, vzChannel::kRequestSize,
                         request.c_str());
    vzChannel::WriteUInt32(data, vzChannel::kProcessIdOffset, static_cast<uint32_t>(pid));
    signalled = send->Set();
    if (!signalled) return;
    if (late > 0) std::this_thread::sleep_for(std::chrono::milliseconds(late));
    // Only a Done for this holding of the mutex is taken; the wait ends
    // early when the listener that took the request has ended.
    answered = done->Wait(timeout);
    status = vzChannel::ReadInt32(data, vzChannel::kStatusOffset);
    reply.assign(reinterpret_cast<const char*>(data + vzChannel::kReplyOffset),
                 vzChannel::TextLength(data, vzChannel::kReplyOffset, vzChannel::kReplySize));
  };
  if (two_threads) {
    std::thread(ask).join();
  } else {
    ask();
  }
  mutex->Release();
  finish();
  if (!signalled) {
    std::fprintf(stderr, "ds_client: the request could not be signalled\n");
    return 5;
  }
  if (answered == platform::WaitResult::NoServer) {
    error = "the service's listener has ended";
    return no_service();
  }
  if (answered != platform::WaitResult::Signaled) {
    std::fprintf(stderr, "ds_client: no reply in time\n");
    return 4;
  }
  std::printf("status: %d\nreply: %s\n", status, Escape(reply).c_str());

  platform::Socket socket = received;
  if (socket == platform::kNoSocket) return 0;
  std::printf("socket: %d\n", socket);
  std::string offset = ReplyValue(reply, "offset");
  long slot = offset.empty() ? -1 : std::strtol(offset.c_str(), nullptr, 10);
  if (slot >= 0 && slot < vzChannel::kSocketSlots)
    std::printf("array: %d\n", vzChannel::ReadInt32(sockets->data(), 4 * static_cast<size_t>(slot)));
  if (accept) {
    int accept_error = 0;
    platform::Socket peer = platform::AcceptSocket(socket, timeout, &accept_error);
    if (peer == platform::kNoSocket) {
      std::fprintf(stderr, "ds_client: no connection: %s\n",
                   platform::SocketErrorText(accept_error).c_str());
      return 4;
    }
    platform::CloseSocket(socket);
    socket = peer;
  }
  if (!exchange.empty()) {
    if (platform::SendAll(socket, exchange) != 0) {
      std::fprintf(stderr, "ds_client: cannot send on the socket\n");
    } else {
      std::string back;
      char buffer[4096];
      while (back.size() < exchange.size()) {
        int receive_error = 0;
        long n = platform::ReceiveSome(socket, buffer, sizeof buffer, timeout, &receive_error);
        if (n <= 0) break;
        back.append(buffer, static_cast<size_t>(n));
      }
      std::printf("received: %s\n", Escape(back).c_str());
    }
  }
  platform::CloseSocket(socket);
  if (hold) {
    // The slot stays this process's, as a client's does while it runs.
    std::printf("holding\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
  }
  std::fflush(stdout);
  return 0;
}
