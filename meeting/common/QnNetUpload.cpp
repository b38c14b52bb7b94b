// The log upload: which files a name stands for, their size, and sending
// them piece by piece as the body of the multipart POST.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "meeting/common/QnBrokerPages.h"
#include "meeting/common/QnNetInternal.h"
#include "meeting/common/QnNetUtil.h"
#include "meeting/common/QnText.h"
#include "platform/file_status.h"

namespace {

// The log files that "_Vz_Logs.log" stands for, in upload order.
const char* const kLogFiles[] = {"qln.ini", "vzmeeting.log", "QnVzDebug.log", "QnDebug.log",
                                 "QnDebuglog.bak"};
const char kSettingsFile[] = "qln.ini";

bool IsSettingsFile(const char* name) { return std::strcmp(name, kSettingsFile) == 0; }

// The bytes of a regular file (never a FIFO or device, which could block).
bool RegularFileSize(const char* path, uint64_t* size) {
  platform::FileStatus status;
  if (platform::GetFileStatus(path, &status) != 0 || !status.regular) return false;
  *size = status.size;
  return true;
}

// The settings file as uploaded: the value of "DeviceKey" replaced by as
// many '*', so that its size stays what GetLogFilesSize counted.
void MaskDeviceKey(std::string* text) {
  size_t line = 0;
  while (line < text->size()) {
    size_t end = text->find('\n', line);
    if (end == std::string::npos) end = text->size();
    size_t equals = text->find('=', line);
    if (equals != std::string::npos && equals < end) {
      size_t k0 = line, k1 = equals;
      while (k0 < k1 && ((*text)[k0] == ' ' || (*text)[k0] == '\t')) ++k0;
      while (k1 > k0 && ((*text)[k1 - 1] == ' ' || (*text)[k1 - 1] == '\t')) --k1;
      if (QnEqualNoCase(text->data() + k0, k1 - k0, "DeviceKey")) {
        for (size_t i = equals + 1; i < end; ++i)
          if ((*text)[i] != '\r') (*text)[i] = '*';
      }
    }
    line = end + 1;
  }
}

// Sends one file through the buffer; returns the bytes read. `sent` becomes
// false when a piece did not go out.
long SendOneFile(char* buffer, size_t size, QnNetLink& link, const QnNetLogFile& file, bool* sent) {
  std::FILE* in = std::fopen(file.name, "rb");
  if (in == nullptr) return 0;
  uint64_t left = file.size;
  if (IsSettingsFile(file.name)) {
    std::string text;
    size_t n;
    while (left > 0 && (n = std::fread(buffer, 1, std::min<uint64_t>(size, left), in)) > 0) {
      text.append(buffer, n);
      left -= n;
    }
    std::fclose(in);
    MaskDeviceKey(&text);
    for (size_t at = 0; at < text.size() && *sent; at += size)
      *sent = link.Send(text.data() + at, std::min(text.size() - at, size));
    return static_cast<long>(text.size());
  }
  long total = 0;
  size_t n;
  while (*sent && left > 0 && (n = std::fread(buffer, 1, std::min<uint64_t>(size, left), in)) > 0) {
    total += static_cast<long>(n);
    left -= n;
    *sent = link.Send(buffer, n);
  }
  std::fclose(in);
  return total;
}

}  // namespace

std::vector<QnNetLogFile> QnNetLogFilesOf(const char* fileName) {
  std::vector<QnNetLogFile> files;
  if (fileName == nullptr) return files;
  uint64_t size = 0;
  if (std::strcmp(fileName, kQnAllLogsName) != 0) {
    if (RegularFileSize(fileName, &size)) files.push_back({fileName, size});
    return files;
  }
  for (const char* name : kLogFiles)
    if (RegularFileSize(name, &size)) files.push_back({name, size});
  return files;
}

uint64_t QnNetTotalSize(const std::vector<QnNetLogFile>& files) {
  uint64_t total = 0;
  for (const QnNetLogFile& file : files) total += file.size;
  return total;
}

long QnNetSendFiles(char* buffer, int size, QnNetLink& link, const std::vector<QnNetLogFile>& files,
                    bool* sent) {
  bool ok = true;
  long total = 0;
  if (buffer != nullptr && size > 0) {
    for (size_t i = 0; i < files.size() && ok; ++i)
      total += SendOneFile(buffer, static_cast<size_t>(size), link, files[i], &ok);
  }
  if (sent != nullptr) *sent = ok;
  return total;
}

int QnNetUtil::GetLogFilesSize(const char* fileName) {
  uint64_t total = QnNetTotalSize(QnNetLogFilesOf(fileName));
  // A body length must fit the Content-Length of the request.
  if (total > 0x7FFFFFFFu) return -1;
  return static_cast<int>(total);
}

int QnNetUtil::SendLogFiles(char* buffer, int size, platform::Socket socket,
                            const char* fileName) {
  QnNetLink link{&socket, nullptr};
  return static_cast<int>(QnNetSendFiles(buffer, size, link, QnNetLogFilesOf(fileName)));
}
