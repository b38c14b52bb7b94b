// The library's entries under the module contract, and what it does when it
// is loaded and unloaded.
#include "meeting/common/QnLog.h"
#include "meeting/common/QnModule.h"
#include "meeting/common/QnNetUtil.h"
#include "meeting/common/QnSettings.h"
#include "meeting/netprobe/Netprobe.h"
#include "meeting/netprobe/QnFilePair.h"

QN_DEFINE_MODULE_ENTRIES(Netprobe, "$Revision: 1.22 $")

namespace {

__attribute__((constructor)) void NetprobeAttach() { SelectUserAgent(); }

__attribute__((destructor)) void NetprobeDetach() {
  QnLog::GetInstance()->Log("DETACHING", QnLog::kVerbose);
  QnFilePair::ReleaseInstance();
  QnSettings::ReleaseInstance();
  QnLog::GetInstance()->Log("done release in dllmain", QnLog::kVerbose);
  QnLog::ReleaseInstance();
}

}  // namespace
