// The library's one entry: the application object of the stand-in reader.
#include "SketchUpReader/SkpInterfaces.h"
#include "standins/skp_reader/reader_objects.h"

extern "C" __attribute__((visibility("default"))) HRESULT GetSketchUpSkpApplication(IUnknown** application) {
  if (application == nullptr) return E_POINTER;
  *application = skp_standin::NewApplication();
  return S_OK;
}
