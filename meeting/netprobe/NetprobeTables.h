// The fixed tables of the diagnostics module: its operations and the
// diagnosis texts of the connectivity test.
#pragma once

// At most this many operations of one query are run.
constexpr int MAX_OPS = 12;

enum NetprobeOp {
  kOpHttp = 0,
  kOpBrokerHttp = 1,
  kOpHttps = 2,
  kOpBrokerHttps = 3,
  kOpProxyInfo = 4,
  kOpVzProxy = 5,
  kOpSendLogs = 6,
  kOpPostFile = 7,
  kOpCount = 8
};

struct NetprobeOpEntry {
  const char* name;     // as the query names it
  const char* log_tag;  // logged when the operation starts
};

// Indexed by NetprobeOp.
extern const NetprobeOpEntry kNetprobeOps[kOpCount];

// The index of the operation named exactly so, or -1.
int NetprobeFindOp(const char* name);

// The diagnosis for 4 x (secure broker passed) + 2 x (plain broker passed) +
// 1 x (server passed); a "%s" in it stands for the tested server.
const char* NetprobeDiagnosisText(int index);
