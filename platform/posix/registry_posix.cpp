// The registry, kept in one text file in the regedit export format:
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Vellmark\VMK Ray Trace]
//   "Location"="/opt/vellmark/"
//   "Count"=dword:0000000a
//   "Path"=hex(2):25,00,48,00,4f,00,4d,00,45,00,25,00,00,00
//   @="the key's default value"
//
// Strings escape '\' and '"' with a backslash, as regedit writes them; a
// string holding a line break is written as hex(1) so that the file stays
// one value per line. Expandable strings are hex(2), UTF-16LE bytes with the
// terminating zero, wrapped with a trailing '\' like regedit does. Key paths
// and value names match without regard to ASCII case.
//
// The file is read afresh by every call, so that changes by other processes
// are seen. Lines may end in CR LF or LF; a UTF-8 or UTF-16LE byte-order mark
// is accepted. The file is written with CR LF line ends, as regedit writes
// it, in UTF-8. A write rewrites the whole file through a temporary file in
// the same folder and a rename, so a reader never sees half a file; writers
// take turns through a lock on "<file>.lock", so that two processes changing
// the registry at once both keep their change. A file whose first line is
// not a regedit header is never overwritten.
//
// Keys that every Windows registry has ("SOFTWARE" and a few more under each
// root) exist even when the file does not name them.
#include "platform/registry.h"
#include "platform/ascii.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace platform {

