#include "SketchUpReader/SkpModelFactory.h"

#include "platform/library.h"
#include "tessel/reporter.h"

namespace {

CSkpModelFactory::Outcome last_outcome = CSkpModelFactory::Outcome::Bound;

}  // namespace

CSkpModelFactory::Outcome CSkpModelFactory::LastOutcome() { return last_outcome; }

IUnknown* CSkpModelFactory::GetSkpApplication() { return LoadApplication(kSkpReaderLibraryName); }

IUnknown* CSkpModelFactory::LoadApplication(const std::string& library_name) {
  // The anchor is a function of our own module, so the library is looked for
  // beside the program that holds this binding.
  platform::LibraryHandle library = platform::LoadLibraryBesideModule(
      library_name, reinterpret_cast<const void*>(&CSkpModelFactory::LoadApplication));
  if (library == nullptr) {
    last_outcome = Outcome::LibraryNotLoaded;
    error_reporter.set_error_location(TZL_HERE, 0);
    error_reporter.report("Could not load: %s.\nTry re-installing the application.", library_name.c_str());
    return nullptr;
  }
  // The library is never freed: objects it made may live until the process ends.
  void* entry = platform::GetLibrarySymbol(library, kSkpReaderEntryName);
  if (entry == nullptr) {
    last_outcome = Outcome::EntryMissing;
    return nullptr;
  }
  auto get_application = reinterpret_cast<GetSketchUpSkpApplicationFunction>(entry);
  IUnknown* application = nullptr;
  get_application(&application);
  last_outcome = application ? Outcome::Bound : Outcome::NoApplication;
  return application;
}
