// Runs the built converter as a user would: a separate process with its own
// temporary folder (TMPDIR) and registry file (REGISTRY_FILE).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "converter/tests/halvorn_run.h"
#include "tests/support/testing_child.h"
#include "platform/module_names.h"

namespace {

using namespace halvorn_testing;

TEST_F(HalvornRun, ConvertsTheExampleModel) {
  WriteRegistry("");
  fs::path scene = root_ / "room.vkr", progress = root_ / "progress.txt";
  RunResult run = Run({ExampleModel().string(), scene.string(), "-progress", progress.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ASSERT_TRUE(fs::is_regular_file(temp_ / "VMK_room.xml"));
  // Views are written only on request (the model has a page).
  EXPECT_EQ(ReadFile(temp_ / "VMK_room.xml").find("<SkpPages"), std::string::npos);
  ASSERT_TRUE(fs::is_regular_file(scene));
  EXPECT_GT(fs::file_size(scene), 0u);

  // One line, written last by the conversion: its values start at 50, which
  // the file holds halved.
  std::string line = ReadFile(progress);
  ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
  size_t semicolon = line.find(';');
  ASSERT_NE(semicolon, std::string::npos) << line;
  EXPECT_EQ(line.substr(0, semicolon), "Writing Model Geometry");
  EXPECT_GE(std::atoi(line.c_str() + semicolon + 1), 25) << line;
}

TEST_F(HalvornRun, BlanksInPathsAndAllSwitches) {
  WriteRegistry("");
  SetTemp(root_ / "t m p");
  fs::path models = root_ / "my models";
  fs::create_directories(models);
  fs::copy_file(ExampleModel(), models / "my room.skp");
  fs::create_directories(root_ / "out dir");
  fs::path scene = root_ / "out dir" / "my room.vkr", progress = root_ / "out dir" / "p q.txt";
  RunResult run = Run({(models / "my room.skp").string(), scene.string(), "-e", "-incl_views",
                       "-incl_edge_lines", "-load_all_layers", "-progress", progress.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  // Only the model's own blanks become underscores in the XML file's name.
  EXPECT_TRUE(fs::is_regular_file(root_ / "t m p" / "VMK_my_room.xml"));
  EXPECT_TRUE(fs::is_regular_file(scene));
  EXPECT_TRUE(fs::is_regular_file(progress));
}

TEST_F(HalvornRun, OldOutputIsReplaced) {
  WriteRegistry("");
  fs::path scene = root_ / "room.vkr";
  WriteFile(scene, kOldScene);
  WriteFile(temp_ / "VMK_room.xml", "stale xml");
  RunResult run = Run({ExampleModel().string(), scene.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(ReadFile(scene), kOldScene);
  EXPECT_NE(ReadFile(temp_ / "VMK_room.xml"), "stale xml");
}

TEST_F(HalvornRun, MissingModelIsReported) {
  WriteRegistry("");
  fs::path scene = root_ / "out.vkr";
  WriteFile(scene, "kept");
  std::string model = (root_ / "none.skp").string();
  RunResult run = Run({model, scene.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: Could not find input filename " + model + ".\n");
  EXPECT_EQ(ReadFile(scene), "kept");
}

TEST_F(HalvornRun, MissingOutputIsReported) {
  WriteRegistry("");
  fs::path model = root_ / "a b.skp";
  fs::copy_file(ExampleModel(), model);
  // A trailing or repeated switch is left where the output stands; it is
  // never taken as the output path.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{model.string()}, std::vector<std::string>{ExampleModel().string(), ""},
        std::vector<std::string>{model.string(), "-progress"},
        std::vector<std::string>{model.string(), "-e", "-e"},
        std::vector<std::string>{model.string(), "-incl_views", "-incl_views"}}) {
    SCOPED_TRACE(args.back());
    RunResult run = Run(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, kErrorNoOutput);
  }
  for (const char* word : {"-progress", "-e", "-incl_views"})
    EXPECT_FALSE(fs::exists(word)) << "a scene file named after the switch " << word;
  EXPECT_FALSE(fs::exists(temp_ / "VMK_a_b.xml"));
}

TEST_F(HalvornRun, UnreadableModelEndsBeforeTheConversion) {
  WriteRegistry("");
  fs::path model = root_ / "broken.skp", scene = root_ / "broken.vkr";
  // Whatever keeps the reader from reading the model, the run ends with its
  // message and the converter's, never with an abort.
  for (const char* text : {"this is not a model\n", "{\"format\": \"vmk-model\", \"view\": {\"width\": 1e400}}",
                           "{\"format\": \"vmk-model\", \"view\": {\"width\": 9223372036854775808}}"}) {
    SCOPED_TRACE(text);
    WriteFile(model, text);
    WriteFile(scene, kOldScene);
    WriteFile(temp_ / "VMK_broken.xml", "old xml");
    RunResult run = Run({model.string(), scene.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("VMK_SketchUpReader_60: " + model.string(), 0), 0u) << run.err;
    EXPECT_NE(run.err.find("\nHalvorn: could not open the model " + model.string() + "\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
    EXPECT_FALSE(fs::exists(scene));
  }
}

TEST_F(HalvornRun, ReaderFailuresEndBeforeTheConversion) {
  // The example model with one reader call made to fail: while the options
  // are read first, and while the geometry is written.
  struct Case {
    const char* failure;
    const char* told;
    bool xml_written;
  } cases[] = {
      {R"({"operation": "ModelDocument.GetOptionsManager"})",
       "Halvorn: could not read the options of the model ", false},
      {R"({"operation": "ModelDocument.QueryInterface", "interface": "EntityContainer"})",
       "Halvorn: could not export the model ", true},
  };
  WriteRegistry("");
  std::string model_text = ReadFile(ExampleModel());
  ASSERT_EQ(model_text.substr(0, 2), "{\n");
  fs::path model = root_ / "room.skp", scene = root_ / "room.vkr", xml = temp_ / "VMK_room.xml";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    WriteFile(model, "{\n  \"failures\": [" + std::string(c.failure) + "],\n" + model_text.substr(2));
    WriteFile(scene, kOldScene);
    WriteFile(xml, "old xml");
    RunResult run = Run({model.string(), scene.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind(c.told + model.string(), 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_FALSE(fs::exists(scene));
    // A failed export leaves its XML file cut off where it stopped.
    EXPECT_EQ(fs::exists(xml), c.xml_written);
  }
}

TEST_F(HalvornRun, FailedConversionEndsWithStatusOne) {
  WriteRegistry("");
  fs::path scene = root_ / "no such folder" / "room.vkr";
  RunResult run = Run({ExampleModel().string(), scene.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Error: "), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(temp_ / "VMK_room.xml"));
  EXPECT_FALSE(fs::exists(scene));
}

TEST_F(HalvornRun, InstallFolderComesFromTheRegistry) {
  // The program's folder holds the reader but no luminaire file; the
  // registry's folder holds the ray tracer's files.
  std::string program = MakeProgramFolder({platform::MapModuleFileName(kReaderLibrary)}).string();
  fs::path tracer = root_ / "tracer";
  fs::create_directories(tracer);
  for (const char* name : {"vmk_lumbl.csv", "vmk_lumat.txt", "vmk_lumsr.txt"})
    fs::copy_file(fs::path(BinDir()) / name, tracer / name);
  fs::path scene = root_ / "room.vkr";

  WriteRegistry("");
  RunResult run = Run({ExampleModel().string(), scene.string()}, "", program);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, kErrorNoFolder);

  WriteRegistry((root_ / "missing").string());
  run = Run({ExampleModel().string(), scene.string()}, "", program);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, kErrorNoFolder);
  EXPECT_FALSE(fs::exists(temp_ / "VMK_room.xml"));

  WriteRegistry(tracer.string());
  run = Run({ExampleModel().string(), scene.string()}, "", program);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(fs::is_regular_file(scene));
}

TEST_F(HalvornRun, ReaderIsLoadedOnlyFromTheProgramsFolder) {
  // The registry's folder (the bin folder) holds a reader library, but the
  // program's own folder does not: the reader cannot be loaded.
  std::string program = MakeProgramFolder({"vmk_lumbl.csv"}).string();
  WriteRegistry(BinDir());
  fs::path scene = root_ / "room.vkr";
  WriteFile(scene, kOldScene);
  WriteFile(temp_ / "VMK_room.xml", "old xml");
  RunResult run = Run({ExampleModel().string(), scene.string()}, "", program);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, kErrorNoReader);
  EXPECT_FALSE(fs::exists(scene));
  EXPECT_FALSE(fs::exists(temp_ / "VMK_room.xml"));
}

TEST_F(HalvornRun, ReaderWithoutEntryEndsTheRun) {
  std::string program = MakeProgramFolder({"vmk_lumbl.csv"}).string();
  std::string library = platform::MapModuleFileName(kReaderLibrary);
  fs::copy_file(fs::path(BinDir()) / "halvorn_no_entry" / library, root_ / "prog" / library);
  WriteRegistry("");
  fs::path scene = root_ / "room.vkr";
  WriteFile(scene, kOldScene);
  RunResult run = Run({ExampleModel().string(), scene.string()}, "", program);
  EXPECT_EQ(run.status, 1);
  // No message box for it, but one line says why the run ended.
  EXPECT_EQ(run.err,
            "Halvorn: the model reader VMK_SketchUpReader_60.dll has no entry "
            "GetSketchUpSkpApplication\n");
  EXPECT_FALSE(fs::exists(scene));
  EXPECT_FALSE(fs::exists(temp_ / "VMK_room.xml"));
}

TEST_F(HalvornRun, DebugModeConvertsAndStartsTheRayTracer) {
  WriteRegistry(BinDir());
  std::string model = ExampleModel().string();
  std::string shown;
  RunResult run = RunOnTerminal({}, model + "\n", &shown);
  EXPECT_EQ(run.status, 0) << run.err;
  // The dialog is shown on the terminal, not on standard error.
  EXPECT_NE(shown.find("Halvorn, Debug Mode - to create TEMP\\VMK_debug.vkr"), std::string::npos) << shown;
  EXPECT_NE(shown.find("SketchUp Files (*.skp)|*.skp||"), std::string::npos);
  EXPECT_NE(shown.find("c:\\aa\\test.skp"), std::string::npos);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(fs::is_regular_file(temp_ / "VMK_debug.vkr"));
  // Debug mode always includes the views.
  EXPECT_NE(ReadFile(temp_ / "VMK_room.xml").find("<SkpPages"), std::string::npos);
  EXPECT_EQ(StoredLastModel(), model);
  EXPECT_EQ(WaitForRecord(), Temp() + "VMK_debug.vkr\n");

  // The next dialog offers the model chosen last; an output token of the
  // command line gives way to the debug scene file.
  fs::remove(record_);
  fs::path ignored = root_ / "ignored.vkr";
  run = RunOnTerminal({"", ignored.string()}, model + "\n", &shown);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(shown.find("[" + model + "]"), std::string::npos) << shown;
  EXPECT_FALSE(fs::exists(ignored));
  EXPECT_EQ(WaitForRecord(), Temp() + "VMK_debug.vkr\n");
}

TEST_F(HalvornRun, DebugModeCancelled) {
  // The end of input on the terminal (Ctrl-D) is the dialog's cancel, and
  // so is a run without a terminal: its standard input, which holds a
  // model here, never answers the dialog.
  const std::string model = ExampleModel().string();
  WriteRegistry(BinDir(), model);
  const std::string registry = ReadFile(registry_);
  for (bool on_terminal : {true, false}) {
    SCOPED_TRACE(on_terminal ? "Ctrl-D on the terminal" : "no terminal");
    RunResult run = on_terminal ? RunOnTerminal({}, "\x04", nullptr, model + "\n") : Run({}, model + "\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, on_terminal ? ""
                                   : "Halvorn, Debug Mode - to create TEMP\\VMK_debug.vkr: no terminal to ask on; "
                                     "cancelled.\n");
    EXPECT_EQ(ReadFile(registry_), registry);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(record_));
    EXPECT_FALSE(fs::exists(temp_ / "VMK_debug.vkr"));
    EXPECT_FALSE(fs::exists(temp_ / "VMK_room.xml"));
  }
}

TEST_F(HalvornRun, DebugModeStartsNothingWithoutARegistryFolder) {
  // The program's own folder is the install folder; the registry names no
  // ray-tracer folder, so no ray tracer is started.
  WriteRegistry("");
  RunResult run = RunOnTerminal({}, ExampleModel().string() + "\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(fs::is_regular_file(temp_ / "VMK_debug.vkr"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(HalvornRun, DebugModeStartsTheRayTracerAfterAFailedConversion) {
  // A folder in the scene file's place: it is not deleted, and the
  // conversion cannot write the scene file.
  WriteRegistry(BinDir());
  fs::create_directories(temp_ / "VMK_debug.vkr");
  RunResult run = RunOnTerminal({}, ExampleModel().string() + "\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(WaitForRecord(), Temp() + "VMK_debug.vkr\n");
}

TEST_F(HalvornRun, PathsThatNameTheModelItselfAreRefused) {
  // Whatever the spelling, an output, XML or progress path that is the
  // model's own file ends the run before anything is deleted or written.
  WriteRegistry("");
  const fs::path model = root_ / "m.skp", scene = root_ / "m.vkr", xml = temp_ / "VMK_m.xml";
  const fs::path hard = root_ / "hard.txt";
  // A model whose own file lies where the XML file goes.
  const fs::path linked = root_ / "linked.skp", linked_file = temp_ / "VMK_linked.xml";
  const std::string model_bytes = ReadFile(ExampleModel());
  fs::create_directories(root_ / "sub");
  fs::create_directory_symlink(root_, root_ / "linkdir");
  fs::create_symlink(linked_file, linked);
  const std::string relative = fs::relative(model, fs::current_path()).string();

  struct Case {
    std::vector<std::string> args;
    std::string told;
  } cases[] = {
      {{model.string(), model.string()}, "output file " + model.string()},
      {{model.string(), (root_ / "." / "m.skp").string()}, "output file " + (root_ / "." / "m.skp").string()},
      {{model.string(), (root_ / "sub" / ".." / "m.skp").string()},
       "output file " + (root_ / "sub" / ".." / "m.skp").string()},
      {{model.string(), root_.string() + "//m.skp"}, "output file " + root_.string() + "//m.skp"},
      {{model.string(), (root_ / "linkdir" / "m.skp").string()},
       "output file " + (root_ / "linkdir" / "m.skp").string()},
      {{relative, model.string()}, "output file " + model.string()},
      {{model.string(), scene.string(), "-progress", model.string()}, "progress file " + model.string()},
      {{model.string(), scene.string(), "-progress", hard.string()}, "progress file " + hard.string()},
      {{linked.string(), scene.string()}, "XML file " + linked_file.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.told);
    WriteFile(model, model_bytes);
    fs::remove(hard);
    fs::create_hard_link(model, hard);
    WriteFile(linked_file, model_bytes);
    WriteFile(scene, kOldScene);
    WriteFile(xml, "old xml");
    RunResult run = Run(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: The " + c.told + " is the model file " + c.args[0] + " itself.\n");
    EXPECT_TRUE(ReadFile(model) == model_bytes) << "the model has changed";
    EXPECT_TRUE(ReadFile(linked_file) == model_bytes) << "the model has changed";
    EXPECT_EQ(ReadFile(scene), kOldScene);
    EXPECT_EQ(ReadFile(xml), "old xml");
  }
}

TEST_F(HalvornRun, LinksToTheModelAsOutputAreRefused) {
  // An output path that leads to the model's file, through symbolic links
  // or as a hard link, is refused before anything is deleted: the links
  // and the model stay as they are.
  WriteRegistry("");
  const fs::path model = root_ / "m.skp", cur = root_ / "cur.skp", again = root_ / "again.skp";
  fs::copy_file(ExampleModel(), model);
  const std::string model_bytes = ReadFile(model);
  const fs::path hard = root_ / "hard.vkr", soft = root_ / "soft.vkr";
  fs::create_hard_link(model, hard);
  fs::create_symlink(model, soft);
  fs::create_symlink(model, cur);
  fs::create_symlink(cur, again);
  struct Case {
    fs::path model, output;
  } cases[] = {
      {cur, cur}, {model, soft}, {model, again}, {again, cur}, {cur, model}, {model, hard},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model.string() + " to " + c.output.string());
    const fs::path xml = temp_ / ("VMK_" + c.model.stem().string() + ".xml");
    WriteFile(xml, "old xml");
    RunResult run = Run({c.model.string(), c.output.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: The output file " + c.output.string() + " is the model file " + c.model.string() +
                           " itself.\n");
    EXPECT_TRUE(ReadFile(model) == model_bytes) << "the model has changed";
    for (const fs::path& link : {soft, cur, again}) EXPECT_TRUE(fs::is_symlink(link)) << link;
    EXPECT_TRUE(fs::equivalent(model, hard));
    EXPECT_EQ(ReadFile(xml), "old xml");
  }
}

// A run whose program folder holds the luminaire file as a FIFO: the
// conversion, once it has created its scene file, waits on that file until
// the test writes it. The test meanwhile sees what lies under the scene's
// name, and may end the run or bound its writes.
class HalvornBlockedConversion : public HalvornRun {
 protected:
  void SetUp() override {
    HalvornRun::SetUp();
    WriteRegistry("");
    program_ = MakeProgramFolder({platform::MapModuleFileName(kReaderLibrary), "vmk_lumat.txt",
                                  "vmk_lumsr.txt"}).string();
    luminaires_ = root_ / "prog" / "vmk_lumbl.csv";
    ASSERT_EQ(mkfifo(luminaires_.c_str(), 0600), 0);
    out_ = root_ / "out";
    fs::create_directories(out_);
    scene_ = out_ / "room.vkr";
    progress_ = root_ / "progress.txt";
  }

  void TearDown() override {
    if (writer_ >= 0) close(writer_);
    writer_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Finish(pid_);
    }
    pid_ = -1;
  }

  // Starts the run and waits until the conversion opens the luminaire file.
  bool StartAndWaitForTheConversion() {
    pid_ = Start({ExampleModel().string(), scene_.string(), "-e", "-progress", progress_.string()}, "",
                 program_);
    for (int waited_ms = 0; waited_ms < 60000; waited_ms += 10) {
      writer_ = open(luminaires_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer_ >= 0) return fcntl(writer_, F_SETFL, 0) == 0;
      siginfo_t info = {};
      if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid_) {
        ADD_FAILURE() << "the run ended before its conversion: " << FinishRun().err;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Writes the luminaire file whole and waits for the run's end.
  RunResult FeedAndFinish() {
    const std::string text = ReadFile(fs::path(BinDir()) / "vmk_lumbl.csv");
    EXPECT_EQ(write(writer_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(writer_);
    writer_ = -1;
    return FinishRun();
  }

  RunResult FinishRun() {
    RunResult run = Finish(pid_);
    pid_ = -1;
    if (writer_ >= 0) close(writer_);
    writer_ = -1;
    return run;
  }

  // A run that SIGTERM, SIGINT, SIGHUP or SIGQUIT ends while its scene is
  // being written leaves nothing in the scene's folder, and dies of that
  // signal.
  void ExpectTerminationSignalsLeaveNothing() {
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
      SCOPED_TRACE(strsignal(signal_number));
      WriteFile(scene_, kOldScene);
      ASSERT_TRUE(StartAndWaitForTheConversion());
      ASSERT_EQ(kill(pid_, signal_number), 0);
      RunResult run = FinishRun();
      EXPECT_EQ(run.signal, signal_number);
      EXPECT_EQ(Entries(out_), std::vector<std::string>{});
    }
  }

  // A scene that cannot be written whole: nothing is left, and the system's
  // reason is told.
  void ExpectAFailedWriteLeavesNothing() {
    WriteFile(scene_, kOldScene);
    ASSERT_TRUE(StartAndWaitForTheConversion());
    // From here on no file of the run may grow beyond 1 KiB.
    struct rlimit bound = {1024, 1024};
    ASSERT_EQ(prlimit(pid_, RLIMIT_FSIZE, &bound, nullptr), 0);
    RunResult run = FeedAndFinish();
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Error: Could not write output file: " + scene_.string() +
                           ". Reason: File too large.\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(Entries(out_), std::vector<std::string>{});
  }

  // A folder that took the scene's name meanwhile keeps it: the scene is
  // dropped, with the system's reason.
  void ExpectARefusedNameLeavesNothing() {
    ASSERT_TRUE(StartAndWaitForTheConversion());
    ASSERT_TRUE(fs::create_directory(scene_));
    WriteFile(scene_ / "inside.txt", "x");
    RunResult run = FeedAndFinish();
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Error: Could not write output file: " + scene_.string() +
                           ". Reason: Is a directory.\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(Entries(out_), std::vector<std::string>{"room.vkr"});
    EXPECT_EQ(Entries(scene_), std::vector<std::string>{"inside.txt"});
  }

  std::string program_;
  fs::path luminaires_, out_, scene_, progress_;
  pid_t pid_ = -1;
  int writer_ = -1;
};

TEST_F(HalvornBlockedConversion, TheSceneTakesItsNameOnlyWhenWhole) {
  WriteFile(scene_, kOldScene);
  ASSERT_TRUE(StartAndWaitForTheConversion());
  // The old scene is gone, and no new one is there yet.
  EXPECT_EQ(Entries(out_), std::vector<std::string>{});
  RunResult run = FeedAndFinish();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Entries(out_), std::vector<std::string>{"room.vkr"});
  EXPECT_EQ(ReadFile(scene_).substr(ReadFile(scene_).size() - 34), "## End of Vellmark Raytrace File\r\n");
}

TEST_F(HalvornBlockedConversion, AnInterruptedConversionLeavesNoScene) {
  ExpectTerminationSignalsLeaveNothing();
  // The XML file and the progress file stay as a run leaves them.
  EXPECT_NE(ReadFile(temp_ / "VMK_room.xml").find("</SkpToXML>"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(progress_));
}

TEST_F(HalvornBlockedConversion, AFailedSceneWriteLeavesNoScene) {
  ExpectAFailedWriteLeavesNothing();
  EXPECT_NE(ReadFile(temp_ / "VMK_room.xml").find("</SkpToXML>"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(progress_));
}

TEST_F(HalvornBlockedConversion, ARefusedNameIsToldWhy) { ExpectARefusedNameLeavesNothing(); }

TEST_F(HalvornRun, ASceneThatCannotBeCreatedIsToldWhy) {
  WriteRegistry("");
  fs::create_directories(root_ / "a folder");
  WriteFile(root_ / "a file", "x");
  struct Case {
    std::string scene;
    const char* reason;
  } cases[] = {
      {(root_ / "no such folder" / "room.vkr").string(), "No such file or directory"},
      {(root_ / "a folder").string(), "Is a directory"},
      {(root_ / "a file" / "room.vkr").string(), "Not a directory"},
      {"/proc/vmk_no_such_scene.vkr", "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scene);
    RunResult run = Run({ExampleModel().string(), c.scene});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: Cannot create file: '" + c.scene +
                           "'. Perhaps the file is already in use by another program. Reason: " + c.reason +
                           ".\nError: Could not open output file: " + c.scene + "\n");
    EXPECT_TRUE(fs::is_regular_file(temp_ / "VMK_room.xml"));
    EXPECT_FALSE(fs::is_regular_file(c.scene));
  }
  EXPECT_TRUE(fs::is_directory(root_ / "a folder"));
  EXPECT_EQ(Entries(root_ / "a folder"), std::vector<std::string>{});
}

TEST_F(HalvornRun, ATemporaryFolderThatCannotBeWrittenIsToldWhy) {
  // The XML file cannot be made in the temporary folder: the run names the
  // folder and the system's reason. A read-only file system (a tmpfs
  // mounted read-only, in a mount namespace of this test's own), and a
  // folder that the user may not write to (mode 0500, as a user who is not
  // root).
  if (geteuid() != 0) GTEST_SKIP() << "mounts a file system and runs as another user, which needs root";
  WriteRegistry("");
  fs::permissions(root_, fs::perms(0711), fs::perm_options::replace);
  const fs::path read_only = root_ / "read-only", no_write_right = root_ / "no-write-right";
  fs::create_directories(read_only);
  fs::create_directories(no_write_right);
  ASSERT_EQ(chown(no_write_right.c_str(), vmk_testing::kNobody, vmk_testing::kNobody), 0);
  fs::permissions(no_write_right, fs::perms(0500), fs::perm_options::replace);
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(mount("tmpfs", read_only.c_str(), "tmpfs", MS_RDONLY, "mode=0700"), 0) << std::strerror(errno);
  struct Unmount {
    const fs::path& folder;
    ~Unmount() { umount2(folder.c_str(), MNT_DETACH); }
  } unmount{read_only};
  struct Case {
    fs::path folder;
    bool as_nobody;
    const char* reason;
  } cases[] = {
      {read_only, false, "Read-only file system"},
      {no_write_right, true, "Permission denied"},
  };
  const fs::path scene = root_ / "room.vkr";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    temp_ = c.folder;
    const std::vector<std::string> args = {ExampleModel().string(), scene.string()};
    RunResult run = c.as_nobody ? RunAsNobody(args) : Run(args);
    const std::string xml = Temp() + "VMK_room.xml";
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: Could not create the XML file " + xml + " in the temporary folder " + Temp() +
                           ". Reason: " + c.reason + ".\nHalvorn: could not export the model " +
                           ExampleModel().string() + " to " + xml + " (error 0x80004005)\n");
    EXPECT_EQ(Entries(c.folder), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(scene));
  }
}

TEST_F(HalvornRun, DebugModeEnterTakesTheLastModel) {
  const std::string model = ExampleModel().string();
  WriteRegistry(BinDir(), model);
  std::string shown;
  RunResult run = RunOnTerminal({}, "\n", &shown);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(shown.find("[" + model + "]"), std::string::npos) << shown;
  EXPECT_TRUE(fs::is_regular_file(temp_ / "VMK_debug.vkr"));
  EXPECT_EQ(WaitForRecord(), Temp() + "VMK_debug.vkr\n");

  // Without a last model the name in brackets is the built-in one, which
  // is no file here.
  WriteRegistry(BinDir());
  run = RunOnTerminal({}, "\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Error: Could not find input filename c:\\aa\\test.skp.\n"), std::string::npos)
      << run.err;
}

// The scene's folder lies on a file system that keeps no unnamed files: a
// FUSE mirror (bindfs) of a folder of the scratch space, mounted in a mount
// namespace of this test's own, so that nothing of it is seen outside. The
// scene is written under a temporary name beside its own there.
class HalvornBlockedConversionOnFuse : public HalvornBlockedConversion {
 protected:
  void SetUp() override {
    HalvornBlockedConversion::SetUp();
    if (HasFatalFailure()) return;
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE here (needs root and /dev/fuse)";
    ASSERT_EQ(access(kBindfs, X_OK), 0) << kBindfs << " is missing; scripts/setup.sh installs it";
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    const fs::path store = root_ / "out-store";
    fs::create_directories(store);
    struct stat before;
    ASSERT_EQ(stat(out_.c_str(), &before), 0);
    bindfs_ = fork();
    if (bindfs_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execl(kBindfs, kBindfs, "-f", store.c_str(), out_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(bindfs_, 0);
    for (int waited_ms = 0; waited_ms < 30000 && !mounted_; waited_ms += 10) {
      struct stat now;
      mounted_ = stat(out_.c_str(), &now) == 0 && now.st_dev != before.st_dev;
      if (!mounted_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(mounted_) << "bindfs did not mount " << out_;
    int unnamed = open(out_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (unnamed >= 0) close(unnamed);
    ASSERT_LT(unnamed, 0) << "the FUSE folder keeps unnamed files";
  }

  void TearDown() override {
    HalvornBlockedConversion::TearDown();
    if (mounted_) umount2(out_.c_str(), MNT_DETACH);
    if (bindfs_ > 0) {
      kill(bindfs_, SIGKILL);
      waitpid(bindfs_, nullptr, 0);
    }
  }

  static constexpr const char* kBindfs = "/usr/bin/bindfs";
  pid_t bindfs_ = -1;
  bool mounted_ = false;
};

TEST_F(HalvornBlockedConversionOnFuse, TheSceneTakesItsNameOnlyWhenWhole) {
  WriteFile(scene_, kOldScene);
  ASSERT_TRUE(StartAndWaitForTheConversion());
  const std::vector<std::string> meanwhile = Entries(out_);
  ASSERT_EQ(meanwhile.size(), 1u);
  EXPECT_EQ(meanwhile[0].rfind("room.vkr.tmp", 0), 0u) << meanwhile[0];
  RunResult run = FeedAndFinish();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Entries(out_), std::vector<std::string>{"room.vkr"});
  EXPECT_EQ(ReadFile(scene_).substr(ReadFile(scene_).size() - 34), "## End of Vellmark Raytrace File\r\n");
}

TEST_F(HalvornBlockedConversionOnFuse, AnInterruptedConversionLeavesNothingBesideTheScene) {
  ExpectTerminationSignalsLeaveNothing();
}

TEST_F(HalvornBlockedConversionOnFuse, AFailedConversionLeavesNothingBesideTheScene) {
  ExpectAFailedWriteLeavesNothing();
  ExpectARefusedNameLeavesNothing();
}

TEST_F(HalvornRun, OnlyASceneFileOrAnEmptyFileIsReplaced) {
  // What lies at the output path is deleted at start-up only when it is a
  // scene of an earlier run, in either line-end form, or empty. Anything
  // else is kept, and the run ends before anything is deleted.
  WriteRegistry("");
  const std::string model_bytes = ReadFile(ExampleModel());
  const fs::path model = root_ / "room.skp", output = root_ / "out.vkr", xml = temp_ / "VMK_room.xml";
  struct Case {
    const char* name;
    std::string old_output;
    bool replaced;
  } cases[] = {
      {"a scene as the converter writes it", kOldScene, true},
      {"a scene with bare line feeds", "\n# Vellmark Raytrace File\n{\n}\n", true},
      {"an empty file", "", true},
      {"a text file", "my notes\n", false},
      {"a model", model_bytes, false},
      {"no empty line first", "# Vellmark Raytrace File\r\n{\r\n", false},
      {"blanks on the first line", " \r\n# Vellmark Raytrace File\r\n{\r\n", false},
      {"a longer title", "\r\n# Vellmark Raytrace Files\r\n{\r\n", false},
      {"a title without its line end", "\r\n# Vellmark Raytrace File", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(model, model_bytes);
    WriteFile(output, c.old_output);
    WriteFile(xml, "old xml");
    RunResult run = Run({model.string(), output.string()});
    if (c.replaced) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(ReadFile(output).rfind("\r\n# Vellmark Raytrace File\r\n{\r\n  # Header\r\n", 0), 0u);
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, "Error: The output file " + output.string() + " is no scene file; it is kept.\n");
      EXPECT_TRUE(ReadFile(output) == c.old_output) << "the output file has changed";
      EXPECT_EQ(ReadFile(xml), "old xml");
    }
  }

  // The model and the scene swapped: the model stays, and so does the scene.
  WriteFile(model, model_bytes);
  WriteFile(output, kOldScene);
  WriteFile(temp_ / "VMK_out.xml", "old xml");
  RunResult run = Run({output.string(), model.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: The output file " + model.string() + " is no scene file; it is kept.\n");
  EXPECT_TRUE(ReadFile(model) == model_bytes) << "the model has changed";
  EXPECT_EQ(ReadFile(output), kOldScene);
  EXPECT_EQ(ReadFile(temp_ / "VMK_out.xml"), "old xml");

  // A device is written as it stands; a FIFO gives way to the scene.
  run = Run({ExampleModel().string(), "/dev/null"});
  EXPECT_EQ(run.status, 0) << run.err;
  fs::remove(output);
  ASSERT_EQ(mkfifo(output.c_str(), 0600), 0);
  run = Run({ExampleModel().string(), output.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(output)));
}

TEST_F(HalvornRun, AModelAloneIsNoDebugRun) {
  // A model path that ends the line unquoted is taken as the model: the
  // run lacks its output path. A model that debug mode would offer and a
  // terminal answer are there, so a debug run would convert.
  const std::string model = ExampleModel().string();
  WriteRegistry(BinDir(), model);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{model}, std::vector<std::string>{model, "-e"},
        std::vector<std::string>{model, "-incl_views", "-incl_views"},
        std::vector<std::string>{model, "-progress", (root_ / "p.txt").string()}}) {
    SCOPED_TRACE(args.back());
    RunResult run = RunOnTerminal(args, model + "\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, kErrorNoOutput);
    EXPECT_FALSE(fs::exists(temp_ / "VMK_debug.vkr"));
    EXPECT_FALSE(fs::exists(temp_ / "VMK_room.xml"));
  }
  // Without a model path it is still a debug run.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-e"}, std::vector<std::string>{"-e", "-e"}}) {
    SCOPED_TRACE(args.size());
    fs::remove(record_);
    std::string shown;
    RunResult run = RunOnTerminal(args, model + "\n", &shown);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(shown.find("Halvorn, Debug Mode"), std::string::npos) << shown;
    EXPECT_EQ(WaitForRecord(), Temp() + "VMK_debug.vkr\n");
  }
}

TEST_F(HalvornRun, AProgressPathThatIsTheXmlFileIsRefused) {
  // However it is spelled, and whether or not the XML file exists yet, a
  // progress path that leads to the run's XML file ends the run before
  // anything is deleted or written.
  WriteRegistry("");
  const fs::path scene = root_ / "room.vkr", xml = temp_ / "VMK_room.xml";
  fs::create_directory_symlink(temp_, root_ / "templink");
  const fs::path soft = root_ / "soft.txt", hard = root_ / "hard.txt";
  struct Case {
    fs::path progress;
    bool xml_exists;
  } cases[] = {
      {xml, true},
      {xml, false},
      {temp_ / "." / "VMK_room.xml", false},
      {root_ / "templink" / "VMK_room.xml", false},
      {root_ / "templink" / "VMK_room.xml", true},
      {soft, true},
      {soft, false},
      {hard, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.progress.string() + (c.xml_exists ? " (XML file there)" : " (no XML file yet)"));
    fs::remove(xml);
    fs::remove(soft);
    fs::remove(hard);
    if (c.xml_exists) {
      WriteFile(xml, "old xml");
      fs::create_hard_link(xml, hard);
    }
    fs::create_symlink(xml, soft);
    WriteFile(scene, kOldScene);
    RunResult run = Run({ExampleModel().string(), scene.string(), "-progress", c.progress.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: The progress file " + c.progress.string() + " is the XML file " + xml.string() +
                           " itself.\n");
    EXPECT_EQ(ReadFile(scene), kOldScene);
    if (c.xml_exists)
      EXPECT_EQ(ReadFile(xml), "old xml");
    else
      EXPECT_FALSE(fs::exists(xml));
  }
  // A progress file beside the XML file is no XML file.
  const fs::path beside = temp_ / "VMK_room.txt";
  RunResult run = Run({ExampleModel().string(), scene.string(), "-progress", beside.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(fs::is_regular_file(beside));
}

TEST_F(HalvornRun, ALinkToTheModelLeftAtTheXmlPathIsNotWrittenThrough) {
  // As a user whose temporary folder it cannot write to, the start-up
  // cannot delete a link to the model that lies under the XML file's name.
  if (geteuid() != 0) GTEST_SKIP() << "runs the converter as another user, which needs root";
  const uid_t nobody = 65534;
  fs::permissions(root_, fs::perms(0711), fs::perm_options::replace);
  const fs::path model = root_ / "m.skp", out = root_ / "out", scene = out / "m.vkr", xml = temp_ / "VMK_m.xml";
  const std::string model_bytes = ReadFile(ExampleModel());
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    fs::permissions(temp_, fs::perms::owner_all, fs::perm_options::replace);
    fs::remove(xml);
    WriteFile(model, model_bytes);
    ASSERT_EQ(chown(model.c_str(), nobody, nobody), 0);
    fs::create_directories(out);
    ASSERT_EQ(chown(out.c_str(), nobody, nobody), 0);
    if (hard)
      fs::create_hard_link(model, xml);
    else
      fs::create_symlink(model, xml);
    ASSERT_EQ(chown(temp_.c_str(), nobody, nobody), 0);
    fs::permissions(temp_, fs::perms(0500), fs::perm_options::replace);
    RunResult run = RunAsNobody({model.string(), scene.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: The XML file " + xml.string() + " is the model file " + model.string() + " itself.\n");
    EXPECT_TRUE(ReadFile(model) == model_bytes) << "the model has changed";
    EXPECT_FALSE(fs::exists(scene));
  }
}

TEST_F(HalvornRun, AModelInsideTheImageFolderIsKept) {
  // The export empties the temporary image folder, but never of the model
  // it exports, whether named there or through a link.
  WriteRegistry("");
  const fs::path images = temp_ / "VMK_VKR_Images", scene = root_ / "m.vkr";
  fs::create_directories(images);
  const std::string model_bytes = ReadFile(ExampleModel());
  const fs::path inside = images / "m.skp", link = root_ / "link.skp";
  fs::create_symlink(inside, link);
  for (const fs::path& given : {inside, link}) {
    SCOPED_TRACE(given);
    WriteFile(inside, model_bytes);
    WriteFile(images / "old.png", "old image");
    RunResult run = Run({given.string(), scene.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(inside)));
    EXPECT_TRUE(ReadFile(inside) == model_bytes) << "the model has changed";
    EXPECT_FALSE(fs::exists(images / "old.png"));
  }
}

TEST_F(HalvornRun, AProgressFifoWithoutAReaderIsPassedOver) {
  // Nobody reads the FIFO: its progress lines cannot be written, which the
  // run passes over in silence.
  WriteRegistry("");
  const fs::path scene = root_ / "room.vkr", fifo = root_ / "progress.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  RunResult run;
  ASSERT_TRUE(FinishWithin(Start({ExampleModel().string(), scene.string(), "-progress", fifo.string()}), &run))
      << "the run waits for a reader of the progress FIFO";
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(fs::is_regular_file(scene));
  EXPECT_TRUE(fs::is_fifo(fifo));

  // With a reader, the lines arrive, each written whole.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(FinishWithin(Start({ExampleModel().string(), scene.string(), "-progress", fifo.string()}), &run));
  EXPECT_EQ(run.status, 0) << run.err;
  std::string lines;
  char chunk[4096];
  ssize_t n;
  while ((n = read(reader, chunk, sizeof chunk)) > 0) lines.append(chunk, static_cast<size_t>(n));
  close(reader);
  EXPECT_EQ(lines.rfind("Writing Options;1 \r\n", 0), 0u) << lines;
  EXPECT_NE(lines.find("XML Geometry Complete;45 \r\nWriting Model Parameters;50 \r\n"), std::string::npos) << lines;
}

}  // namespace