namespace {

// Render writes this header; Load accepts either one as the sign that the file may be rewritten.
const char kHeader[] = "Windows Registry Editor Version 5.00";
const char kOldHeader[] = "REGEDIT4";

const char* RootName(RegRoot root) {
  return root == RegRoot::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

// ---- UTF-8 and UTF-16LE ----------------------------------------------------

void AppendUtf8(std::string& out, uint32_t cp) {
  // The lead byte carries the top bits and each further byte six more: U+20AC takes the third
  // branch and becomes E2 82 AC. No branch tests for surrogates, so callers must keep them out.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// UTF-16LE bytes to UTF-8; what cannot be converted becomes '?'.
std::string Utf16LeToUtf8(const std::string& bytes) {
  std::string out;
  // The division drops an odd last byte.
  size_t n = bytes.size() / 2;
  auto unit = [&](size_t i) {
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                 (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  };
  for (size_t i = 0; i < n; ++i) {
    uint16_t u = unit(i);
    // A high and a low surrogate make one code point: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600. The extra ++i steps over the low half, which would otherwise count as a
    // lone surrogate and add a '?'.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      uint32_t cp = 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      AppendUtf8(out, cp);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out += '?';
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

// UTF-8 to UTF-16LE bytes; an invalid sequence becomes '?'.
std::string Utf8ToUtf16Le(const std::string& text) {
  std::string out;
  auto put = [&](uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>((u >> 8) & 0xFF);
  };
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t cp = 0;
    // Stays 0 for a byte that cannot begin a sequence, such as a stray 80, and so makes `ok` false
    // below.
    size_t len = 0;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    }
    // Tested before the loop, so that a sequence cut off by the end of the text is never read past
    // that end.
    bool ok = len > 0 && i + len <= text.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      // The smallest code point for each length, so that overlong forms fail: C0 80 decodes to 0,
      // which is below 0x80.
      static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
    }
    // Only one byte is skipped, so decoding can pick up again at the very next lead byte; C0 80
    // therefore gives two '?'.
    if (!ok) {
      put('?');
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // The reverse of the pairing in Utf16LeToUtf8: 0x1F600 less 0x10000 is 0xF600, which splits
      // into 0x3D and 0x200 and gives D83D DE00.
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
    i += len;
  }
  return out;
}

// ---- value texts -------------------------------------------------------------

std::string Escape(const std::string& text) {
  // Only the two characters that ReadQuoted treats as marks need a backslash: C:\a becomes C:\\a
  // and reads back unchanged.
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Reads a quoted text starting at line[pos] == '"'; pos ends after the
// closing quote. False when there is no closing quote.
bool ReadQuoted(const std::string& line, size_t& pos, std::string* out) {
  out->clear();
  ++pos;
  while (pos < line.size()) {
    char c = line[pos];
    // The character after a backslash is taken literally, whatever it is, so an escaped quote does
    // not end the text and \n yields a plain n.
    if (c == '\\' && pos + 1 < line.size()) {
      *out += line[pos + 1];
      pos += 2;
      continue;
    }
    if (c == '"') {
      ++pos;
      return true;
    }
    *out += c;
    ++pos;
  }
  return false;
}

// Gives 0 to 15 for a digit in either case, else -1, on which the callers refuse the whole data.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = LowerAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "aa,bb,cc" (blanks allowed, a trailing comma too) to bytes.
bool ParseHexBytes(const std::string& text, std::string* bytes) {
  bytes->clear();
  std::string compact;
  for (char c : text)
    if (c != ' ' && c != '\t') compact += c;
  size_t i = 0;
  while (i < compact.size()) {
    // Each byte needs exactly two digits: in "a,bb" the comma lands in the low digit's place and
    // fails. Empty text passes and gives no bytes.
    if (i + 1 >= compact.size()) return false;
    int hi = HexDigit(compact[i]);
    int lo = HexDigit(compact[i + 1]);
    if (hi < 0 || lo < 0) return false;
    *bytes += static_cast<char>(hi * 16 + lo);
    i += 2;
    if (i < compact.size()) {
      if (compact[i] != ',') return false;
      ++i;
    }
  }
  return true;
}

// Works on whole units, so the zero high byte of a last letter stays: 41 00 00 00 becomes 41 00.
// All trailing zero units go, not just one terminator.
std::string StripTrailingZeros16(std::string bytes) {
  if (bytes.size() % 2) bytes.pop_back();
  while (bytes.size() >= 2 && bytes[bytes.size() - 1] == 0 && bytes[bytes.size() - 2] == 0) bytes.resize(bytes.size() - 2);
  return bytes;
}

// The data part of a value line ("..." / dword:... / hex...:...) to a value.
bool ParseData(const std::string& data, RegValue* value) {
  *value = RegValue();
  if (!data.empty() && data[0] == '"') {
    size_t pos = 0;
    if (!ReadQuoted(data, pos, &value->text)) return false;
    value->type = RegType::String;
    return true;
  }
  std::string lower;
  // The tags match in any case; twelve characters are enough to tell them, so long hex data is not
  // copied in full.
  for (char c : data.substr(0, std::min<size_t>(data.size(), 12))) lower += LowerAscii(c);
  if (lower.compare(0, 6, "dword:") == 0) {
    std::string digits = data.substr(6);
    while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.pop_back();
    // Eight digits fill 32 bits, so the sum below cannot overflow.
    if (digits.empty() || digits.size() > 8) return false;
    uint32_t v = 0;
    for (char c : digits) {
      int d = HexDigit(c);
      if (d < 0) return false;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    value->type = RegType::Dword;
    value->dword = v;
    return true;
  }
  if (lower.compare(0, 3, "hex") != 0) return false;
  uint32_t type_number = static_cast<uint32_t>(RegType::Binary);
  size_t colon = data.find(':');
  if (colon == std::string::npos) return false;
  // A colon beyond index 3 means a type number in brackets: in "hex(2):" it is at 6, data[5] is
  // ')' and the loop reads index 4 alone. The test for colon < 6 refuses empty brackets.
  if (colon > 3) {
    if (data[3] != '(' || data[colon - 1] != ')' || colon < 6) return false;
    uint32_t n = 0;
    for (size_t i = 4; i + 1 < colon; ++i) {
      int d = HexDigit(data[i]);
      if (d < 0) return false;
      n = n * 16 + static_cast<uint32_t>(d);
    }
    type_number = n;
  }
  std::string bytes;
  if (!ParseHexBytes(data.substr(colon + 1), &bytes)) return false;
  value->type = static_cast<RegType>(type_number);
  switch (value->type) {
    case RegType::String:
    case RegType::ExpandString:
      value->text = Utf16LeToUtf8(StripTrailingZeros16(bytes));
      break;
    case RegType::Dword:
      if (bytes.size() != 4) return false;
      // The data holds the lowest byte first, so the loop runs from the last byte down: 0a 00 00
      // 00 gives 10.
      for (int i = 3; i >= 0; --i) value->dword = value->dword * 256 + static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
      break;
    // Types without a case of their own keep their raw bytes in `text`, with no conversion.
    default:
      value->text = bytes;
      break;
  }
  return true;
}

// Hex bytes as regedit writes them: "hex(2):25,00,...", lines wrapped
// before 80 columns with a trailing '\' and two blanks on the next line.
std::string FormatHex(const std::string& prefix_on_line, const std::string& tag, const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out = tag;
  size_t column = prefix_on_line.size() + tag.size();
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
    column += 2;
    if (i + 1 < bytes.size()) {
      out += ',';
      ++column;
      // A break comes only after a comma with another byte to follow, so the data never ends in
      // '\'. With "Path"=hex(2): the count starts at 14 and grows by 3 a byte, reaching 77 after
      // 21 bytes; later lines start at 2 and hold 25.
      if (column > 76) {
        out += "\\\r\n  ";
        column = 2;
      }
    }
  }
  return out;
}

// The counterpart of ParseData. `name_part` is not written to `data`; it only tells FormatHex how
// much of the first line is already taken.
bool FormatData(const std::string& name_part, const RegValue& value, std::string* data) {
  char buffer[32];
  switch (value.type) {
    case RegType::String: {
      // Any control character forces the hex form, a tab as much as a line break. The comparison
      // is unsigned, so UTF-8 bytes from 0x80 up stay in quotes.
      bool plain = true;
      for (char c : value.text)
        if (static_cast<unsigned char>(c) < 0x20) plain = false;
      if (plain) {
        *data = "\"" + Escape(value.text) + "\"";
      } else {
        *data = FormatHex(name_part, "hex(1):", Utf8ToUtf16Le(value.text) + std::string(2, '\0'));
      }
      return true;
    }
    case RegType::ExpandString:
      *data = FormatHex(name_part, "hex(2):", Utf8ToUtf16Le(value.text) + std::string(2, '\0'));
      return true;
    case RegType::Dword:
      std::snprintf(buffer, sizeof buffer, "dword:%08x", static_cast<unsigned>(value.dword));
      *data = buffer;
      return true;
    case RegType::Binary:
      *data = FormatHex(name_part, "hex:", value.text);
      return true;
    // Has no written form, so RegSetValue fails before anything is saved.
    case RegType::None:
      return false;
    default:
      std::snprintf(buffer, sizeof buffer, "hex(%x):", static_cast<unsigned>(value.type));
      *data = FormatHex(name_part, buffer, value.text);
      return true;
  }
}

// ---- the file's contents -------------------------------------------------------

struct Entry {
  std::string name;  // "" for the default value
  std::string data;  // as written after '='
};

struct Key {
  RegRoot root = RegRoot::LocalMachine;
  std::string path;  // below the root, without leading or trailing '\'
  std::vector<Entry> values;
};

// Save writes for Missing and Loaded only. The other two stop it, so that a file which could not
// be read or recognised is not replaced by the little that was loaded.
enum class LoadState { Missing, Loaded, Unreadable, Foreign };

struct Hive {
  LoadState state = LoadState::Missing;
  std::vector<Key> keys;

  // The pointer leads into `keys` and is no longer valid once a key is appended.
  Key* Find(RegRoot root, const std::string& path) {
    for (Key& k : keys)
      if (k.root == root && EqualNoCaseAscii(k.path, path)) return &k;
    return nullptr;
  }
  // The added '\' keeps SOFTWARE2 from counting as a child of SOFTWARE, and the size test keeps a
  // path from being its own child.
  bool HasChild(RegRoot root, const std::string& path) const {
    std::string prefix = path + "\\";
    for (const Key& k : keys)
      if (k.root == root && k.path.size() > prefix.size() && EqualNoCaseAscii(k.path.substr(0, prefix.size()), prefix))
        return true;
    return false;
  }
};

// Strips '\' at the two ends only; doubled ones inside the path remain, and RegCreateKey allows
// for them.
std::string NormalizeKeyPath(const std::string& key) {
  size_t b = 0, e = key.size();
  while (b < e && key[b] == '\\') ++b;
  while (e > b && key[e - 1] == '\\') --e;
  return key.substr(b, e - b);
}

// The empty path is the root itself. The names match only as whole paths, so keys below them must
// come from the file.
bool WellKnownKey(RegRoot root, const std::string& path) {
  static const char* const kMachine[] = {"SOFTWARE", "SYSTEM", "HARDWARE"};
  static const char* const kUser[] = {"Software", "Environment", "Control Panel"};
  if (path.empty()) return true;
  if (root == RegRoot::LocalMachine) {
    for (const char* k : kMachine)
      if (EqualNoCaseAscii(path, k)) return true;
  } else {
    for (const char* k : kUser)
      if (EqualNoCaseAscii(path, k)) return true;
  }
  return false;
}

// A key exists without a section of its own when it is well known or when the file names something
// below it: [...\A\B] makes A exist too.
bool KeyExistsIn(Hive& hive, RegRoot root, const std::string& path) {
  return WellKnownKey(root, path) || hive.Find(root, path) || hive.HasChild(root, path);
}

// `missing` tells a file that is not there, which a save may create, from one that is there but
// cannot be read.
bool ReadWholeFile(const std::string& path, std::string* contents, bool* missing) {
  *missing = false;
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) {
    *missing = (errno == ENOENT || errno == ENOTDIR);
    return false;
  }
  contents->clear();
  char buffer[8192];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) contents->append(buffer, n);
  // fread returns 0 at the end and on an error alike; without ferror a half-read file would pass
  // for a whole one and be saved back short.
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// Empty text gives one empty line, and a final '\n' adds one at the end; Load passes over both.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string TrimBlanks(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

bool ParseSection(const std::string& line, RegRoot* root, std::string* path, bool* deleted) {
  // The last ']' closes the section, so a key name may contain one itself.
  size_t close = line.rfind(']');
  if (line.size() < 2 || line[0] != '[' || close == std::string::npos) return false;
  std::string inner = line.substr(1, close - 1);
  *deleted = !inner.empty() && inner[0] == '-';
  if (*deleted) inner.erase(0, 1);
  size_t sep = inner.find('\\');
  // Without a '\' `sep` is npos, so all of `inner` is the root's name and the path is empty.
  if (!ParseRegRoot(inner.substr(0, sep), root)) return false;
  *path = sep == std::string::npos ? std::string() : NormalizeKeyPath(inner.substr(sep + 1));
  return true;
}

Hive Load(const std::string& file) {
  Hive hive;
  std::string raw;
  bool missing = false;
  if (!ReadWholeFile(file, &raw, &missing)) {
    hive.state = missing ? LoadState::Missing : LoadState::Unreadable;
    return hive;
  }
  std::string text;
  if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF && static_cast<unsigned char>(raw[1]) == 0xFE) {
    text = Utf16LeToUtf8(raw.substr(2));
  } else if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    text = raw.substr(3);
  } else {
    text = raw;
  }

  std::vector<std::string> lines = SplitLines(text);
  size_t i = 0;
  while (i < lines.size() && TrimBlanks(lines[i]).empty()) ++i;
  if (i == lines.size()) {
    // A file of no bytes may be filled by a save; one with only blanks or a byte-order mark is
    // Foreign and is left alone.
    hive.state = raw.empty() ? LoadState::Loaded : LoadState::Foreign;
    return hive;
  }
  std::string header = TrimBlanks(lines[i]);
  // Parsing goes on even for a Foreign file, so its values can be read; only Save refuses it.
  hive.state = (header == kHeader || header == kOldHeader) ? LoadState::Loaded : LoadState::Foreign;
  ++i;

  Key* current = nullptr;
  for (; i < lines.size(); ++i) {
    std::string line = TrimBlanks(lines[i]);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      RegRoot root;
      std::string path;
      bool deleted = false;
      // Reset first, so that values under a refused or deleted section are passed over and not
      // added to the key before it.
      current = nullptr;
      if (!ParseSection(line, &root, &path, &deleted)) continue;
      if (deleted) continue;  // a removal in an import file: nothing to keep
      // A repeated section continues the key that is already there. `current` is set anew after
      // each push_back, which may move the keys.
      current = hive.Find(root, path);
      if (!current) {
        hive.keys.push_back(Key{root, path, {}});
        current = &hive.keys.back();
      }
      continue;
    }
    if (!current) continue;
    Entry entry;
    size_t pos = 0;
    // The default value leaves entry.name empty, which ValueNamePart turns back into '@'.
    if (line[0] == '@') {
      pos = 1;
    } else if (line[0] == '"') {
      if (!ReadQuoted(line, pos, &entry.name)) continue;
    } else {
      continue;
    }
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos >= line.size() || line[pos] != '=') continue;
    std::string data = TrimBlanks(line.substr(pos + 1));
    // Hex data goes on over the next lines while a line ends in '\'.
    if (data.size() >= 3 && LowerAscii(data[0]) == 'h') {
      while (!data.empty() && data.back() == '\\' && i + 1 < lines.size()) {
        data.pop_back();
        data += TrimBlanks(lines[++i]);
      }
    }
    bool removed = data == "-";
    std::vector<Entry>& values = current->values;
    // The last line for a name wins: the earlier entry goes before the new one is added, and for
    // "name"=- the removal is all that happens.
    for (size_t k = 0; k < values.size(); ++k) {
      if (EqualNoCaseAscii(values[k].name, entry.name)) {
        values.erase(values.begin() + static_cast<long>(k));
        break;
      }
    }
    if (removed) continue;
    entry.data = data;
    values.push_back(entry);
  }
  return hive;
}

