/*
 * Turns the text values of a query into names and paths the module can use, and holds the
 * diagnosis texts. NetprobeOpList only splits the operation value; a name the module does not know
 * comes back like the others, and NetprobeKnowsOp tells them apart. Nothing here keeps state
 * between calls, so the functions need no order.
 */
#include "meeting/netprobe/NetprobeTables.h"

#include <cstring>

// A row's position is the index NetprobeFindOp returns, so the rows must follow the order of
// NetprobeOp. A row left out would hold a null name, which strcmp cannot take.
const NetprobeOpEntry kNetprobeOps[kOpCount] = {
    {"http", "DIAG_HTTP"},
    {"brkhttp", "DIAG_HTTP_BROKER"},
    {"https", "DIAG_HTTPS"},
    {"brkhttps", "DIAG_HTTPS"},
    {"proxyinfo", "DIAG_PROXY_INFO"},
    {"vzproxy", "DIAG_VZPROXY_CONNECT_FAIL"},
    {"sendlogs", "DIAG_LOG_ATTACHMENT_FAIL"},
    {"postfile", "DIAG_LOG_POST_FILE"},
};

int NetprobeFindOp(const char* name) {
  if (name == nullptr) return -1;
  for (int i = 0; i < kOpCount; ++i)
    if (std::strcmp(kNetprobeOps[i].name, name) == 0) return i;
  return -1;
}

const char kNetprobeConnTest[] = "conntest";
const char kNetprobeDisplayHelp[] = "displayhelp";

bool NetprobeKnowsOp(const std::string& name) {
  return NetprobeFindOp(name.c_str()) >= 0 || name == kNetprobeConnTest ||
         name == kNetprobeDisplayHelp;
}

std::vector<std::string> NetprobeOpList(const char* value, bool* exceeded) {
  // The operation list holds at most this many characters.
  constexpr size_t kOperationListMax = 127;
  std::string list = value != nullptr ? value : kNetprobeConnTest;
  // The cut may fall inside a name; its remaining part is then returned as a name.
  if (list.size() > kOperationListMax) list.resize(kOperationListMax);
  std::vector<std::string> names;
  *exceeded = false;
  size_t pos = 0;
  // "http,,https" has 11 characters: pos 0 gives "http", pos 5 an empty name that is skipped, pos
  // 6 "https"; then pos is 12 and the loop ends.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    std::string name = list.substr(pos, comma - pos);
    pos = comma + 1;
    if (name.empty()) continue;
    // Tested after the skip of empty names, so commas trailing the twelfth name do not count as
    // exceeding.
    if (static_cast<int>(names.size()) == MAX_OPS) {
      *exceeded = true;
      break;
    }
    names.push_back(name);
  }
  return names;
}

const char kNetprobeTemplateFolder[] = "vclient/";
const char kNetprobeDiagOutputTemplate[] = "vclient/diagoutput.htx";
const char kNetprobeProxyInfoTemplate[] = "vclient/proxyinfo.htx";
const char kNetprobeHttpDiagnosticTemplate[] = "vclient/httpdiagnostic.htx";

std::string NetprobeNamedTemplate(const char* value) {
  constexpr size_t kTemplatePathMax = 127;
  if (value == nullptr || value[0] == '\0') return "";
  bool only_dots = true;
  for (const char* p = value; *p; ++p) {
    char c = *p;
    // Neither '/' nor '\' is accepted, so the name cannot lead into another folder.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return "";
    if (c != '.') only_dots = false;
  }
  // "." and ".." pass the character test but name folders.
  if (only_dots) return "";
  std::string path = std::string(kNetprobeTemplateFolder) + value;
  if (path.size() > kTemplatePathMax) path.resize(kTemplatePathMax);
  return path;
}

namespace {

// Row 5 is 4 + 1: the secure broker and the server passed, the plain broker failed.
const char* const kDiagnoses[8] = {
    "<font color=\"red\">Cannot connect to any sites. Please Check your internet "
    "connection.</font>",
    "<font color=\"red\">Can connect to %s, but cannot connect to the broker.  Your network may "
    "filter by domain names.  Please ask your network administrator.</font>",
    "<font color=\"red\">Can connect to broker , but cannot connect to %s.  Unable to make secure "
    "connection to broker.  Your internet connection may be unstable.  Please run diagnostic "
    "again.</font>",
    "<font color=\"red\">Cannot make secure(https) connection to the broker.  Ask your Network "
    "Administrator if https is blocked.</font>",
    "<font color=\"red\">Can connect to the broker only through a secure connection(https).  Your "
    "internet connection may be unstable.  Please run diagnostic again.</font>",
    "<font color=\"red\">Can connect to the broker only through a secure connection(https).  Your "
    "internet connection may be unstable.  Please run diagnostic again.</font>",
    "Connectivity looks ok to Broker, although not to specified HTTP server.  Restart "
    "application and attempt to register again.",
    "Connectivity looks ok.   If you are still having trouble connecting restart the "
    "application.",
};

}  // namespace

const char* NetprobeDiagnosisText(int index) {
  if (index < 0 || index > 7) return "";
  return kDiagnoses[index];
}
