#include "converter/command_line.h"

namespace {

bool IsWhite(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string TrimLeft(const std::string& text) {
  size_t begin = 0;
  while (begin < text.size() && IsWhite(text[begin])) ++begin;
  return text.substr(begin);
}

std::string TrimRight(const std::string& text) {
  size_t end = text.size();
  while (end > 0 && IsWhite(text[end - 1])) --end;
  return text.substr(0, end);
}

std::string Trim(const std::string& text) { return TrimLeft(TrimRight(text)); }

// True when `pos` lies inside a double-quoted token. As for the tokens
// themselves, a quote opens one only where a token can begin (at the start
// of the line, after white space or right after a closing quote) and the
// next quote closes it; a quote inside an unquoted word opens nothing.
bool InsideQuotes(const std::string& line, size_t pos) {
  bool inside = false;
  bool token_start = true;
  for (size_t i = 0; i < pos; ++i) {
    char c = line[i];
    if (inside) {
      if (c == '"') {
        inside = false;
        token_start = true;
      }
    } else if (c == '"' && token_start) {
      inside = true;
    } else {
      token_start = IsWhite(c);
    }
  }
  return inside;
}

// The first occurrence of `text` that does not lie inside quotes.
size_t FindOutsideQuotes(const std::string& line, const std::string& text) {
  size_t pos = line.find(text);
  while (pos != std::string::npos && InsideQuotes(line, pos)) pos = line.find(text, pos + 1);
  return pos;
}

// Cuts the first unquoted occurrence of `text` out of the line; true when
// it stood after the line's first character.
bool CutSwitch(std::string& line, const std::string& text) {
  size_t pos = FindOutsideQuotes(line, text);
  if (pos == std::string::npos || pos == 0) return false;
  line.erase(pos, text.size());
  return true;
}

// Takes one token off the front of the line. A quoted token runs to the
// next quote; an unquoted one to the first blank. Without a closing quote
// or a blank the token is empty and the line unchanged, except that
// `take_unquoted_tail` takes an unquoted rest of the line as the token.
std::string TakeToken(std::string& line, bool take_unquoted_tail) {
  std::string token;
  if (!line.empty() && line[0] == '"') {
    size_t close = line.find('"', 1);
    if (close == std::string::npos) return token;
    token = line.substr(1, close - 1);
    line.erase(0, close + 1);
    return token;
  }
  size_t blank = line.find(' ');
  if (blank == std::string::npos) {
    if (take_unquoted_tail) {
      token = Trim(line);
      line.clear();
    }
    return token;
  }
  token = line.substr(0, blank);
  line.erase(0, blank + 1);
  return token;
}

// The words of the program's own switches. A trailing or repeated switch
// can be left where the output path stands; it never names the output.
bool IsSwitchWord(const std::string& word) {
  static const char* const kSwitchWords[] = {"-e", "-load_all_layers", "-incl_edge_lines",
                                             "-incl_views", "-progress"};
  for (const char* switch_word : kSwitchWords)
    if (word == switch_word) return true;
  return false;
}

}  // namespace

HalvornCommandLine ParseHalvornCommandLine(const std::string& command_line) {
  HalvornCommandLine result;
  std::string line = Trim(command_line);

  result.embed_textures = CutSwitch(line, " -e");
  result.load_all_layers = CutSwitch(line, " -load_all_layers");
  result.include_edge_lines = CutSwitch(line, " -incl_edge_lines");
  result.include_views = CutSwitch(line, " -incl_views");

  static const std::string kProgress = "-progress ";
  size_t progress = FindOutsideQuotes(line, kProgress);
  if (progress != std::string::npos && progress > 0) {
    std::string path = Trim(line.substr(progress + kProgress.size()));
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
    result.progress_path = path;
    line = TrimRight(line.substr(0, progress));
  }

  // A path that ends the line unquoted is taken as well: a model given
  // alone is a run without an output path, not a debug run.
  TakeToken(line, true);  // the program path
  line = TrimLeft(line);
  const bool model_ends_line = line.find(' ') == std::string::npos && (line.empty() || line[0] != '"');
  result.model_path = TakeToken(line, true);
  // A trailing switch word (a switch given twice) is no model: such a line
  // holds no model path.
  if (model_ends_line && IsSwitchWord(result.model_path)) result.model_path.clear();
  line = TrimLeft(line);
  result.output_path = TakeToken(line, true);
  if (IsSwitchWord(result.output_path)) result.output_path.clear();
  return result;
}

std::string BuildCommandLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (i > 0) line += ' ';
    bool quote = argument.empty();
    for (char c : argument) {
      if (IsWhite(c)) quote = true;
    }
    if (quote) {
      line += '"';
      line += argument;
      line += '"';
    } else {
      line += argument;
    }
  }
  return line;
}
