// A probe library on the shared meeting code: its entries reach the
// library's own settings singleton, build variant and platform record.
#include "meeting/common/tests/exports/exports_probe.h"

#include "meeting/common/QnBuildVariant.h"
#include "meeting/common/QnSettings.h"
#include "platform/html_help.h"

#define PROBE_ENTRY extern "C" __attribute__((visibility("default")))

VmkExportedProbe::~VmkExportedProbe() = default;
int VmkExportedProbe::Answer() const { return 7; }

PROBE_ENTRY const char* vmk_exports_probe_library() { return kQnBuildVariant.library; }
PROBE_ENTRY void* vmk_exports_probe_settings() { return QnSettings::GetInstance(); }
PROBE_ENTRY void vmk_exports_probe_set_settings_path(const char* path) {
  QnSettings::GetInstance()->SetPath(path);
}
PROBE_ENTRY const char* vmk_exports_probe_settings_path() {
  return QnSettings::GetInstance()->GetPath();
}
PROBE_ENTRY void vmk_exports_probe_show_help(const char* topic) { platform::ShowHelpTopic(topic); }
PROBE_ENTRY int vmk_exports_probe_help_topics() {
  return static_cast<int>(platform::ShownHelpTopics().size());
}
// What a library does before it is unloaded: it lets its singleton go.
PROBE_ENTRY void vmk_exports_probe_release() { QnSettings::ReleaseInstance(); }
// Not in the version script: stays inside the library.
PROBE_ENTRY int vmk_exports_probe_unlisted() { return 1; }
