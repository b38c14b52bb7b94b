// Two meeting libraries in one process, each loaded on its own (RTLD_LOCAL),
// share no singleton or global of the shared code, neither with each other
// nor with the program that loads them, and show only their listed entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meeting/common/QnSettings.h"
#include "meeting/common/tests/exports/exports_probe.h"
#include "platform/html_help.h"
#include "platform/library.h"

namespace {

// Its address is what counts: it gives the loader a point inside this program.
void AnchorInThisProgram() {}

// Loads one probe library and wraps its entries in typed calls. The wrappers pick entries by
// index, so the order of the names in the constructor is part of the contract: entries[3], for
// example, must stay the settings path. After a failed load the wrappers must not be called, which
// is why the tests assert on the handle first.
struct ProbeLibrary {
  explicit ProbeLibrary(const std::string& name) {
    library = platform::LoadLibraryWithEntries(
        name, reinterpret_cast<const void*>(&AnchorInThisProgram),
        {"vmk_exports_probe_library", "vmk_exports_probe_settings",
         "vmk_exports_probe_set_settings_path", "vmk_exports_probe_settings_path",
         "vmk_exports_probe_show_help", "vmk_exports_probe_help_topics",
         "vmk_exports_probe_release"},
        &entries, &error);
  }
  // A failed load leaves the handle null, and then there is neither a singleton to release nor a
  // library to unload.
  ~ProbeLibrary() {
    if (!library) return;
    // The release entry is code of the library itself and must run while the library is still
    // loaded.
    reinterpret_cast<void (*)()>(entries[6])();
    platform::FreeLibrary(library);
  }
  const char* Library() const { return reinterpret_cast<VmkProbeText>(entries[0])(); }
  void* Settings() const { return reinterpret_cast<VmkProbePointer>(entries[1])(); }
  void SetPath(const char* path) const { reinterpret_cast<VmkProbeSetText>(entries[2])(path); }
  std::string Path() const { return reinterpret_cast<VmkProbeText>(entries[3])(); }
  void ShowHelp(const char* topic) const { reinterpret_cast<VmkProbeSetText>(entries[4])(topic); }
  int HelpTopics() const { return reinterpret_cast<VmkProbeCount>(entries[5])(); }

  platform::LibraryHandle library = nullptr;
  std::vector<void*> entries;
  std::string error;
};

// Both libraries are held loaded at once, so that a singleton or global they shared would show up
// as an equal pointer or a changed value.
TEST(MeetingLibraryExports, TwoLibrariesKeepTheirOwnSingletonsAndGlobals) {
  ProbeLibrary netprobe("vmk_exports_probe_netprobe.dll");
  ProbeLibrary deskbridge("vmk_exports_probe_deskbridge.dll");
  ASSERT_TRUE(netprobe.library) << netprobe.error;
  ASSERT_TRUE(deskbridge.library) << deskbridge.error;

  EXPECT_STREQ("Netprobe", netprobe.Library());
  EXPECT_STREQ("Deskbridge", deskbridge.Library());

  // The test program is the third holder of the shared code, so its own instance is compared with
  // both others.
  void* ours = QnSettings::GetInstance();
  EXPECT_NE(netprobe.Settings(), deskbridge.Settings());
  EXPECT_NE(ours, netprobe.Settings());
  EXPECT_NE(ours, deskbridge.Settings());
  // Read before the libraries get their paths, to show afterwards that neither call reached this
  // program's settings.
  const std::string our_path = QnSettings::GetInstance()->GetPath();
  netprobe.SetPath("netprobe.ini");
  deskbridge.SetPath("deskbridge.ini");
  EXPECT_EQ("netprobe.ini", netprobe.Path());
  EXPECT_EQ("deskbridge.ini", deskbridge.Path());
  EXPECT_EQ(our_path, QnSettings::GetInstance()->GetPath());

  // The platform layer inside each library is its own too.
  platform::ClearShownHelpTopics();
  // One topic shown through the first library must count 1 there, 0 in the second and leave this
  // program's own list empty.
  netprobe.ShowHelp("a.chm::/one.htm");
  EXPECT_EQ(1, netprobe.HelpTopics());
  EXPECT_EQ(0, deskbridge.HelpTopics());
  EXPECT_TRUE(platform::ShownHelpTopics().empty());
}

// Looks symbols up by their mangled names, since the dynamic symbol table holds C++ names in that
// form. A false case guards against an entry that leaks out of the version script.
TEST(MeetingLibraryExports, OnlyTheListedEntriesAndClassesAreSeen) {
  for (const char* name : {"vmk_exports_probe_netprobe.dll", "vmk_exports_probe_deskbridge.dll"}) {
    ProbeLibrary probe(name);
    ASSERT_TRUE(probe.library) << probe.error;
    struct Case {
      const char* symbol;
      bool seen;
    } cases[] = {
        {"_ZNK16VmkExportedProbe6AnswerEv", true},  // VmkExportedProbe::Answer() const
        {"_ZTV16VmkExportedProbe", true},           // its vtable
        {"_ZTI16VmkExportedProbe", true},           // its type information
        {"vmk_exports_probe_unlisted", false},
        {"_ZN10QnSettings11GetInstanceEv", false},  // the shared code stays inside
        {"kQnBuildVariant", false},
        {"_ZN8platform13ShowHelpTopicERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE", false},
    };
    for (const Case& c : cases)
      EXPECT_EQ(c.seen, platform::GetLibrarySymbol(probe.library, c.symbol) != nullptr)
          << name << ": " << c.symbol;
  }
}

}  // namespace
