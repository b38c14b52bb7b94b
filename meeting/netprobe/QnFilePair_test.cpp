// The process-wide file pair that the library releases when it is unloaded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "meeting/netprobe/QnFilePair.h"

TEST(QnFilePair, ReleasingTheInstanceClosesBothFilesAndForgetsIt) {
  QnFilePair::ReleaseInstance();  // none: nothing happens
  EXPECT_FALSE(QnFilePair::HasInstance());
  int first[2], second[2];
  ASSERT_EQ(pipe(first), 0);
  ASSERT_EQ(pipe(second), 0);
  QnFilePair* pair = QnFilePair::GetInstance();
  pair->First().Attach(fdopen(first[1], "w"), "one.log");
  pair->Second().Attach(fdopen(second[1], "w"), "two.log");
  EXPECT_TRUE(pair->First().IsOpen());
  QnFilePair::ReleaseInstance();
  EXPECT_FALSE(QnFilePair::HasInstance());
  // The write ends are closed: the readers see the end at once.
  char byte;
  EXPECT_EQ(read(first[0], &byte, 1), 0);
  EXPECT_EQ(read(second[0], &byte, 1), 0);
  close(first[0]);
  close(second[0]);
}
