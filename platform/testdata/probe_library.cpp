// A small library that the platform tests load beside the test program.
extern "C" __attribute__((visibility("default"))) int vmk_probe_answer() { return 42; }
