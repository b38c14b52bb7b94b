// A second process for the socket hand-over tests: it listens for a socket,
// says on standard output when it is ready and which descriptor number it
// got, then answers one line read from that socket with "got:" and the line.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/socket_handover.h"
#include "platform/sockets.h"

int main() {
  std::string error;
  auto receiver = platform::SocketReceiver::Listen(&error);
  if (!receiver) {
    std::printf("error %s\n", error.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  platform::Socket socket = receiver->Receive(5000, &error);
  if (socket == platform::kNoSocket) {
    std::printf("error %s\n", error.c_str());
    return 1;
  }
  std::printf("socket %d\n", socket);
  std::fflush(stdout);
  std::string line;
  char c = 0;
  int receive_error = 0;
  while (c != '\n' && platform::ReceiveSome(socket, &c, 1, 5000, &receive_error) == 1) line += c;
  platform::SendAll(socket, "got:" + line);
  platform::CloseSocket(socket);
  return 0;
}
