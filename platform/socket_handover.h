// Handing a connected or listening socket to another process of the same
// user.
//
// The receiving process listens on a local socket whose name carries its
// process id (SocketHandoverPath). The giving process connects to it, makes
// sure the listener is the process it means and runs as the same user, then
// passes the descriptor; the receiver answers with the descriptor number the
// socket has in its own process, which the giver returns. A peer that is not
// the expected process, or another user's, is refused before anything moves.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/process_watch.h"
#include "platform/sockets.h"

namespace platform {

// Where the process `pid` listens for sockets: in the user's private
// folder, where no other user can make names ($XDG_RUNTIME_DIR, else the
// per-user temporary folder). Empty when that folder is refused, with
// `error` (optional) naming it and why.
std::string SocketHandoverPath(int32_t pid, std::string* error = nullptr);

// Removes the names that receivers of processes that have ended left behind
// (a process that is killed cannot remove its own).
void RemoveEndedReceivers();

// The receiving side.
class SocketReceiver {
 public:
  // Starts listening at SocketHandoverPath of the calling process; removes
  // the names of ended receivers first.
  static std::unique_ptr<SocketReceiver> Listen(std::string* error = nullptr);
  // Stops listening and removes the name.
  ~SocketReceiver();
  SocketReceiver(const SocketReceiver&) = delete;
  SocketReceiver& operator=(const SocketReceiver&) = delete;

  // Waits at most `timeout_ms` for one process of the same user to hand over
  // a socket; the socket, now this process's own, or kNoSocket.
  Socket Receive(uint32_t timeout_ms, std::string* error = nullptr);
  // Makes a Receive that waits now, and every later one, return kNoSocket
  // at once: for another thread, once no socket is wanted any more.
  void Interrupt();
  const std::string& path() const { return path_; }

 private:
  SocketReceiver(Socket listener, std::string path, int wake_read, int wake_write);
  Socket listener_;
  std::string path_;
  int wake_read_, wake_write_;  // a pipe that Interrupt makes readable
};

// Which step of a hand-over failed.
enum class HandOverFailure {
  kNone,
  kReceiver,   // no receiver of `pid`, or the listener is not that process of this user
  kWithdrawn,  // the receiver was the right one, but the giver no longer meant it
  kPassing,    // the receiver was the right one, but the socket did not reach it
};

// The giving side: hands `socket` to the process `pid`, which must run as
// the calling user, waiting at most `timeout_ms` for each step. True with
// `descriptor_in_receiver` set on success; the caller keeps its own socket.
// On failure `failure` (when given) tells the step. `still_meant` (when
// given) is asked once the receiver is known to be the right one, just
// before the socket moves: false hands nothing over; and again at least
// every 100 ms while the giver waits for the receiver's answer: false ends
// the wait (kWithdrawn; the socket may have reached the receiver).
// `receiver` (when given) receives, on success, a watch on the very process
// that took the socket.
bool HandOverSocket(Socket socket, int32_t pid, uint32_t timeout_ms,
                    int32_t* descriptor_in_receiver, std::string* error = nullptr,
                    HandOverFailure* failure = nullptr,
                    const std::function<bool()>& still_meant = nullptr,
                    std::unique_ptr<ProcessWatch>* receiver = nullptr);

}  // namespace platform
