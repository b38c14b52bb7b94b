// Outside texts on the module's HTML pages.
#pragma once
#include <string>

// The text with '&', '<', '>', '"' and '\'' written as character entities,
// so that a value from a peer or a query shows as text and never as markup.
// A null text gives an empty one.
std::string QnHtmlEscape(const char* text);
