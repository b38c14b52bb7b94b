// A library beside the program that lacks the reader's entry, for the
// binding's test of a missing entry.
extern "C" int VmkSkpReaderWithoutEntry() { return 0; }
