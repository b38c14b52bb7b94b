// The converter among other runs and in scripts: runs at once that share an
// XML file's name or the image folder, outputs that are links to devices, pipes and the run's
// own descriptors, a batch loop's input, and progress readers that go away.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "converter/tests/halvorn_run.h"

namespace {

using namespace halvorn_testing;

// A FIFO whose pipe the test fills, so that a run's write to it waits
// until the test reads from it or closes it.
class FullPipe {
 public:
  explicit FullPipe(const fs::path& path) {
    if (mkfifo(path.c_str(), 0600) != 0) return;
    reader_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    filler_ = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }
  // Over the two ends of a pipe of the test's own.
  FullPipe(int reader, int writer) : reader_(reader), filler_(writer) {}
  ~FullPipe() {
    Stop();
    CloseReader();
    if (filler_ >= 0) close(filler_);
  }
  FullPipe(const FullPipe&) = delete;
  FullPipe& operator=(const FullPipe&) = delete;

  // Fills the pipe but for `room` bytes, which a run's first writes of
  // together at most that size take; its next write waits.
  bool LeaveRoom(size_t room) {
    const int capacity = reader_ >= 0 ? fcntl(reader_, F_GETPIPE_SZ) : -1;
    if (capacity <= 0 || room > static_cast<size_t>(capacity)) return false;
    capacity_ = static_cast<size_t>(capacity);
    const std::string bytes(capacity_ - room, '#');
    return bytes.empty() || write(filler_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  size_t capacity() const { return capacity_; }
  size_t Queued() const {
    int n = 0;
    return reader_ >= 0 && ioctl(reader_, FIONREAD, &n) == 0 ? static_cast<size_t>(n) : 0;
  }
  // Reads from here on whatever comes, on a thread of its own, until Stop.
  void Drain() {
    drainer_ = std::thread([this] {
      char chunk[4096];
      while (!stop_) {
        struct pollfd p = {reader_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0 || (p.revents & POLLIN) == 0) {
          if (p.revents & POLLHUP) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        const ssize_t n = read(reader_, chunk, sizeof chunk);
        if (n > 0) read_.append(chunk, static_cast<size_t>(n));
      }
    });
  }
  // What Drain read, the filling left out.
  std::string Stop() {
    stop_ = true;
    if (drainer_.joinable()) drainer_.join();
    if (reader_ >= 0) {
      // What came before the writers went and the thread stopped.
      const int flags = fcntl(reader_, F_GETFL);
      fcntl(reader_, F_SETFL, flags | O_NONBLOCK);
      char chunk[4096];
      ssize_t n;
      while ((n = read(reader_, chunk, sizeof chunk)) > 0) read_.append(chunk, static_cast<size_t>(n));
      fcntl(reader_, F_SETFL, flags);
    }
    const size_t fill = read_.find_first_not_of('#');
    return fill == std::string::npos ? std::string() : read_.substr(fill);
  }
  void CloseReader() {
    if (reader_ >= 0) close(reader_);
    reader_ = -1;
  }

 private:
  int reader_ = -1;
  int filler_ = -1;
  size_t capacity_ = 0;
  std::thread drainer_;
  std::atomic<bool> stop_{false};
  std::string read_;
};

// Whether a process is waiting in a write to a pipe, as its kernel wait
// channel tells; false once it has ended. Waits at most a minute.
bool WaitUntilWritingToAFullPipe(pid_t pid) {
  const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
  for (int waited_ms = 0; waited_ms < 60000; waited_ms += 10) {
    siginfo_t info = {};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return false;
    if (ReadFile(wchan).find("pipe_write") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class HalvornScripts : public HalvornRun {
 protected:
  void SetUp() override {
    HalvornRun::SetUp();
    WriteRegistry("");
  }

  // The scene that a run alone makes of a model.
  std::string SceneAlone(const fs::path& model, const std::vector<std::string>& switches = {}) {
    const fs::path scene = root_ / "alone.vkr";
    std::vector<std::string> args = {model.string(), scene.string()};
    args.insert(args.end(), switches.begin(), switches.end());
    RunResult run = Run(args);
    EXPECT_EQ(run.status, 0) << run.err;
    std::string text = ReadFile(scene);
    fs::remove(scene);
    return text;
  }

  // The line of a run that waits for the run `holder`.
  std::string WaitingFor(pid_t holder) const {
    return "Halvorn: waiting for run " + std::to_string(holder) + ", which uses the temporary folder " + Temp() +
           " (runs with a TMPDIR of their own go side by side)\n";
  }

  // What a running run has written to standard error so far.
  std::string ErrorSoFar(pid_t pid) { return ReadFile(run_files_[pid].second); }

  // Waits until a running run's standard error holds `text`, or it ends;
  // true for the first.
  bool WaitForError(pid_t pid, const std::string& text) {
    for (int waited_ms = 0; waited_ms < 60000; waited_ms += 10) {
      if (ReadFile(run_files_[pid].second).find(text) != std::string::npos) return true;
      siginfo_t info = {};
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

// The progress lines of an export before its last one, "XML Geometry
// Complete": the first run below waits in that line's write, its XML file
// written, before its conversion reads the file.
const char kExportProgressBeforeItsEnd[] =
    "Writing Options;1 \r\nWriting Texure Files;5 \r\nWriting Attributes;10 \r\nWriting Materials;12 \r\n"
    "Writing Layers;15 \r\nWriting XML Component Definitions;22 \r\nWriting XML Geometry;25 \r\n"
    "Writing XML Geometry;45 \r\n";

TEST_F(HalvornScripts, RunsAtOnceInOneTemporaryFolderGetTheirOwnScenes) {
  // Runs in one temporary folder share its image folder, which each export
  // empties and each conversion reads back (" -e" embeds the images), and
  // models of one name share the XML file's name there too. The second run
  // waits until the first has converted, and each scene is that of its own
  // model, with its own images.
  const fs::path room = root_ / "a" / "m.skp", villa = root_ / "b" / "m.skp", other_room = root_ / "r.skp",
                 other_villa = root_ / "v.skp";
  fs::create_directories(room.parent_path());
  fs::create_directories(villa.parent_path());
  const fs::path villa_source = fs::path(SourceDir()) / "examples" / "villa.skp";
  fs::copy_file(ExampleModel(), room);
  fs::copy_file(villa_source, villa);
  fs::copy_file(ExampleModel(), other_room);
  fs::copy_file(villa_source, other_villa);

  struct Case {
    const char* name;
    fs::path first_model, second_model;
    std::vector<std::string> switches;
  } cases[] = {
      {"one name, two models", room, villa, {}},
      {"one model twice", room, room, {}},
      {"other names, images embedded", other_room, other_villa, {"-e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string first_scene = SceneAlone(c.first_model, c.switches),
                      second_scene = SceneAlone(c.second_model, c.switches);
    if (!c.switches.empty()) {
      ASSERT_NE(first_scene.find("<TextureImage "), std::string::npos);
    }
    const fs::path first_out = root_ / "first.vkr", second_out = root_ / "second.vkr",
                   progress = root_ / "progress.fifo";
    fs::remove(progress);
    FullPipe pipe(progress);
    ASSERT_TRUE(pipe.LeaveRoom(std::strlen(kExportProgressBeforeItsEnd)));
    std::vector<std::string> first_args = {c.first_model.string(), first_out.string(), "-progress",
                                           progress.string()};
    std::vector<std::string> second_args = {c.second_model.string(), second_out.string()};
    first_args.insert(first_args.end(), c.switches.begin(), c.switches.end());
    second_args.insert(second_args.end(), c.switches.begin(), c.switches.end());
    const pid_t first = Start(first_args);
    ASSERT_TRUE(WaitUntilWritingToAFullPipe(first));
    ASSERT_EQ(pipe.Queued(), pipe.capacity());

    const pid_t second = Start(second_args);
    EXPECT_TRUE(WaitForError(second, WaitingFor(first))) << ErrorSoFar(second);
    pipe.Drain();
    RunResult first_run, second_run;
    ASSERT_TRUE(FinishWithin(first, &first_run));
    ASSERT_TRUE(FinishWithin(second, &second_run));
    const std::string drained = pipe.Stop();
    EXPECT_EQ(drained.rfind(std::string(kExportProgressBeforeItsEnd) + "XML Geometry Complete;45 \r\n", 0), 0u) << drained;
    EXPECT_EQ(first_run.status, 0) << first_run.err;
    EXPECT_EQ(first_run.err, "");
    EXPECT_EQ(second_run.status, 0) << second_run.err;
    EXPECT_TRUE(ReadFile(first_out) == first_scene) << "the first run's scene is not of its model, or lacks its images";
    EXPECT_TRUE(ReadFile(second_out) == second_scene) << "the second run's scene is not of its model";
  }
}

TEST_F(HalvornScripts, AWaitingRunNamesTheRunItWaitsFor) {
  // A run that waits for the temporary folder names the run that holds it,
  // and names the next one that keeps it for a while once the first has
  // gone; however a holder ends, the next run goes on, as the folder is held
  // no longer than its holder's process lives. Here each holder waits in a
  // write to a progress FIFO that nobody reads, as a run whose output
  // nobody reads does; the waiting run is paused meanwhile (Ctrl-Z), so that
  // the second holder is sure to come first.
  const fs::path first_progress = root_ / "first.fifo", second_progress = root_ / "second.fifo",
                 scene = root_ / "room.vkr", second_scene = root_ / "second.vkr";
  FullPipe first_pipe(first_progress), second_pipe(second_progress);
  ASSERT_TRUE(first_pipe.LeaveRoom(0));
  ASSERT_TRUE(second_pipe.LeaveRoom(0));
  const pid_t first = Start({ExampleModel().string(), (root_ / "held.vkr").string(), "-progress", first_progress.string()});
  ASSERT_TRUE(WaitUntilWritingToAFullPipe(first));
  const pid_t waiting = Start({ExampleModel().string(), scene.string()});
  EXPECT_TRUE(WaitForError(waiting, WaitingFor(first))) << ErrorSoFar(waiting);
  const pid_t second =
      Start({ExampleModel().string(), second_scene.string(), "-progress", second_progress.string()});
  EXPECT_TRUE(WaitForError(second, WaitingFor(first))) << ErrorSoFar(second);

  ASSERT_EQ(kill(waiting, SIGSTOP), 0);
  ASSERT_EQ(kill(first, SIGKILL), 0);
  RunResult held = Finish(first);
  EXPECT_EQ(held.signal, SIGKILL);
  ASSERT_TRUE(WaitUntilWritingToAFullPipe(second));
  ASSERT_EQ(kill(waiting, SIGCONT), 0);
  EXPECT_TRUE(WaitForError(waiting, WaitingFor(first) + WaitingFor(second))) << ErrorSoFar(waiting);

  second_pipe.Drain();
  RunResult second_run, run;
  ASSERT_TRUE(FinishWithin(second, &second_run));
  ASSERT_TRUE(FinishWithin(waiting, &run));
  EXPECT_EQ(second_run.status, 0) << second_run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, WaitingFor(first) + WaitingFor(second));
  const std::string alone = SceneAlone(ExampleModel());
  EXPECT_TRUE(ReadFile(scene) == alone) << "the scene is not of the model";
  EXPECT_TRUE(ReadFile(second_scene) == alone) << "the second holder's scene is not of the model";
}

TEST_F(HalvornScripts, LinksToDevicesPipesAndOwnDescriptorsAreWrittenTo) {
  // A link at the output path that leads to a device, a FIFO or one of the
  // run's own descriptors is kept and gets the scene; a link to a regular
  // file elsewhere, or to nothing, gives way to the scene.
  const std::string scene = SceneAlone(ExampleModel());
  const fs::path link = root_ / "out.vkr", elsewhere = root_ / "elsewhere.vkr", fifo = root_ / "scene.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // kNowhere: a run that cannot write the scene, as through a descriptor
  // that is not open.
  enum class Arrives { kDevice, kNowhere, kStandardOutput, kPipedOutput, kFifo, kInPlaceOfTheLink };
  struct Case {
    std::string target;
    Arrives arrives;
  } cases[] = {
      {"/dev/null", Arrives::kDevice},
      {"/proc/self/fd/9", Arrives::kNowhere},
      {"/proc/self/fd/1", Arrives::kStandardOutput},
      {"/dev/stdout", Arrives::kStandardOutput},
      {"/dev/fd/1", Arrives::kStandardOutput},
      {"/dev/stdout", Arrives::kPipedOutput},
      {"/proc/self/fd/1", Arrives::kPipedOutput},
      {fifo.string(), Arrives::kFifo},
      {elsewhere.string(), Arrives::kInPlaceOfTheLink},
      {(root_ / "nothing.vkr").string(), Arrives::kInPlaceOfTheLink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + (c.arrives == Arrives::kPipedOutput ? " (a pipe)" : ""));
    fs::remove(link);
    fs::create_symlink(c.target, link);
    WriteFile(elsewhere, kOldScene);
    int pipe_ends[2] = {-1, -1};
    std::unique_ptr<FullPipe> reader;
    if (c.arrives == Arrives::kPipedOutput || c.arrives == Arrives::kFifo) {
      if (c.arrives == Arrives::kPipedOutput) {
        ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
        reader.reset(new FullPipe(pipe_ends[0], -1));
        stdout_fd_ = pipe_ends[1];
      } else {
        reader.reset(new FullPipe(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), -1));
      }
      reader->Drain();
    }
    RunResult run = Run({ExampleModel().string(), link.string()});
    stdout_fd_ = -1;
    if (pipe_ends[1] >= 0) close(pipe_ends[1]);
    if (c.arrives == Arrives::kNowhere) {
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(run.err.find("Error: Cannot create file: '" + link.string() +
                             "'. Perhaps the file is already in use by another program. Reason: Bad file descriptor.\n"),
                std::string::npos)
          << run.err;
    } else {
      EXPECT_EQ(run.status, 0) << run.err;
    }
    if (c.arrives == Arrives::kInPlaceOfTheLink) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
    } else {
      EXPECT_TRUE(fs::is_symlink(link) && fs::read_symlink(link) == c.target) << "the link is gone";
    }
    if (c.arrives == Arrives::kInPlaceOfTheLink) {
      EXPECT_TRUE(ReadFile(link) == scene) << "no scene in the link's place";
    }
    EXPECT_EQ(ReadFile(elsewhere), kOldScene);
    // The export's own lines never go into a scene on standard output.
    if (c.arrives == Arrives::kStandardOutput) {
      EXPECT_TRUE(run.out == scene) << run.out.substr(0, 200);
    }
    if (reader) {
      std::string got = reader->Stop();
      EXPECT_TRUE(got == scene) << got.substr(0, 200);
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
  }
}

TEST_F(HalvornScripts, TheSystemsStandardOutputLinkIsKept) {
  // The system's own /dev/stdout, in a /dev of this test's own (a private
  // mount namespace) that holds the system's links: the scene goes into the
  // descriptor, whether it is a file or a pipe, and the link stays.
  if (geteuid() != 0) GTEST_SKIP() << "a /dev of its own needs root";
  const std::string scene = SceneAlone(ExampleModel());
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  // The system's /dev again for the tests that follow in this process.
  struct Unmount {
    ~Unmount() { umount2("/dev", MNT_DETACH); }
  } unmount;
  ASSERT_EQ(symlink("/proc/self/fd/1", "/dev/stdout"), 0);
  ASSERT_EQ(symlink("/proc/self/fd", "/dev/fd"), 0);
  for (bool piped : {false, true}) {
    SCOPED_TRACE(piped ? "Halvorn m.skp /dev/stdout | reader" : "Halvorn m.skp /dev/stdout > file");
    int pipe_ends[2] = {-1, -1};
    std::unique_ptr<FullPipe> reader;
    if (piped) {
      ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
      reader.reset(new FullPipe(pipe_ends[0], -1));
      reader->Drain();
      stdout_fd_ = pipe_ends[1];
    }
    RunResult run = Run({ExampleModel().string(), "/dev/stdout"});
    stdout_fd_ = -1;
    if (piped) close(pipe_ends[1]);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE((piped ? reader->Stop() : run.out) == scene) << "the scene did not reach standard output";
    EXPECT_TRUE(fs::is_symlink("/dev/stdout") && fs::read_symlink("/dev/stdout") == "/proc/self/fd/1")
        << "/dev/stdout is gone";
  }
}

TEST_F(HalvornScripts, AnEmptyLineOfABatchLoopTakesNoOtherLine) {
  // while read m; do Halvorn "$m" out$i.vkr; done < list, with an empty
  // line in the list: that run is a debug run, which asks on the terminal.
  // Without one it is cancelled; with one, the person's answer is taken.
  // Either way the list's next line gets its own run.
  const std::string model = ExampleModel().string();
  const fs::path out = root_ / "out";
  fs::create_directories(out);
  const std::string loop =
      "i=0; while IFS= read -r m; do i=$((i+1)); \"$0\" \"$m\" \"$1/out$i.vkr\"; "
      "echo \"$i:$?\" >> \"$1/statuses\"; done";
  for (bool on_terminal : {false, true}) {
    SCOPED_TRACE(on_terminal ? "on a terminal" : "without a terminal");
    fs::remove_all(out);
    fs::create_directories(out);
    fs::remove(temp_ / "VMK_debug.vkr");
    const std::vector<std::string> args = {"-c", loop, BinDir() + "/Halvorn", out.string()};
    const std::string list = model + "\n\n" + model + "\n";
    RunResult run = on_terminal ? RunOnTerminal(args, model + "\n", nullptr, list, "/bin/bash")
                                : Run(args, list, "/bin/bash");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFile(out / "statuses"), on_terminal ? "1:0\n2:0\n3:0\n" : "1:0\n2:1\n3:0\n");
    EXPECT_TRUE(fs::is_regular_file(out / "out1.vkr"));
    EXPECT_TRUE(fs::is_regular_file(out / "out3.vkr"));
    EXPECT_EQ(fs::exists(temp_ / "VMK_debug.vkr"), on_terminal);
    EXPECT_EQ(StoredLastModel(), on_terminal ? model : "");
  }
}

// A path as one word of a shell's command line.
std::string ShellWord(const std::string& text) { return "'" + text + "'"; }

TEST_F(HalvornScripts, TheDebugPromptAsksOnlyTheForegroundJob) {
  // Halvorn "" out.vkr is a debug run, whose prompt asks on the terminal.
  // A job that an interactive shell runs in the background is never asked:
  // it ends at once with exit status 1 and one line on standard error, also
  // where the terminal stops background jobs that write to it (stty
  // tostop). In the foreground the prompt asks and takes the typed model;
  // a job that is sent to the background while it asks (Ctrl-Z, then bg) is
  // cancelled then. The shell's `wait` gives a job's exit status, or 128
  // and the signal that stopped it (the job is then killed).
  const std::string model = ExampleModel().string(), halvorn = ShellWord(BinDir() + "/Halvorn"),
                    debug_run = halvorn + " \"\" " + ShellWord((root_ / "out.vkr").string());
  const fs::path error = root_ / "error.txt";
  const std::string cancelled =
      "Halvorn, Debug Mode - to create TEMP\\VMK_debug.vkr: a background job is not asked; cancelled.";
  const std::string status_of_the_job = "; s=$?; kill -KILL %% 2>/dev/null; echo \"job:$s:\"\n";
  const char kStatus[] = "job:([0-9]+):";
  vmk_testing::ShellWindow shell(root_.string(), RunEnvironment());
  ASSERT_TRUE(shell.started());

  struct Case {
    const char* stty;
    bool error_on_terminal;
  } cases[] = {{"-tostop", false}, {"tostop", false}, {"tostop", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("stty ") + c.stty + (c.error_on_terminal ? ", error on the terminal" : ""));
    fs::remove(error);
    shell.Type(std::string("stty ") + c.stty + "; " + debug_run +
               (c.error_on_terminal ? "" : " 2>" + ShellWord(error.string())) + " & wait $!" + status_of_the_job);
    EXPECT_EQ(shell.WaitFor(kStatus), "1");
    if (c.error_on_terminal) {
      EXPECT_NE(shell.shown().find(cancelled + "\r\n"), std::string::npos) << shell.shown();
    } else {
      EXPECT_EQ(ReadFile(error), cancelled + "\n");
    }
  }
  EXPECT_FALSE(fs::exists(temp_ / "VMK_debug.vkr"));

  const char kPrompt[] = "File name \\[[^\\]]*\\]: ";
  shell.Type(debug_run + "; echo \"job:$?:\"\n");
  ASSERT_NE(shell.WaitFor(kPrompt), "");
  shell.Type(model + "\n");
  EXPECT_EQ(shell.WaitFor(kStatus), "0");
  EXPECT_TRUE(fs::is_regular_file(temp_ / "VMK_debug.vkr"));
  EXPECT_EQ(StoredLastModel(), model);

  fs::remove(error);
  shell.Type(debug_run + " 2>" + ShellWord(error.string()) + "; echo \"job:$?:\"\n");
  ASSERT_NE(shell.WaitFor(kPrompt), "");
  shell.Type("\x1a");
  EXPECT_EQ(shell.WaitFor(kStatus), std::to_string(128 + SIGTSTP));
  shell.Type("bg %%; wait %%" + status_of_the_job);
  EXPECT_EQ(shell.WaitFor(kStatus), "1");
  EXPECT_EQ(ReadFile(error), cancelled + "\n");
}

TEST_F(HalvornScripts, AProgressReaderThatGoesEndsNoRun) {
  // The run waits in a progress write to a full FIFO when the reader
  // closes it: the write fails, which the run passes over, and the run
  // goes on to its scene. The scene's own pipe still ends a run by SIGPIPE
  // once its reader has gone, as a pipeline expects.
  const fs::path progress = root_ / "progress.fifo", scene = root_ / "room.vkr";
  {
    FullPipe pipe(progress);
    ASSERT_TRUE(pipe.LeaveRoom(0));
    const pid_t pid = Start({ExampleModel().string(), scene.string(), "-progress", progress.string()});
    ASSERT_TRUE(WaitUntilWritingToAFullPipe(pid));
    pipe.CloseReader();
    RunResult run;
    ASSERT_TRUE(FinishWithin(pid, &run));
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(fs::is_regular_file(scene));
  }
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
  FullPipe out(pipe_ends[0], pipe_ends[1]);
  ASSERT_TRUE(out.LeaveRoom(0));
  stdout_fd_ = pipe_ends[1];
  const fs::path link = root_ / "out.vkr";
  fs::create_symlink("/proc/self/fd/1", link);
  const pid_t pid = Start({ExampleModel().string(), link.string(), "-progress", (root_ / "p.txt").string()});
  stdout_fd_ = -1;
  ASSERT_TRUE(WaitUntilWritingToAFullPipe(pid));
  out.CloseReader();
  RunResult run;
  ASSERT_TRUE(FinishWithin(pid, &run));
  EXPECT_EQ(run.signal, SIGPIPE);
}

}  // namespace
