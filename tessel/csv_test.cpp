/*
 * Checks get_csv_field both by the field it returns and by what it leaves in the line, because a
 * caller walks a line by calling it again on the same string. A table covers single calls; two
 * more tests cover a whole line and a very long field.
 */
#include "tessel/csv.h"

#include <gtest/gtest.h>

namespace {

TEST(CsvField, FieldsAndWhatIsLeft) {
  struct Case {
    const char* line;
    const char* field;
    const char* rest;
  } cases[] = {
      {"a,b", "a", "b"},
      {"\"a,b\",c", "a,b", "c"},
      {"\"say \"\"hi\"\"\",x", "say \"hi\"", "x"},
      {"  a  , b ", "a", " b "},
      {"whole line", "whole line", ""},
      {",b", "", "b"},
      {"", "", ""},
      {"\"open a,b", "open a,b", ""},
      {"\"a\"b,c", "ab,c", ""},
      {"a\"b,c", "ab", "c"},
      {"a\nb,c", "a", "b,c"},
      {"\"a\" ,c", "a ,c", ""},  // a blank after the closing quote joins the field too
      {" \"a,b\"", "a", "b\""},  // a quote that is not the first character opens nothing
  };
  for (const Case& c : cases) {
    std::string line = c.line;
    EXPECT_EQ(get_csv_field(line), c.field) << "line: " << c.line;
    EXPECT_EQ(line, c.rest) << "line: " << c.line;
  }
}

TEST(CsvField, WalksALineFieldByField) {
  std::string line = "Lamp 1,\"120,5\", w ,,last";
  EXPECT_EQ(get_csv_field(line), "Lamp 1");
  // Each call also removes the comma that ended its field, so this opening quote is at index 0
  // again and keeps the comma in 120,5 inside the field.
  EXPECT_EQ(get_csv_field(line), "120,5");
  EXPECT_EQ(get_csv_field(line), "w");
  EXPECT_EQ(get_csv_field(line), "");
  EXPECT_EQ(get_csv_field(line), "last");
  EXPECT_EQ(line, "");
}

TEST(CsvField, LongFieldIsKeptWhole) {
  std::string longest(5000, 'x');
  std::string line = longest + ",next";
  EXPECT_EQ(get_csv_field(line), longest);
  EXPECT_EQ(line, "next");
}

}  // namespace