std::string ValueNamePart(const std::string& name) { return name.empty() ? "@" : "\"" + Escape(name) + "\""; }

std::string Render(const Hive& hive) {
  std::string out = std::string(kHeader) + "\r\n\r\n";
  for (const Key& k : hive.keys) {
    out += "[";
    out += RootName(k.root);
    if (!k.path.empty()) out += "\\" + k.path;
    out += "]\r\n";
    // Data goes out unchanged, wrapped lines included, since an Entry holds it in file form.
    for (const Entry& e : k.values) out += ValueNamePart(e.name) + "=" + e.data + "\r\n";
    out += "\r\n";
  }
  return out;
}

void MakeParentFolders(const std::string& file) {
  // The search starts at 1 to pass the leading '/': /a/b/c.reg makes /a and then /a/b. A failure
  // is not reported here; it shows when the caller opens its file.
  for (size_t pos = file.find('/', 1); pos != std::string::npos; pos = file.find('/', pos + 1)) {
    std::string folder = file.substr(0, pos);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

bool Save(const Hive& hive, const std::string& file_in) {
  if (hive.state == LoadState::Unreadable || hive.state == LoadState::Foreign) return false;
  std::string file = file_in;
  // Write through a link to the file it names, keeping the link.
  char resolved[PATH_MAX];
  struct stat st;
  bool existed = false;
  mode_t mode = 0600;
  // A rename onto a link would replace the link itself, hence the resolved name. stat then takes
  // the target's mode, so that a 0644 file is still 0644 afterwards.
  if (::lstat(file.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode) && ::realpath(file.c_str(), resolved)) file = resolved;
    if (::stat(file.c_str(), &st) == 0) {
      existed = true;
      mode = st.st_mode & 07777;
    }
  }
  if (!existed) MakeParentFolders(file);

  // A rename cannot cross file systems, which is why the temporary name extends the target's own
  // path.
  std::string temp = file + ".XXXXXX";
  // mkostemp writes the chosen name over the X's, so it needs a writable copy ending in zero.
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  std::string text = Render(hive);
  const char* p = text.data();
  size_t left = text.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // write may take fewer bytes than asked; the rest goes in the next round.
    p += n;
    left -= static_cast<size_t>(n);
  }
  // mkostemp makes the file with 0600, so the wanted mode must be set before the rename puts it in
  // place.
  if (ok && ::fchmod(fd, mode) != 0) ok = false;
  // The bytes must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(name.data(), file.c_str()) != 0) ok = false;
  if (!ok) ::unlink(name.data());
  return ok;
}

