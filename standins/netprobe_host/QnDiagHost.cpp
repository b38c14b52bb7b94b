// The meeting client's local web host, as far as the diagnostics module needs
// one: it serves HTTP on 127.0.0.1, and for each request hands the query of
// its request line to "Netprobe.dll" through the module contract, with the
// accepted connection as the request's client socket. The module writes its
// page on that connection itself; a reply text that it returns (the help
// redirect) is sent by the host.
//
//   QnDiagHost [port]      port 0 (the default) lets the system pick one
//
// The current folder is the client's working folder: "qln.ini", the logs and
// the templates in "vclient/".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "meeting/common/QnDevice.h"
#include "meeting/common/QnModuleHost.h"
#include "platform/sockets.h"

namespace {

const char kModuleFile[] = "Netprobe.dll";
constexpr size_t kMaxHead = 8192;
constexpr uint32_t kReadWaitMs = 10000;

// Reads the request head, at most kMaxHead bytes; false when none arrives.
bool ReadHead(platform::Socket socket, std::string* head) {
  char buffer[1024];
  while (head->size() < kMaxHead) {
    if (head->find("\r\n\r\n") != std::string::npos || head->find("\n\n") != std::string::npos)
      return true;
    int error = 0;
    long n = platform::ReceiveSome(socket, buffer, sizeof buffer, kReadWaitMs, &error);
    if (n <= 0) return false;
    head->append(buffer, static_cast<size_t>(n));
  }
  return false;
}

// The query of "GET /path?query HTTP/1.x": the text after '?' up to the blank.
std::string QueryOf(const std::string& head) {
  std::string line = head.substr(0, head.find_first_of("\r\n"));
  size_t first = line.find(' ');
  if (first == std::string::npos) return "";
  size_t second = line.find(' ', first + 1);
  std::string target = line.substr(first + 1, second == std::string::npos
                                                  ? std::string::npos
                                                  : second - first - 1);
  size_t mark = target.find('?');
  return mark == std::string::npos ? "" : target.substr(mark + 1);
}

void SendText(platform::Socket socket, const std::string& status, const std::string& text) {
  platform::SendAll(socket, "HTTP/1.0 " + status + "\r\nContent-Type: text/plain\r\n\r\n" + text);
}

void Serve(platform::Socket client, QnDevice* device) {
  std::string head;
  if (!ReadHead(client, &head)) return;
  std::string query = QueryOf(head);
  QnModuleHost host(device);
  if (host.Load(kModuleFile) != QnModuleHost::kOk) {
    std::fprintf(stderr, "QnDiagHost: %s\n", host.GetError().c_str());
    SendText(client, "500 Internal Server Error", host.GetError() + "\n");
    return;
  }
  host.GetRequest()->m_nClientSocket = client;
  host.Execute(query.c_str());
  std::string reply = host.GetReplyText() ? host.GetReplyText() : "";
  host.Release();
  if (reply.compare(0, 5, "HTTP/") == 0) {
    // A redirect made by the module: its head, then the rest of the reply.
    platform::SendAll(client, reply);
  } else if (!reply.empty()) {
    SendText(client, "200 OK", reply);
  }
}

}  // namespace

int main(int argc, char** argv) {
  long port = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "usage: QnDiagHost [port]\n");
    return 2;
  }
  int error = 0;
  platform::Socket listener =
      platform::OpenTcpListener(platform::kIpv4Loopback, static_cast<uint16_t>(port), 8, &error);
  if (listener == platform::kNoSocket) {
    std::fprintf(stderr, "QnDiagHost: cannot listen on 127.0.0.1:%ld: %s\n", port,
                 platform::SocketErrorText(error).c_str());
    return 1;
  }
  uint16_t bound = 0;
  platform::LocalPort(listener, &bound);
  QnDevice device;
  device.LoadConfiguration();
  std::printf("QnDiagHost: serving http://127.0.0.1:%u/?operation=conntest\n", bound);
  std::fflush(stdout);
  while (true) {
    platform::Socket client = platform::AcceptSocket(listener, platform::kSocketWaitForever, &error);
    if (client == platform::kNoSocket) {
      // Out of descriptors or an aborted connection: try again a little later.
      std::fprintf(stderr, "QnDiagHost: accept: %s\n", platform::SocketErrorText(error).c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    Serve(client, &device);
    platform::ShutdownSocket(client, platform::ShutdownMode::Send);
    platform::CloseSocket(client);
  }
}
