// An HTML page from a template file: each tag "[%" name "%]" is replaced by
// the value of that name in a tag table, and the page goes straight to the
// client connection of the request, optionally behind a minimal HTTP header.
// Values are written as they are: a caller that puts outside text into the
// table escapes it first.
#pragma once
#include <cstdio>

#include "meeting/common/QnExport.h"
#include "platform/sockets.h"

class QnLookupTable;

// Opens a template file for reading as text: null when it cannot be opened
// or is no regular file (a folder or a FIFO is refused as a missing one is,
// without waiting on it). The caller closes it.
std::FILE* OpenTemplateFile(const char* path);

class QN_EXPORT OutputGenerator {
 public:
  static constexpr int kPieceSize = 255;  // a longer template line arrives in pieces
  static constexpr int kTagNameSize = 32;

  OutputGenerator();
  ~OutputGenerator();
  OutputGenerator(const OutputGenerator& other);
  OutputGenerator& operator=(const OutputGenerator& other);

  void setSendHeaders(bool sendHeaders) { m_bSendHeaders = sendHeaders; }
  bool getSendHeaders() const { return m_bSendHeaders; }
  // Keeps a copy of the path.
  void setTemplate(const char* path);
  const char* getTemplate() const { return m_pTemplate; }
  void setSocket(const platform::Socket& socket) { m_Socket = socket; }
  platform::Socket getSocket() const { return m_Socket; }

  // False when the template cannot be opened or is no regular file (nothing
  // is written), true after the whole template was written.
  bool ConstructOutputFromTemplate();

  // The table whose values fill the tags; set by its owner, not owned.
  QnLookupTable* m_pTags;

 protected:
  // Writes the tag's value (nothing for a tag the table lacks).
  virtual void HandleTag(const char* name);
  // Sends the text up to its terminator on the socket; `length` is not used.
  virtual void WriteOutput(const char* text, int length);

 private:
  char* m_pTemplate;
  bool m_bSendHeaders;
  platform::Socket m_Socket;
};