// Holds the writers' lock file while it lives; when no lock file can be
// made the write goes on unlocked (and most likely fails to save).
class WriteLock {
 public:
  explicit WriteLock(const std::string& file) {
    std::string lock = file + ".lock";
    // The lock needs a file of its own: each save replaces the registry file, and a lock on that
    // would stay with the replaced one.
    fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // On a first write the folder may not exist yet, so it is made and the open tried once more.
    if (fd_ < 0 && errno == ENOENT) {
      MakeParentFolders(file);
      fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~WriteLock() {
    // Closing the descriptor releases the lock; the lock file itself stays for the next writer.
    if (fd_ >= 0) ::close(fd_);
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  int fd_ = -1;
};

// Keeps this process's threads apart, readers included. Writers take it before the WriteLock; keep
// that order in new functions.
std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

// Takes only the full names, in any ASCII case. `root` may be null to just test a name, and is
// left alone on failure.
bool ParseRegRoot(const std::string& name, RegRoot* root) {
  RegRoot r;
  if (EqualNoCaseAscii(name, "HKEY_LOCAL_MACHINE")) {
    r = RegRoot::LocalMachine;
  } else if (EqualNoCaseAscii(name, "HKEY_CURRENT_USER")) {
    r = RegRoot::CurrentUser;
  } else {
    return false;
  }
  if (root) *root = r;
  return true;
}

// The first usable source wins: REGISTRY_FILE as it stands, an absolute XDG_CONFIG_HOME, then
// .config under HOME or under the home folder from the user database. Asked on each call, so a
// changed environment takes effect at once.
std::string RegistryFilePath() {
  const char* file = std::getenv("REGISTRY_FILE");
  if (file && *file) return file;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (config && config[0] == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    if (home && *home) {
      base = home;
    } else if (struct passwd* pw = ::getpwuid(::geteuid())) {
      base = pw->pw_dir ? pw->pw_dir : "";
    }
    base += "/.config";
  }
  return base + "/vellmark/registry.reg";
}

bool RegKeyExists(RegRoot root, const std::string& key) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  // A file that cannot be read gives an empty hive, in which only the well-known keys exist.
  Hive hive = Load(RegistryFilePath());
  return KeyExistsIn(hive, root, NormalizeKeyPath(key));
}

// False stands for a missing key, a missing value and data that ParseData refuses alike. `out` may
// be null to ask only whether a readable value is there.
bool RegReadValue(RegRoot root, const std::string& key, const std::string& name, RegValue* out) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Hive hive = Load(RegistryFilePath());
  Key* k = hive.Find(root, NormalizeKeyPath(key));
  if (!k) return false;
  for (const Entry& e : k->values) {
    if (!EqualNoCaseAscii(e.name, name)) continue;
    RegValue value;
    if (!ParseData(e.data, &value)) return false;
    if (out) *out = value;
    return true;
  }
  return false;
}

bool RegCreateKey(RegRoot root, const std::string& key) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  std::string file = RegistryFilePath();
  WriteLock write_lock(file);
  // Loaded under the lock, so that the change is applied to the newest file and not to a copy
  // another writer has since replaced.
  Hive hive = Load(file);
  std::string path = NormalizeKeyPath(key);
  if (path.empty()) return true;
  bool changed = false;
  size_t pos = 0;
  // Each pass takes a longer prefix, so parents get sections too: SOFTWARE\A\B adds SOFTWARE,
  // SOFTWARE\A and SOFTWARE\A\B where they are not yet listed.
  for (;;) {
    size_t sep = path.find('\\', pos);
    std::string level = path.substr(0, sep);
    // A level ending in '\' comes from a doubled separator and is no key of its own.
    if (!level.empty() && level.back() != '\\' && !hive.Find(root, level)) {
      hive.keys.push_back(Key{root, level, {}});
      changed = true;
    }
    if (sep == std::string::npos) break;
    pos = sep + 1;
  }
  return !changed || Save(hive, file);
}

bool RegSetValue(RegRoot root, const std::string& key, const std::string& name, const RegValue& value) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  std::string file = RegistryFilePath();
  WriteLock write_lock(file);
  Hive hive = Load(file);
  std::string path = NormalizeKeyPath(key);
  // Values go only into a key that exists; a caller must run RegCreateKey first for a new one.
  if (!KeyExistsIn(hive, root, path)) return false;
  std::string data;
  if (!FormatData(ValueNamePart(name) + "=", value, &data)) return false;
  Key* k = hive.Find(root, path);
  // The key may exist without a section, being well known or implied by a child, and gets one now.
  if (!k) {
    hive.keys.push_back(Key{root, path, {}});
    k = &hive.keys.back();
  }
  for (Entry& e : k->values) {
    // A match in another case keeps the spelling and the place the name already has in the file.
    if (EqualNoCaseAscii(e.name, name)) {
      e.data = data;
      return Save(hive, file);
    }
  }
  k->values.push_back(Entry{name, data});
  return Save(hive, file);
}

}  // namespace platform
