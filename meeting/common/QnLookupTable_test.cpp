#include "meeting/common/QnLookupTable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(QnLookupTable, InsertReplacesAnExistingTagInPlace) {
  QnLookupTable table;
  EXPECT_TRUE(table.Insert("alias", "one"));
  EXPECT_TRUE(table.Insert("operation", "connect"));
  EXPECT_TRUE(table.Insert("alias", "two"));
  EXPECT_EQ(2, table.GetCount());
  EXPECT_EQ(0, table.hasTag("alias"));
  EXPECT_STREQ("two", table.GetValue("alias"));
  EXPECT_EQ(1, table.hasTag("operation"));
}

TEST(QnLookupTable, NullArgumentsChangeNothing) {
  QnLookupTable table;
  EXPECT_FALSE(table.Insert(nullptr, "v"));
  EXPECT_FALSE(table.Insert("t", nullptr));
  EXPECT_EQ(0, table.GetCount());
}

TEST(QnLookupTable, GrowsByTenKeepingOrderAndValues) {
  QnLookupTable table;
  for (int i = 0; i < 11; ++i)
    table.Insert(("tag" + std::to_string(i)).c_str(), ("value" + std::to_string(i)).c_str());
  EXPECT_EQ(20, table.GetCapacity());
  EXPECT_EQ(11, table.GetCount());
  for (int i = 0; i < 11; ++i) {
    EXPECT_EQ(i, table.hasTag(("tag" + std::to_string(i)).c_str()));
    EXPECT_EQ("value" + std::to_string(i), table.GetValue(("tag" + std::to_string(i)).c_str()));
  }
}

TEST(QnLookupTable, CapacityZeroGrowsOnFirstInsert) {
  QnLookupTable table(0);
  EXPECT_EQ(0, table.GetCapacity());
  EXPECT_EQ(-1, table.hasTag(""));
  EXPECT_TRUE(table.Insert("", ""));
  EXPECT_EQ(10, table.GetCapacity());
  EXPECT_EQ(0, table.hasTag(""));
  EXPECT_STREQ("", table.GetValue(""));
}

TEST(QnLookupTable, MissingTagsAndCase) {
  QnLookupTable table;
  table.Insert("Port", "80");
  EXPECT_EQ(-1, table.hasTag("port"));
  const char* missing = table.GetValue("port");
  ASSERT_NE(nullptr, missing);
  EXPECT_STREQ("", missing);
  EXPECT_EQ(missing, table.GetValue("other")) << "one shared empty text";
  EXPECT_STREQ("80", table.GetValue("Port"));
}

TEST(QnLookupTable, OwnsCopiesOfItsTexts) {
  QnLookupTable table;
  char tag[] = "key";
  char value[] = "abc";
  table.Insert(tag, value);
  std::strcpy(tag, "xyz");
  std::strcpy(value, "zzz");
  EXPECT_STREQ("abc", table.GetValue("key"));
}

TEST(QnLookupTable, BufferFormZeroFillsAndCutsWithoutTerminator) {
  QnLookupTable table;
  table.Insert("t", "abc");
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  table.GetValue("t", buffer, 6);
  EXPECT_EQ(0, std::memcmp(buffer, "abc\0\0\0xx", 8));

  std::memset(buffer, 'x', sizeof buffer);
  table.GetValue("t", buffer, 2);
  EXPECT_EQ(0, std::memcmp(buffer, "abxxxxxx", 8)) << "cut to size, not terminated";

  std::memset(buffer, 'x', sizeof buffer);
  table.GetValue("missing", buffer, 6);
  EXPECT_EQ(0, std::memcmp(buffer, "xxxxxxxx", 8));
}

TEST(QnLookupTable, MaxValueLengthAndClear) {
  QnLookupTable table;
  EXPECT_EQ(0, table.GetMaxValueLenth());
  table.Insert("a", "a");
  table.Insert("b", "abc");
  table.Insert("c", "");
  EXPECT_EQ(3, table.GetMaxValueLenth());
  for (int i = 0; i < 15; ++i) table.Insert(std::to_string(i).c_str(), "v");
  table.Clear();
  EXPECT_EQ(0, table.GetCount());
  EXPECT_EQ(10, table.GetCapacity());
  EXPECT_EQ(-1, table.hasTag("b"));
  EXPECT_EQ(0, table.GetMaxValueLenth());
  EXPECT_TRUE(table.Insert("b", "new"));
  EXPECT_EQ(0, table.hasTag("b"));
}

}  // namespace
