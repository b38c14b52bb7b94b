// The writer base: file, indentation and the line primitives.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Common/XMLExporter/XMLExporter.h"
#include "tessel/reporter.h"
#include "tessel/text_format.h"

namespace {

// The line being written, kept between lines so that its room is reused.
std::string& line_buffer() {
  thread_local std::string line;
  return line;
}

}  // namespace

HRESULT CXMLWriter::Export(const OLECHAR* file_name, ModelDocument* document) {
  const std::string name = platform::WideToNarrow(file_name);
  std::printf("File: %s\n", name.c_str());
  m_pDocument = document;
  if (!Open(name)) {
    std::printf("Cannot open file: %s\n", name.c_str());
    return E_FAIL;
  }
  m_strFileName = name;
  std::printf("Filename %s\n", m_strFileName.c_str());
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

void CXMLWriter::StopOnWriteFailure() {
  if (!m_file.has_error()) return;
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
  if (m_nIndent <= 0) return;
  const std::string blanks(static_cast<size_t>(m_nIndent) * 2, ' ');
  m_file.write_data(blanks.data(), blanks.size());
}

void CXMLWriter::Print(const char* format, ...) {
  // The indentation and the text go to the file in one piece.
  const size_t indent = m_nIndent > 0 ? static_cast<size_t>(m_nIndent) * 2 : 0;
  if (std::strchr(format, '%') == nullptr) {
    // A text without conversions is written as it stands.
    const size_t n = std::strlen(format);
    char small[256];
    if (indent + n <= sizeof small) {
      std::memset(small, ' ', indent);
      std::memcpy(small + indent, format, n);
      m_file.write_data(small, indent + n);
      StopOnWriteFailure();
      return;
    }
  }
  std::string& line = line_buffer();
  line.assign(m_nIndent > 0 ? static_cast<size_t>(m_nIndent) * 2 : 0, ' ');
  va_list args;
  va_start(args, format);
  append_format(line, format, args);
  va_end(args);
  m_file.write_scratch(line);
  StopOnWriteFailure();
}

void CXMLWriter::PrintFixedXyz(std::string_view a, double x, std::string_view b, double y, std::string_view c,
                               double z, std::string_view end) {
  const size_t indent = m_nIndent > 0 ? static_cast<size_t>(m_nIndent) * 2 : 0;
  const size_t na = a.size(), nb = b.size(), nc = c.size(), nend = end.size();
  char small[512];
  // Huge values, NaN and infinity have longer texts: the general way.
  const bool short_numbers = std::fabs(x) < 1e14 && std::fabs(y) < 1e14 && std::fabs(z) < 1e14;
  if (!short_numbers || indent + na + nb + nc + nend + 3 * 64 > sizeof small) {
    std::string& line = line_buffer();
    line.assign(indent, ' ');
    line += a;
    append_fixed(line, x, 8, 4);
    line += b;
    append_fixed(line, y, 8, 4);
    line += c;
    append_fixed(line, z, 8, 4);
    line += end;
    m_file.write_scratch(line);
    StopOnWriteFailure();
    return;
  }
  // Built on the stack: these lines are most of the file.
  char* o = small;
  std::memset(o, ' ', indent);
  o += indent;
  std::memcpy(o, a.data(), na);
  o += na;
  o += write_fixed(o, x, 8, 4);
  std::memcpy(o, b.data(), nb);
  o += nb;
  o += write_fixed(o, y, 8, 4);
  std::memcpy(o, c.data(), nc);
  o += nc;
  o += write_fixed(o, z, 8, 4);
  std::memcpy(o, end.data(), nend);
  o += nend;
  m_file.write_line(small, static_cast<size_t>(o - small));
  StopOnWriteFailure();
}

void CXMLWriter::PrintLine(std::string_view line) {
  const size_t indent = m_nIndent > 0 ? static_cast<size_t>(m_nIndent) * 2 : 0;
  char small[256];
  if (indent + line.size() > sizeof small) {
    Print("%.*s", static_cast<int>(line.size()), line.data());
    return;
  }
  for (size_t i = 0; i < indent; ++i) small[i] = ' ';
  std::memcpy(small + indent, line.data(), line.size());
  m_file.write_line(small, indent + line.size());
  StopOnWriteFailure();
}

void CXMLWriter::WriteBytes(const char* bytes, size_t size) {
  m_file.write_data(bytes, size);
  StopOnWriteFailure();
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

void CXMLWriter::OpenBlock() {
  PrintLine("{\n");
  ++m_nIndent;
}

void CXMLWriter::CloseBlock() {
  if (m_nIndent > 0) --m_nIndent;
  PrintLine("}\n");
}
