/*
 * Cleans texts taken from the model for use in the XML lines and in file names. The functions
 * share no state and return new strings, so they can be chained, as in
 * TextureFilePart(ModelText(name)).
 */
#include "Common/XMLExporter/ExportText.h"

#include "platform/paths.h"

std::string ModelText(BSTR text) {
  std::string narrow = platform::BstrToNarrow(text);
  const size_t end = narrow.find('\0');
  if (end != std::string::npos) narrow.resize(end);
  for (char& c : narrow) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return narrow;
}

std::string TextureFilePart(const std::string& file_name) { return platform::FileNameWithin(file_name); }

std::string SafeFileName(const std::string& name) {
  std::string safe = name;
  for (char& c : safe) {
    // Unsigned, because bytes from 0x80 up would be negative in a signed char and be replaced as
    // control characters.
    const unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        c = '_';
        break;
      default:
        if (u < 0x20 || u == 0x7f) c = '_';
    }
  }
  return safe;
}

std::string TrimText(const std::string& text) {
  const char* blanks = " \t\r\n\f\v";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}
