/*
 * Streams a page to a socket while reading its template, so the whole page is never held in
 * memory. ConstructOutputFromTemplate opens the file, sends the headers if wanted, then passes
 * plain text to WriteOutput and each tag name to HandleTag, which writes the value found in the
 * table. The template, the socket and the table must be set before that call.
 */
#include "meeting/netprobe/OutputGenerator.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "meeting/common/QnLookupTable.h"
#include "meeting/common/QnPeerModule.h"
#include "meeting/common/QnText.h"
#include "platform/file_status.h"
#include "platform/files.h"

namespace {

const char kStatusLine[] = "HTTP/1.0 200 OK\n";
const char kContentType[] = "Content-Type: text/html\r\n\r\n";

// Reads the next piece of the template: up to and including a line feed, at
// most `size`-1 characters, a CR LF line end read as a line feed. False at
// the end of the file.
bool ReadPiece(std::FILE* file, char* piece, int size) {
  int n = 0;
  while (n < size - 1) {
    int c = std::fgetc(file);
    if (c == EOF) break;
    if (c == '\r') {
      // Looks one character ahead; a CR that no LF follows is kept, and the character after it is
      // put back.
      int next = std::fgetc(file);
      if (next == '\n')
        c = '\n';
      else if (next != EOF)
        std::ungetc(next, file);
    }
    piece[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  piece[n] = '\0';
  // A blank line still yields its line feed, so a count of 0 means the end of the file.
  return n > 0;
}

}  // namespace

std::FILE* OpenTemplateFile(const char* path) {
  if (path == nullptr) return nullptr;
  std::FILE* file = platform::OpenForReadingNoWait(path, "r");
  if (file == nullptr) return nullptr;
  platform::FileStatus status;
  // The check is made on the open file, not on the path, so it concerns the very file that will be
  // read.
  if (platform::GetOpenFileStatus(file, &status) != 0 || !status.regular) {
    std::fclose(file);
    return nullptr;
  }
  return file;
}

OutputGenerator::OutputGenerator()
    : m_pTags(nullptr),
      m_pTemplate(nullptr),
      m_bSendHeaders(false),
      m_Socket(platform::kNoSocket) {}

OutputGenerator::~OutputGenerator() { delete[] m_pTemplate; }

// The copy gets its own path text but shares the tag table, which must outlive both objects.
OutputGenerator::OutputGenerator(const OutputGenerator& other)
    : m_pTags(other.m_pTags),
      m_pTemplate(QnNewText(other.m_pTemplate)),
      m_bSendHeaders(other.m_bSendHeaders),
      m_Socket(other.m_Socket) {}

OutputGenerator& OutputGenerator::operator=(const OutputGenerator& other) {
  if (this != &other) {
    m_pTags = other.m_pTags;
    setTemplate(other.m_pTemplate);
    m_bSendHeaders = other.m_bSendHeaders;
    m_Socket = other.m_Socket;
  }
  return *this;
}

void OutputGenerator::setTemplate(const char* path) {
  // Copied before the old text is freed, so the generator's own getTemplate() result may be passed
  // in.
  char* copy = QnNewText(path);
  delete[] m_pTemplate;
  m_pTemplate = copy;
}

bool OutputGenerator::ConstructOutputFromTemplate() {
  // Refused before anything is written.
  std::FILE* file = OpenTemplateFile(m_pTemplate);
  if (file == nullptr) return false;
  if (m_bSendHeaders) {
    WriteOutput(kStatusLine, static_cast<int>(sizeof kStatusLine - 1));
    WriteOutput(kContentType, static_cast<int>(sizeof kContentType - 1));
  }
  char piece[kPieceSize + 1];
  while (ReadPiece(file, piece, sizeof piece)) {
    char* current = piece;
    // For "Hi [%a%]!" this sends "Hi ", then the value of "a", and leaves `current` at "!", which
    // is sent after the loop.
    for (;;) {
      char* open = std::strstr(current, "[%");
      if (open == nullptr) break;
      char* close = std::strstr(open + 2, "%]");
      // An opening mark with no closing one in the same piece is no tag; the text goes out
      // unchanged.
      if (close == nullptr) break;
      std::string before(current, static_cast<size_t>(open - current));
      if (!before.empty()) WriteOutput(before.c_str(), static_cast<int>(before.size()));
      char name[kTagNameSize + 1];
      size_t length = static_cast<size_t>(close - (open + 2));
      // Keeps the copy within `name`; the tag is still skipped whole, as `current` moves on from
      // `close`.
      if (length > kTagNameSize) length = kTagNameSize;
      std::memcpy(name, open + 2, length);
      name[length] = '\0';
      HandleTag(name);
      current = close + 2;
    }
    if (*current != '\0') WriteOutput(current, static_cast<int>(std::strlen(current)));
  }
  std::fclose(file);
  return true;
}

void OutputGenerator::HandleTag(const char* name) {
  // Without a table each tag is replaced by an empty text.
  const char* value = m_pTags != nullptr ? m_pTags->GetValue(name) : "";
  WriteOutput(value, static_cast<int>(std::strlen(value)));
}

void OutputGenerator::WriteOutput(const char* text, int /*length*/) {
  if (text == nullptr) return;
  QnPeerModule::SendBuffer(text, static_cast<int>(std::strlen(text)), m_Socket);
}
