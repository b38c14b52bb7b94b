// The fixed tables of the diagnostics module: its operations and the
// diagnosis texts of the connectivity test.
#pragma once
#include <string>
#include <vector>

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

// The two operations beside the table: the whole connectivity test (also
// what a query without "operation" runs) and the help reply.
extern const char kNetprobeConnTest[];
extern const char kNetprobeDisplayHelp[];
// True for a name of the table and for the two beside it.
bool NetprobeKnowsOp(const std::string& name);

// The operations a query's "operation" value (null: none given) runs, in
// order: "conntest" when none is given, the value's first 127 characters
// split at ',', empty names left out, at most MAX_OPS. `exceeded` tells
// that more were named.
std::vector<std::string> NetprobeOpList(const char* value, bool* exceeded);

// The folder of the host's page templates, and the page of each kind that
// an operation's result is shown on when the query names no template.
extern const char kNetprobeTemplateFolder[];
extern const char kNetprobeDiagOutputTemplate[];
extern const char kNetprobeProxyInfoTemplate[];
extern const char kNetprobeHttpDiagnosticTemplate[];
// The template that a query's "template" value names: a bare file name
// (letters, digits, '.', '_' and '-', not dots alone) in the template
// folder, the path at most 127 characters. "" for a null value and for one
// that is no bare file name, which names no template.
std::string NetprobeNamedTemplate(const char* value);

// The diagnosis for 4 x (secure broker passed) + 2 x (plain broker passed) +
// 1 x (server passed); a "%s" in it stands for the tested server.
const char* NetprobeDiagnosisText(int index);
