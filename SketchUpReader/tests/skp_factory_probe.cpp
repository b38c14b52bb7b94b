// Binds the model reader as the converter does: exit 0 when an application
// object came back, 3 when none did.
#include "SketchUpReader/SkpModelFactory.h"

int main() {
  IUnknown* application = CSkpModelFactory::GetSkpApplication();
  if (application == nullptr) return 3;
  application->Release();
  return 0;
}
