// A stand-in for the meeting broker's web service, for trying the meeting
// modules by hand: the diagnostics host's broker tests, and the
// desktop-sharing service's connect, host and disconnect requests. It
// serves plain HTTP on 127.0.0.1 and answers every page in the broker's
// body form, four lines:
//
//   StatusCode=200
//   StatusText=none
//   Version=1
//   Details=key=value&key=value...
//
// The shared-desktop lookup ("/omno/SharedDesktopHostRequest.jsp") names a
// desktop to connect to directly: an echo peer that this program runs on a
// port of its own, which sends back what it is sent. Starting a shared
// desktop ("/omno/SharedDesktopStart.jsp") gives it an identifier and lets
// the service listen on its port itself. Every other page (the connection
// check, joins and leaves, reports, the proxy list, which lists no proxy,
// and log uploads) gets status 200 with no details. It checks nobody's
// identifiers: anyone is answered alike.
//
//   vmk_broker [port]      port 0 (the default) lets the system pick one
//
// It prints its address and serves until SIGTERM, SIGINT or SIGHUP. Unlike
// the test peers it is made of, it keeps no record of what it is asked:
// nothing of a connection stays once it has ended, so it serves for as long
// as it runs.
#include <cstdio>
#include <string>

#include "platform/sockets.h"
#include "platform/stop_signals.h"
#include "tests/peers/broker.h"
#include "tests/peers/echo_host.h"

int main(int argc, char** argv) {
  uint16_t port = 0;
  if (argc > 2 || (argc == 2 && !platform::ParsePort(argv[1], &port))) {
    std::fprintf(stderr, "usage: vmk_broker [port]\n");
    return 2;
  }
  // The stop requests are taken below; the peers' threads leave them alone.
  platform::HoldStopRequests();

  vmk_peers::ListenOptions desktop_options;
  desktop_options.keep_record = false;
  vmk_peers::EchoHost desktop;
  if (!desktop.start(desktop_options)) {
    std::fprintf(stderr, "vmk_broker: the echo desktop: %s\n", desktop.error().c_str());
    return 1;
  }
  vmk_peers::Broker broker;
  broker.answer("/omno/SharedDesktopHostRequest.jsp?",
                vmk_peers::Reply::Broker(
                    "200", "shareddesktopsid=1&shareddesktopname=desktop&directconnect=1"
                           "&hostgateway=127.0.0.1&hostport=" +
                               std::to_string(desktop.port())));
  broker.answer("/omno/SharedDesktopStart.jsp?",
                vmk_peers::Reply::Broker("200", "shareddesktopsid=1&shareddesktopname=desktop"
                                                "&firewall=y"));
  vmk_peers::ListenOptions options;
  options.port = port;
  options.keep_record = false;
  if (!broker.start(options)) {
    std::fprintf(stderr, "vmk_broker: cannot listen on 127.0.0.1:%u: %s\n", port,
                 broker.error().c_str());
    return 1;
  }
  std::printf("vmk_broker: serving http://127.0.0.1:%u/omno/; the desktop to connect to echoes "
              "on 127.0.0.1:%u\n",
              broker.port(), desktop.port());
  std::fflush(stdout);
  platform::WaitForStop(-1);
  return 0;
}
