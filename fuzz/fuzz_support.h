// What the fuzz targets share: one private scratch folder per fuzzing
// process, file writing, and the split of one input into several files.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace vmk_fuzz {

// A fresh folder made once per process (removed when it ends); TMPDIR and
// REGISTRY_FILE point into it, so nothing outside it is ever written.
const std::string& Scratch();

// Makes the scratch folder the working folder, where the meeting code keeps
// its settings file and logs; false when it could not.
bool EnterScratch();

// Writes the bytes as the whole file; false when it could not.
bool WriteFile(const std::string& path, const std::string& bytes);

// Splits the input at each line "=====" into at most `count` parts (the
// last part keeps any further separators); missing parts are empty.
std::vector<std::string> SplitInput(const uint8_t* data, size_t size, size_t count);

// Reports of the error reporter go nowhere, so that a long run's output
// holds only the fuzzer's own lines.
void SilenceReports();

}  // namespace vmk_fuzz
