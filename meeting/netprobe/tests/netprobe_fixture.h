// The built diagnostics library, driven the way its host drives it: loaded
// through the module host, its client socket one end of a socket pair that
// the test reads back. The peers run in the test program's own network
// namespace, the web server on the fixed ports 80 and 443.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "meeting/common/QnDevice.h"
#include "meeting/common/tests/test_support.h"
#include "tests/peers/broker.h"
#include "tests/peers/ds_proxy.h"
#include "tests/peers/pki.h"

struct NetprobeAnswer {
  std::string page;   // what the module wrote on the client socket
  std::string reply;  // the reply text it returned ("" for none)
};

class NetprobeTest : public MeetingTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts what the test needs: the web server on 80 and 443, the broker
  // (plain and secure). A peer left out makes its tests fail to connect;
  // StopPeers ends them all.
  void StartWeb();
  void StartBroker();
  void StartSecureBroker();
  void StopPeers();
  // Writes "qln.ini" for the peers started so far (a missing broker gets a
  // port on which nothing listens), with `extra` lines ("key=value", which
  // replace a default of the same key), and loads the
  // host's device from it.
  void Configure(const std::vector<std::string>& extra = {});

  // One request through the module host.
  NetprobeAnswer Run(const std::string& query);

  // The ReportDiagnostics queries that the broker received.
  std::vector<std::string> Reports() const;
  // The broker requests whose target starts with `prefix`.
  std::vector<std::string> BrokerTargets(const std::string& prefix) const;
  // True when a main-log line holds `text` (and `detail`, when given).
  bool Logged(const std::string& text, const std::string& detail = "") const;

  // A template of the test's own in "vclient": "name=value" for the tags of
  // every page.
  static const char kTagsTemplate[];

  std::unique_ptr<vmk_peers::TestPki> pki_;
  // Made anew by each start; null until then.
  std::unique_ptr<vmk_peers::Broker> web_;            // port 80
  std::unique_ptr<vmk_peers::Broker> secure_web_;     // port 443, TLS
  std::unique_ptr<vmk_peers::Broker> broker_;
  std::unique_ptr<vmk_peers::Broker> secure_broker_;
  vmk_peers::DsProxy ds_proxy_;
  std::unique_ptr<QnDevice> device_;
};
