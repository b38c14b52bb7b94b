// Profile files on POSIX: our own reader and writer with the usual rules.
#include "platform/ini.h"
#include "platform/ascii.h"
#include "platform/paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace platform {
namespace {

std::string Trim(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.substr(begin, end - begin);
}

enum class ReadResult { Read, Missing, Failed };

// The file's lines without their line ends (CR LF or LF). Only a file that
// does not exist is Missing; one that cannot be opened or read, or that is no
// regular file (a FIFO or a device is never waited on), has Failed.
ReadResult ReadLines(const std::string& path, std::vector<std::string>* lines) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ReadResult::Failed;
  }
  std::string text;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return ReadResult::Failed;
    }
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines->push_back(line);
  }
  return ReadResult::Read;
}

// "[name]" gives name; false for any other line.
bool SectionName(const std::string& line, std::string* name) {
  std::string t = Trim(line);
  if (t.size() < 2 || t.front() != '[') return false;
  size_t close = t.find(']');
  if (close == std::string::npos) return false;
  *name = Trim(t.substr(1, close - 1));
  return true;
}

// "key=value" gives both, the key trimmed; false for lines without '='.
bool KeyLine(const std::string& line, std::string* key, std::string* raw_value) {
  std::string t = Trim(line);
  if (t.empty() || t[0] == ';') return false;
  size_t eq = t.find('=');
  if (eq == std::string::npos) return false;
  *key = Trim(t.substr(0, eq));
  *raw_value = t.substr(eq + 1);
  return true;
}

std::string CleanValue(const std::string& raw) {
  std::string v = Trim(raw);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

bool IniReadValue(const std::string& path, const std::string& section, const std::string& key,
                  std::string* value) {
  std::vector<std::string> lines;
  if (ReadLines(path, &lines) != ReadResult::Read) return false;
  bool seen_section = false, in_section = false;
  for (const std::string& line : lines) {
    std::string name, k, raw;
    if (SectionName(line, &name)) {
      if (seen_section) break;  // only the first section of that name counts
      in_section = EqualNoCaseAscii(name, section);
      seen_section = in_section;
      continue;
    }
    if (in_section && KeyLine(line, &k, &raw) && EqualNoCaseAscii(k, key)) {
      *value = CleanValue(raw);
      return true;
    }
  }
  return false;
}

size_t IniGetString(const std::string& path, const std::string& section, const std::string& key,
                    const char* default_value, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  std::string value;
  if (!IniReadValue(path, section, key, &value)) {
    // The default loses its trailing blanks only.
    value = default_value ? default_value : "";
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  }
  size_t n = value.size() < size - 1 ? value.size() : size - 1;
  std::memcpy(buffer, value.data(), n);
  buffer[n] = '\0';
  return n;
}

bool IniWriteValue(const std::string& given_path, const std::string& section,
                   const std::string& key, const std::string& value) {
  if (section.empty() || key.empty() || value.find_first_of("\r\n") != std::string::npos ||
      key.find_first_of("=\r\n") != std::string::npos)
    return false;
  // A linked file is written where the link leads, so that the link stays.
  std::string path = given_path;
  struct stat link_st;
  if (::lstat(given_path.c_str(), &link_st) == 0 && S_ISLNK(link_st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(given_path.c_str(), resolved) == nullptr) return false;
    path = resolved;
  }
  std::string folder = SystemFolderOf(path);
  int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return false;
  // Writers of the same folder take turns; readers see the old or the new
  // file whole, because the new one replaces it by a rename.
  if (::flock(dir_fd, LOCK_EX) != 0) {
    ::close(dir_fd);
    return false;
  }
  std::vector<std::string> lines;
  ReadResult read = ReadLines(path, &lines);
  if (read == ReadResult::Failed) {
    // Writing now would replace what could not be read.
    ::flock(dir_fd, LOCK_UN);
    ::close(dir_fd);
    return false;
  }
  bool existed = read == ReadResult::Read;
  mode_t mode = 0600;
  struct stat st;
  if (existed && ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

  const std::string entry = key + "=" + value;
  bool in_section = false, done = false, seen_section = false;
  size_t last_of_section = 0;  // index after the last non-blank line of the section
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    std::string name, k, raw;
    if (SectionName(lines[i], &name)) {
      if (in_section) break;
      if (!seen_section && EqualNoCaseAscii(name, section)) {
        in_section = seen_section = true;
        last_of_section = i + 1;
      }
      continue;
    }
    if (!in_section) continue;
    if (KeyLine(lines[i], &k, &raw) && EqualNoCaseAscii(k, key)) {
      // The key keeps the spelling it has in the file.
      lines[i] = k + "=" + value;
      done = true;
    } else if (!Trim(lines[i]).empty()) {
      last_of_section = i + 1;
    }
  }
  if (!done) {
    if (seen_section) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last_of_section), entry);
    } else {
      lines.push_back("[" + section + "]");
      lines.push_back(entry);
    }
  }

  std::string temp = path + ".tmpXXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  bool ok = fd >= 0;
  if (ok) {
    ::fchmod(fd, mode);
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    const char* p = text.data();
    size_t left = text.size();
    while (ok && left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else { p += n; left -= static_cast<size_t>(n); }
    }
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(name.data(), path.c_str()) != 0) ok = false;
    if (!ok) ::unlink(name.data());
  }
  ::flock(dir_fd, LOCK_UN);
  ::close(dir_fd);
  return ok;
}

}  // namespace platform
