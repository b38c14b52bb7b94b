/*
 * Drives the two global reporters and the debug file. Error tests set a location, report, and
 * compare the boxes a BoxCollector caught; trace tests read the composed line back and look at the
 * temporary folder. The reporters and the trace switch are shared by the whole process, so a test
 * that turns the switch on has to turn it off again.
 */
#include "tessel/reporter.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/testing_boxes.h"
#include "tests/support/testing_scratch.h"

namespace {

TEST(ErrorReporter, ShowsTheMessageAloneInABoxTitledError) {
  vmk_testing::BoxCollector collector;
  error_reporter.set_error_location(TZL_HERE, 0);
  EXPECT_TRUE(error_reporter.location_set());
  // TZL_HERE takes __func__, and the body of a googletest TEST is a method called TestBody.
  EXPECT_EQ(error_reporter.location().function, "TestBody");
  error_reporter.report("Could not find input filename %s.\n", "/m/a b.skp");
  ASSERT_EQ(collector.boxes.size(), 1u);
  EXPECT_EQ(collector.boxes[0].first, "Error");
  EXPECT_EQ(collector.boxes[0].second, "Could not find input filename /m/a b.skp.\n");
  // Showing a report uses up its location: the flag is cleared and the location is replaced by a
  // placeholder.
  EXPECT_FALSE(error_reporter.location_set());
  EXPECT_EQ(error_reporter.location().file, "Unknown");
  EXPECT_EQ(error_reporter.location().line, 0);
  EXPECT_EQ(error_reporter.location().function, "");

  // Outside text as an argument is shown as it is, percent signs included.
  error_reporter.set_error_location(TZL_HERE, 0);
  // Both the rewriting of %a and the formatting read directives from the format alone, so the ones
  // inside an argument are plain characters.
  error_reporter.report("%s", "100%s %d %n");
  ASSERT_EQ(collector.boxes.size(), 2u);
  EXPECT_EQ(collector.boxes[1].second, "100%s %d %n");
}

TEST(ErrorReporter, HexDirectiveAndEscapedPercent) {
  vmk_testing::BoxCollector collector;
  struct Case {
    const char* format;
    const char* shown;
  } cases[] = {
      {"code %a", "code 0xff"},
      {"%%a stays", "%a stays"},
      {"%%%a", "%0xff"},
      {"50%% of %a", "50% of 0xff"},
  };
  // In the third case the pair %% is copied first and the %a after it becomes %#x, so 255 is
  // printed as a percent sign followed by 0xff.
  for (const Case& c : cases) {
    error_reporter.set_error_location(TZL_HERE, 0);
    error_reporter.report(c.format, 255);
    ASSERT_FALSE(collector.boxes.empty());
    EXPECT_EQ(collector.boxes.back().second, c.shown) << c.format;
  }
}

TEST(ErrorReporter, DebugOnlyErrorShowsNothing) {
  vmk_testing::BoxCollector collector;
  error_reporter.set_error_location(TZL_HERE, 2);
  error_reporter.report("Cannot write to file: %s.", "x.vkr");
  EXPECT_TRUE(collector.boxes.empty());
  EXPECT_EQ(error_reporter.message(), "Cannot write to file: x.vkr.\n*** This error only appears in DEBUG mode ***");
  // The next ordinary error is shown again.
  error_reporter.set_error_location(TZL_HERE, 0);
  // The severity changes with each set_error_location call, so the 2 set above does not carry
  // over.
  error_reporter.report("shown");
  EXPECT_EQ(collector.boxes.size(), 1u);
}

TEST(TraceReporter, ComposesLinesAndFlagsAMissingLocation) {
  vmk_testing::ScratchFolder scratch;
  vmk_testing::ScopedEnv tmpdir("TMPDIR", scratch.path());
  vmk_testing::BoxCollector collector;

  TRACE("value %d", 7);
  // The line is searched in pieces because its start depends on the build path and on the source
  // line.
  EXPECT_NE(trace_reporter.trace_line().find("value 7"), std::string::npos);
  EXPECT_NE(trace_reporter.trace_line().find("reporter_test.cpp("), std::string::npos);
  // Composing a line clears this flag, which is how the next call can notice that no location was
  // set for it.
  EXPECT_FALSE(trace_reporter.location_set());

  // A second trace call without its own location, as an unbraced TRACE under an if leaves it.
  trace_reporter.trace("second %s", "line");
  EXPECT_EQ(trace_reporter.trace_line(),
            "vm_util(-1) NOT SET(): *** (TRACE not set properly - you have a TRACE in an if statement without "
            "braces) ***\n\tsecond line");

  trace_reporter.set_trace_location(TZL_HERE, 1);
  trace_reporter.trace("checked");
  EXPECT_NE(trace_reporter.trace_line().find("REPORT: checked"), std::string::npos);

  // Trace lines reach no box and, with the trace switch off, no file.
  EXPECT_TRUE(collector.boxes.empty());
  EXPECT_FALSE(tzl_trace_switch);
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

// This needs to be the first write to the debug file in the process. The flag behind it is true
// only until then and is never set back; a later first write would append to the old text instead
// of replacing it.
TEST(TraceReporter, DebugFileIsBegunAfreshWhenSwitchedOn) {
  vmk_testing::ScratchFolder scratch;
  vmk_testing::ScopedEnv tmpdir("TMPDIR", scratch.path());
  std::string debug_file = scratch.file("vmk_debug_file.txt");
  vmk_testing::WriteFileBytes(debug_file, "old run\n");
  tzl_trace_switch = true;
  append_trace_line("one");
  append_trace_line("two\n");
  tzl_trace_switch = false;
  append_trace_line("three");
  // The first line gained a newline, the second kept its own, and the third came after the switch
  // was off.
  EXPECT_EQ(vmk_testing::ReadFileBytes(debug_file), "one\ntwo\n");
}

}  // namespace
