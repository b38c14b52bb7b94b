// The far end of a connection for the targets that feed the network layer
// what a server or proxy sends: the input read as a flag byte and chunks,
// the chunks sent one at a time (each read by the client before the next
// goes out, so the client sees the chunk boundaries of the input), and the
// working folder with settings under which nothing leaves the machine and
// no wait is long.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/sockets.h"

class QnDevice;

namespace vmk_fuzz {

// The input of a peer: byte 0 holds the flags, byte 1 the separator, and the
// rest is split at each separator byte into the chunks (empty ones left
// out; at most `maxChunks`, the last keeps any further separators).
struct PeerInput {
  uint8_t flags = 0;
  std::vector<std::string> chunks;
};
PeerInput ReadPeerInput(const uint8_t* data, size_t size, size_t maxChunks);

// Two connected local sockets that keep the boundaries of what is sent:
// each receive returns at most one send's bytes, so that the client sees
// exactly the chunks of the input. False when they could not be made.
bool CreateChunkedPair(platform::Socket* ours, platform::Socket* theirs);

// Sends the chunks on `conn`, each only once `client` (the other end, in
// this process) has nothing left unread. Stops early when `stop` is set,
// when `other` (unless kNoSocket) becomes readable, or when the client reads
// nothing for two seconds. True when every chunk went out.
bool SendPaced(platform::Socket conn, platform::Socket client, platform::Socket other,
               const std::vector<std::string>& chunks, const std::atomic<bool>& stop);

// Changes into the scratch folder and writes its "qln.ini": no log lines
// (LogLevel 0), a one-second receive time-out, the proxy report taken as
// made, and a broker at 127.0.0.1 on a port that refuses every connection
// (a bound socket that never listens), then the given lines. False when the
// folder could not be prepared.
bool PrepareMeetingFolder(const std::vector<std::string>& lines = {});

// The folder above, silent reports, and the device that the network layer
// uses for the whole process; stops the process when any of it fails.
QnDevice* PrepareNetworkLayer();
// No proxy, no credentials, no model, and the flags that a request sets
// cleared.
void ResetProxyState(QnDevice* device);

// Runs `call` on our end of a chunked pair while a second thread sends the
// chunks on the other end (paced as SendPaced does) and then stops sending.
// True when the call left the socket as it was given.
bool WithChunkedPeer(const std::vector<std::string>& chunks,
                     const std::function<void(platform::Socket&)>& call);

// The status line that a text leaves: its first line (up to a NUL) without
// the line end, at most 127 characters.
std::string StatusLineOf(const std::string& text);

// A reply's or proxy answer's head: the text up to and including its first
// empty line (LF LF or LF CR LF), all of it when none came.
std::string HeadOf(const std::string& text);
// Where the head's refusal stands ("HTTP/1.x 407" before 403 before 502),
// or npos; `code` receives its three digits.
size_t RefusalIn(const std::string& head, std::string* code);

}  // namespace vmk_fuzz
