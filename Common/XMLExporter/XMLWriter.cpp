// The writer base: file, indentation and the line primitives.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Common/XMLExporter/XMLExporter.h"
#include "platform/paths.h"
#include "tessel/reporter.h"
#include "tessel/text_format.h"

namespace {

// The line being written, kept between lines so that its room is reused.
std::string& line_buffer() {
  thread_local std::string line;
  return line;
}

std::FILE* g_console = nullptr;

std::FILE* console() { return g_console != nullptr ? g_console : stdout; }

}  // namespace

void CXMLWriter::SetConsole(std::FILE* console) { g_console = console; }

HRESULT CXMLWriter::Export(const OLECHAR* file_name, ModelDocument* document) {
  const std::string name = platform::WideToNarrow(file_name);
  std::fprintf(console(), "File: %s\n", name.c_str());
  m_pDocument = document;
  if (!Open(name)) {
    std::fprintf(console(), "Cannot open file: %s\n", name.c_str());
    // The XML file goes into the temporary folder: a folder that cannot be
    // written (a read-only file system, no write right) is named, with the
    // system's reason, as a scene file that cannot be written is.
    const std::string reason = m_file.failure_reason();
    error_reporter.set_error_location(TZL_HERE, 0);
    error_reporter.report("Could not create the XML file %s in the temporary folder %s. Reason: %s.",
                          name.c_str(), platform::FolderOf(name).c_str(),
                          reason.empty() ? "unknown" : reason.c_str());
    return E_FAIL;
  }
  m_strFileName = name;
  std::fprintf(console(), "Filename %s\n", m_strFileName.c_str());
  m_bWriteFailed = false;
  HRESULT hr = S_OK;
  try {
    Print("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n");
    hr = WriteDocument();
  } catch (long code) {
    hr = static_cast<HRESULT>(code);
  }
  Close();
  // A file that did not reach the disk whole must not be converted.
  if (m_bWriteFailed) {
    error_reporter.set_error_location(TZL_HERE, 0);
    error_reporter.report("Could not write the XML file %s (is the disk full?). The export stopped.\n",
                          m_strFileName.c_str());
    if (SUCCEEDED(hr)) hr = E_FAIL;
  }
  return hr;
}

void CXMLWriter::StopAfterWriteFailure() {
  // Nothing more can reach the file: the walk stops here, however much of
  // the model is left, and the export fails.
  m_bWriteFailed = true;
  throw static_cast<long>(E_FAIL);
}

void CXMLWriter::SendWritten() {
  m_file.flush();
  StopOnWriteFailure();
}

bool CXMLWriter::Open(const std::string& file_name) {
  if (m_file.is_open()) Close();
  return m_file.open(file_name, true);
}

void CXMLWriter::Close() {
  if (!m_file.is_open()) return;
  if (m_file.has_error() || !m_file.close_checked()) m_bWriteFailed = true;
}

void CXMLWriter::Indent() {
  const size_t width = IndentWidth();
  if (width == 0) return;
  char* o = LineRoom(width + 32);
  LineDone(PutIndent(o, width));
}

void CXMLWriter::Print(const char* format, ...) {
  if (std::strchr(format, '%') == nullptr) {
    // A text without conversions is written as it stands; a line whose only
    // line feed ends it goes straight into the file's block.
    const size_t n = std::strlen(format);
    if (n > 0 && format[n - 1] == '\n' && std::memchr(format, '\n', n - 1) == nullptr) {
      PrintLine(std::string_view(format, n));
      return;
    }
    const size_t indent = IndentWidth();
    char* o = PutIndent(LineRoom(indent + 32), indent);
    LineDone(o);
    m_file.write_data(format, n);
    StopOnWriteFailure();
    return;
  }
  std::string& line = line_buffer();
  line.assign(IndentWidth(), ' ');
  va_list args;
  va_start(args, format);
  append_format(line, format, args);
  va_end(args);
  m_file.write_scratch(line);
  StopOnWriteFailure();
}

void CXMLWriter::PrintFixedXyzLong(std::string_view a, double x, std::string_view b, double y, std::string_view c,
                                   double z, std::string_view end) {
  std::string& line = line_buffer();
  line.assign(IndentWidth(), ' ');
  line += a;
  append_fixed(line, x, 8, 4);
  line += b;
  append_fixed(line, y, 8, 4);
  line += c;
  append_fixed(line, z, 8, 4);
  line += end;
  m_file.write_scratch(line);
  StopOnWriteFailure();
}

void CXMLWriter::PrintLine(std::string_view line) {
  const size_t indent = IndentWidth();
  char* o = PutIndent(LineRoom(indent + 32 + line.size()), indent);
  std::memcpy(o, line.data(), line.size());
  LineDone(o + line.size());
}

void CXMLWriter::WriteRaw(const char* format, ...) {
  std::string& line = line_buffer();
  line.clear();
  va_list args;
  va_start(args, format);
  append_format(line, format, args);
  va_end(args);
  m_file.write_scratch(line);
  StopOnWriteFailure();
}

int CXMLWriter::WritePoint(const char* name, const CPoint3d& point) {
  Print("<%s>%8.4lf %8.4lf %8.4lf</%s>\n", name, point.x, point.y, point.z, name);
  return 0;
}

int CXMLWriter::WriteVector(const char* name, const CPoint3d& vector) {
  Print("<%s>%g %g %g</%s>\n", name, vector.x, vector.y, vector.z, name);
  return 0;
}
