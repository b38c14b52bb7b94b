/*
 * Builds an escaped copy of a text in one pass over the input, so the ampersands it adds are not
 * escaped again.
 */
#include "meeting/netprobe/QnHtml.h"

std::string QnHtmlEscape(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const char* p = text; *p; ++p) {
    switch (*p) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += *p;
    }
  }
  return out;
}
