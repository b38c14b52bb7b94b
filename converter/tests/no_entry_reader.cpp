// A model-reader library without the application entry, for the run test
// of a reader that cannot be bound.
extern "C" int VmkReaderWithoutEntry() { return 0; }
