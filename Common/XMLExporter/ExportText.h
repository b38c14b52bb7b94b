// Text helpers of the exporter: model texts for the XML file and file names
// taken from the model.
#pragma once
#include <string>

#include "platform/com.h"

// A text of the model in the file's narrow form. It ends at a 0 character,
// and a carriage return or line feed becomes a blank: each element of the
// file must stay on its own line.
std::string ModelText(BSTR text);

// ASCII case folding only.

// The file part of a file name given by the reader (after the last '\' or
// '/'); "." and ".." give "". Such a name never leaves the image folder.
std::string TextureFilePart(const std::string& file_name);

// A name usable as one file name: '\', '/', ':', '*', '?', '"', '<', '>',
// '|' and control characters become '_'.
std::string SafeFileName(const std::string& name);

// White space removed at both ends.
std::string TrimText(const std::string& text);
