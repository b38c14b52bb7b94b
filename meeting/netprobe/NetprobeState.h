// What the diagnostics module keeps for the whole process (one set per
// library, unlocked: the library serves one call at a time).
#pragma once

struct NetprobeState {
  // N of the next diagtagN/valueN pair; 1 at the start of each call.
  int output_counter = 1;
  // The operation under way, sent with the reports.
  char current_operation[64] = {};
  // The query's querySID, valid during one call; empty when there is none.
  char query_sid[128] = {};
  // The web server that the HTTP and HTTPS tests reach when the query names
  // none: the setting "DiagServer".
  char default_server[256] = {};
};

NetprobeState& NetprobeGlobals();

// The setting that names the default test server, and its default.
extern const char kDiagServerSetting[];
extern const char kDiagServerDefault[];

void SetCurrentOperation(const char* name);
// Reads "DiagServer" into the state.
void LoadDefaultServer();
