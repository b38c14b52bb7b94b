/*
 * Keeps the process-wide state in one object and fills its text buffers through calls that are
 * given each buffer's size.
 */
#include "meeting/netprobe/NetprobeState.h"

#include "meeting/common/QnSettings.h"
#include "meeting/common/QnText.h"

const char kDiagServerSetting[] = "DiagServer";
const char kDiagServerDefault[] = "www.example.com";

NetprobeState& NetprobeGlobals() {
  // Constructed on the first call, so it is ready whichever caller comes first.
  static NetprobeState state;
  return state;
}

void SetCurrentOperation(const char* name) {
  QnCopyBounded(NetprobeGlobals().current_operation, sizeof NetprobeGlobals().current_operation,
                name);
}

void LoadDefaultServer() {
  NetprobeState& state = NetprobeGlobals();
  QnSettings::GetInstance()->GetSetting(kDiagServerSetting, kDiagServerDefault,
                                        state.default_server, sizeof state.default_server, false);
}
