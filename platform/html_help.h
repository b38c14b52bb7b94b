// Showing a topic of a compiled help file. There is no help viewer here: the
// request is recorded, and tests read the record back.
#pragma once
#include <string>
#include <vector>

namespace platform {

// Shows the topic at `location` (the help viewer's form of file and topic).
// True when the request was taken.
bool ShowHelpTopic(const std::string& location);

// What ShowHelpTopic was asked to show, oldest first; clearing empties it.
std::vector<std::string> ShownHelpTopics();
void ClearShownHelpTopics();

}  // namespace platform
