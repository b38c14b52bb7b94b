// The binding of the model-reader library.
#pragma once
#include <string>

#include "SketchUpReader/SkpInterfaces.h"

class CSkpModelFactory {
 public:
  // Loads "VMK_SketchUpReader_60.dll" from the program's own folder and
  // gives its application object, holding one reference that passes to the
  // caller (ask it for ReaderApplication). Null when the library cannot be
  // loaded (reported: "Could not load: %s.\nTry re-installing the
  // application."), when it lacks the entry "GetSketchUpSkpApplication" (no
  // message), or when the entry gives no object. The library stays loaded
  // until the process ends.
  static IUnknown* GetSkpApplication();

  // The same for a library of another Windows name beside the program;
  // GetSkpApplication is LoadApplication(kSkpReaderLibraryName).
  static IUnknown* LoadApplication(const std::string& library_name);

  // What the last GetSkpApplication or LoadApplication call ran into, so
  // that a caller can tell the null results apart (only a library that
  // cannot be loaded shows a message of its own).
  enum class Outcome { Bound, LibraryNotLoaded, EntryMissing, NoApplication };
  static Outcome LastOutcome();
};
