// Pieces of the line frame that every line of a pass goes through.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// The progress step (0 to 50) after `line_count` of `total_lines` lines.
// A file of no lines gives 0; lines beyond the count never pass 50.
int64_t progress_step(int64_t line_count, int64_t total_lines);
// The least line count whose progress step is at least `step` (0 for a
// step of 0 or less; INT64_MAX when no count reaches it).
int64_t progress_line_of_step(int64_t step, int64_t total_lines);
// Where the trimmed text stands in the line as read (-1 when it does not).
int find_indent_column(const std::string& raw_line, const std::string& trimmed);
// The offset just after the first '>' of the trimmed line, 0 when none.
int find_tag_end(std::string_view trimmed);
// Sets `trimmed` to the line without white space at its ends, as a view
// into the line, and gives the trimmed text's indent column (0 for an
// empty one).
int trimmed_view(std::string_view& trimmed, std::string_view raw_line);
