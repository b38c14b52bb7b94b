// The stand-in reader's objects over a loaded model.
#pragma once
#include "SketchUpReader/SkpInterfaces.h"

namespace skp_standin {

// A new application object (one reference), as the library's entry gives it.
IUnknown* NewApplication();

}  // namespace skp_standin
