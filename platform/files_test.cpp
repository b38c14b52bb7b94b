/*
 * Checks the file queries against real files, links, FIFOs, sockets and device nodes, which the
 * tests make in scratch folders of their own. The outcome often depends on the order of steps
 * within a test: a path is queried, then created, linked or deleted, and queried again. Checks
 * that replace standard output, and those that open a FIFO as a stream, run in a child process
 * through RunInChild. There the lambda's return value is the only report, so each failing step
 * yields a number of its own and 0 means that all passed.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/file_status.h"
#include "tests/support/testing_child.h"
#include "tests/support/testing_scratch.h"

namespace {

TEST(Files, ExistenceKindsDeletionAndFolders) {
  vmk_testing::ScratchFolder scratch;
  std::string file = scratch.file("a.txt");
  std::string folder = scratch.file("sub");
  std::string link = scratch.file("link");
  vmk_testing::WriteFileBytes(file, "12345");
  ASSERT_TRUE(platform::CreateDirectory(folder));
  EXPECT_TRUE(platform::CreateDirectory(folder));  // exists already
  EXPECT_FALSE(platform::CreateDirectory(file));   // a file is in the way
  // The parent "x" was never made, so making "x/y" would take two levels.
  EXPECT_FALSE(platform::CreateDirectory(scratch.file("x/y")));  // one level only
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);

  EXPECT_TRUE(platform::PathExists(file));
  EXPECT_TRUE(platform::PathExists(folder));
  EXPECT_FALSE(platform::PathExists(scratch.file("none")));
  EXPECT_FALSE(platform::PathExists(""));
  EXPECT_TRUE(platform::IsDirectory(folder));
  EXPECT_FALSE(platform::IsDirectory(file));
  EXPECT_TRUE(platform::IsRegularFile(file));
  EXPECT_FALSE(platform::IsRegularFile(link));
  EXPECT_TRUE(platform::IsSymbolicLink(link));
  uint64_t size = 0;
  ASSERT_TRUE(platform::FileSize(file, &size));
  EXPECT_EQ(size, 5u);
  EXPECT_FALSE(platform::FileSize(scratch.file("none"), &size));

  // The folder is empty, so a plain removal could succeed; the refusal has to come from its being
  // a folder.
  EXPECT_FALSE(platform::DeleteFile(folder));
  EXPECT_TRUE(platform::IsDirectory(folder));
  EXPECT_TRUE(platform::DeleteFile(link));  // the link, not its target
  EXPECT_TRUE(platform::PathExists(file));
  EXPECT_TRUE(platform::DeleteFile(file));
  EXPECT_FALSE(platform::PathExists(file));
  EXPECT_FALSE(platform::DeleteFile(file));

  ASSERT_EQ(mkfifo(scratch.file("fifo").c_str(), 0600), 0);
  EXPECT_TRUE(platform::DeleteFile(scratch.file("fifo")));
  EXPECT_FALSE(platform::PathExists(scratch.file("fifo")));
}

TEST(Files, ADeviceIsNeverDeleted) {
  // An output path such as /dev/null is written to, never removed. The test
  // makes its own node of the null device, which only root may do.
  vmk_testing::ScratchFolder scratch;
  const std::string node = scratch.file("null");
  // GTEST_SKIP leaves the test at once, so the checks below run only when the node really exists.
  if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "cannot make a device node here";
  EXPECT_FALSE(platform::DeleteFile(node));
  EXPECT_TRUE(platform::PathExists(node));
}

TEST(Files, OpeningForReadingNeverWaitsOnAFifo) {
  vmk_testing::ScratchFolder scratch;
  vmk_testing::WriteFileBytes(scratch.file("a.txt"), "ab");
  ASSERT_EQ(mkfifo(scratch.file("fifo").c_str(), 0600), 0);
  // Each check owns one bit, so a single result names all the failures: 6 would mean that the FIFO
  // (2) and the missing file (4) went wrong while the other two were right.
  int wrong = vmk_testing::RunInChild([&scratch] {
    int n = 0;
    std::FILE* file = platform::OpenForReadingNoWait(scratch.file("a.txt"), "r");
    platform::FileStatus status;
    // The null test comes first because fgetc must not be given a null stream. Reading 'a' shows
    // that the stream delivers data, and the status is asked of the open stream, not of the path.
    if (file == nullptr || std::fgetc(file) != 'a' ||
        platform::GetOpenFileStatus(file, &status) != 0 || !status.regular)
      n |= 1;
    if (file != nullptr) std::fclose(file);
    // Nobody has the FIFO open for writing, so a plain fopen would block here. Success means a
    // stream whose status says it is not a regular file.
    file = platform::OpenForReadingNoWait(scratch.file("fifo"), "rb");
    if (file == nullptr || platform::GetOpenFileStatus(file, &status) != 0 || status.regular)
      n |= 2;
    if (file != nullptr) std::fclose(file);
    if (platform::OpenForReadingNoWait(scratch.file("none"), "r") != nullptr) n |= 4;
    // The file exists and could be written, so the null result is due to the mode alone. An fopen
    // with "w" would also have emptied it.
    if (platform::OpenForReadingNoWait(scratch.file("a.txt"), "w") != nullptr) n |= 8;
    return n;
  }, false, 10);
  EXPECT_EQ(wrong, 0);
}

TEST(Files, ListsEntriesWithKindAndSize) {
  vmk_testing::ScratchFolder scratch;
  vmk_testing::WriteFileBytes(scratch.file("one.png"), "abc");
  vmk_testing::WriteFileBytes(scratch.file("two"), "");
  ASSERT_TRUE(platform::CreateDirectory(scratch.file("sub")));
  std::vector<platform::DirEntry> entries;
  ASSERT_TRUE(platform::ListDirectory(scratch.path(), &entries));
  // A folder is read in no fixed order; sorting by name gives the indexes below their meaning:
  // "one.png", "sub", "two".
  std::sort(entries.begin(), entries.end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  // Exactly three also shows that "." and ".." were left out.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "one.png");
  EXPECT_FALSE(entries[0].is_directory);
  EXPECT_EQ(entries[0].size, 3u);
  EXPECT_EQ(entries[1].name, "sub");
  EXPECT_TRUE(entries[1].is_directory);
  EXPECT_EQ(entries[2].name, "two");
  EXPECT_EQ(entries[2].size, 0u);
  EXPECT_FALSE(platform::ListDirectory(scratch.file("none"), &entries));
}

TEST(Files, OwnProgramAndModulePaths) {
  std::string program = platform::OwnProgramPath();
  ASSERT_FALSE(program.empty());
  EXPECT_EQ(program[0], '/');
  // Compares the last 14 characters, slash included, so the test depends on the executable being
  // called platform_test.
  EXPECT_EQ(program.substr(program.size() - std::strlen("/platform_test")), "/platform_test");
  // A function of the program itself (a library's own: see library_test.cpp).
  EXPECT_EQ(platform::OwnModulePath(reinterpret_cast<const void*>(&platform::OwnProgramPath)), program);
  // No module holds the null address, and that is answered with an empty name.
  EXPECT_EQ(platform::OwnModulePath(nullptr), "");
}

TEST(Files, LeadToSameFileFollowsLinksAndComparesNamesNotYetMade) {
  vmk_testing::ScratchFolder scratch;
  // Only the folder is made at first. Until the second round below, "soft" and "relative" are
  // links to a file that does not exist.
  const std::string folder = scratch.file("d"), file = scratch.file("d/f.xml");
  ASSERT_TRUE(platform::CreateDirectory(folder));
  ASSERT_EQ(symlink(folder.c_str(), scratch.file("dlink").c_str()), 0);
  ASSERT_EQ(symlink(file.c_str(), scratch.file("soft").c_str()), 0);
  // A relative link target is resolved from the folder that holds the link, here the scratch
  // folder, not from the current folder.
  ASSERT_EQ(symlink("d/f.xml", scratch.file("relative").c_str()), 0);
  // A link to itself can never be resolved, so the lookup has to end in an error instead of going
  // round forever.
  ASSERT_EQ(symlink(scratch.file("loop").c_str(), scratch.file("loop").c_str()), 0);
  // The expected answer of a case is the same in both rounds. The false ones differ in one respect
  // each: another name in the right folder, the right name in another folder, a folder that is
  // missing, a link without an end, and no path at all.
  struct Case {
    std::string other;
    bool same;
  } cases[] = {
      {file, true},
      {folder + "/./f.xml", true},
      {scratch.file("dlink/f.xml"), true},
      {scratch.file("soft"), true},
      {scratch.file("relative"), true},
      {folder + "/g.xml", false},
      {scratch.file("f.xml"), false},
      {scratch.file("none/f.xml"), false},
      {scratch.file("loop"), false},
      {"", false},
  };
  // Before the file is made, and once it exists (with a hard link then).
  for (bool made : {false, true}) {
    if (made) {
      vmk_testing::WriteFileBytes(file, "x");
      // A hard link needs an existing file, so "hard" cannot be a case of the table, which is also
      // run before the file is made.
      ASSERT_EQ(link(file.c_str(), scratch.file("hard").c_str()), 0);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.other + (made ? " (made)" : " (not made)"));
      // Asked in both orders, because the answer must not depend on which path comes first.
      EXPECT_EQ(platform::LeadToSameFile(file, c.other), c.same);
      EXPECT_EQ(platform::LeadToSameFile(c.other, file), c.same);
    }
  }
  // The names differ and no symbolic link is involved; only the identity of the file itself can
  // make these equal.
  EXPECT_TRUE(platform::LeadToSameFile(file, scratch.file("hard")));
  // One of the two made, the other not: never the same.
  EXPECT_FALSE(platform::LeadToSameFile(file, folder + "/g.xml"));
}

TEST(Files, ReadFileStartReadsOnlyRegularFiles) {
  vmk_testing::ScratchFolder scratch;
  const std::string file = scratch.file("a.txt");
  vmk_testing::WriteFileBytes(file, "12345");
  std::string bytes;
  ASSERT_TRUE(platform::ReadFileStart(file, 3, &bytes));
  EXPECT_EQ(bytes, "123");
  ASSERT_TRUE(platform::ReadFileStart(file, 10, &bytes));
  EXPECT_EQ(bytes, "12345");
  // An empty file is a success with no bytes, which a caller must be able to tell from a failure.
  vmk_testing::WriteFileBytes(scratch.file("empty"), "");
  ASSERT_TRUE(platform::ReadFileStart(scratch.file("empty"), 10, &bytes));
  EXPECT_EQ(bytes, "");
  // A link, a folder and a FIFO (not waited on) are no regular file.
  ASSERT_EQ(symlink(file.c_str(), scratch.file("link").c_str()), 0);
  ASSERT_EQ(mkfifo(scratch.file("fifo").c_str(), 0600), 0);
  for (const std::string& other : {scratch.file("link"), scratch.path(), scratch.file("fifo"), scratch.file("none")}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(platform::ReadFileStart(other, 10, &bytes));
  }
}

TEST(Files, LinksIntoOwnDescriptorsAndToWhatIsNoRegularFile) {
  // Links that a new file must not take the place of, and the descriptor
  // that a link into the process's own descriptors reaches.
  vmk_testing::ScratchFolder scratch;
  const std::string file = scratch.file("a.vkr"), fifo = scratch.file("fifo"), socket_path = scratch.file("socket");
  vmk_testing::WriteFileBytes(file, "x");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // Zeroed first, so that copying at most one byte less than the array holds leaves the path
  // terminated.
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  // Binding is what creates the socket's entry in the folder; nothing ever listens or connects.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A descriptor of this process that leads to a regular file elsewhere.
  const int own = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(own, 0);
  const std::string own_entry = "/proc/self/fd/" + std::to_string(own);
  // A case with a target is asked through a link made for it, one without a target by its own
  // path. The FIFO appears both ways: a link to it is kept, but the FIFO's own path is no link and
  // so is not.
  struct Case {
    std::string target;  // of a link made for the case; empty: the path itself
    std::string path;
    int descriptor;
    bool kept;
  } cases[] = {
      {"", "/dev/stdout", 1, true},
      {"", "/dev/fd/2", 2, true},
      {"", own_entry, own, true},
      {own_entry, "", own, true},
      {"/proc/" + std::to_string(getpid()) + "/fd/1", "", 1, true},
      {"/proc/thread-self/fd/0", "", 0, true},
      // A descriptor that is not open is one of this process's all the same.
      {"/proc/self/fd/987", "", 987, true},
      {"/dev/stdout", "", 1, true},
      {"/dev/null", "", -1, true},
      {fifo, "", -1, true},
      {socket_path, "", -1, true},
      {scratch.path(), "", -1, true},
      {file, "", -1, false},
      {scratch.file("nothing"), "", -1, false},
      {"", file, -1, false},
      {"", fifo, -1, false},
      // Another process's descriptor is none of this one's.
      {"/proc/1/fd/1", "", -1, false},
  };
  const std::string link = scratch.file("link");
  for (const Case& c : cases) {
    // With own_entry as the target the question goes through two links, "link" and then the /proc
    // entry; with own_entry as the path it starts at the /proc entry itself.
    const std::string path = c.path.empty() ? link : c.path;
    SCOPED_TRACE(path + " -> " + c.target);
    // All cases share one link name, so the previous link must go or symlink would fail. The
    // result is not checked, since in the first round there is nothing to remove.
    unlink(link.c_str());
    if (!c.target.empty()) {
      ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0);
    }
    EXPECT_EQ(platform::OwnDescriptorOf(path), c.descriptor);
    // What another process's descriptor leads to is no matter here.
    if (c.target != "/proc/1/fd/1") {
      EXPECT_EQ(platform::IsLinkToBeKept(path), c.kept);
    }
  }
  close(own);
  close(listener);
}

TEST(Files, LeadsToStandardOutput) {
  vmk_testing::ScratchFolder scratch;
  const std::string out = scratch.file("out.txt"), other = scratch.file("other.txt");
  vmk_testing::WriteFileBytes(other, "");
  // A child, because the descriptor 1 replaced here would otherwise be the one the test program
  // reports its own results on.
  const int ended = vmk_testing::RunInChild([&] {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // From here on descriptor 1 is out.txt, so both "/dev/stdout" and the plain file name must be
    // recognised as standard output.
    if (fd < 0 || dup2(fd, 1) != 1) return 1;
    if (!platform::LeadsToStandardOutput("/dev/stdout") || !platform::LeadsToStandardOutput(out)) return 2;
    if (platform::LeadsToStandardOutput(other) || platform::LeadsToStandardOutput(scratch.file("none"))) return 3;
    // Now descriptor 1 is a device. "/dev/stdout" still leads to it, yet the answer must turn to
    // false.
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, 1) != 1 || platform::LeadsToStandardOutput("/dev/stdout")) return 4;
    return 0;
  });
  EXPECT_EQ(ended, 0);
}

}  // namespace
