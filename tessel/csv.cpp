// Comma-separated fields of the luminaire definition file. Quotes are
// optional; a doubled quote inside a quoted field gives one quote. A field
// of any length is kept whole.
#include "tessel/csv.h"

namespace {

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && is_white(s[b])) ++b;
  while (e > b && is_white(s[e - 1])) --e;
  return s.substr(b, e - b);
}

}  // namespace

std::string get_csv_field(std::string& line) {
  std::string field;
  bool quoted = false;
  bool quote_pending = false;
  size_t i = 0;
  bool ended = false;
  for (; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\n') {
      ended = true;
      break;
    }
    if (c == '"') {
      if (quote_pending) {
        field += '"';
        quote_pending = false;
      } else if (i == 0) {
        quoted = true;
      } else {
        quote_pending = true;
      }
      continue;
    }
    if (c == ',' && (!quoted || quote_pending)) {
      ended = true;
      break;
    }
    field += c;
    quote_pending = false;
  }
  line = ended ? line.substr(i + 1) : std::string();
  return trimmed(field);
}
