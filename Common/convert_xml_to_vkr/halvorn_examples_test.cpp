// The example models converted end to end by the Halvorn program, run as a
// user runs it, each scene file compared byte for byte with its golden file.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/testing_scratch.h"

// POSIX leaves this declaration to the program. run_halvorn copies the list so that the child
// keeps the caller's other settings.
extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& path) { return vmk_testing::ReadFileBytes(path.string()); }

void replace_every(std::string& text, const std::string& from, const std::string& to) {
  // An empty search text would match at every position. Resuming after the inserted text keeps a
  // replacement that contains the search text from being replaced again.
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as set, so the fallback is not used for it.
  return value ? value : fallback;
}

// Gives each test a scratch folder with its own temporary folder and registry file. A test calls
// run_halvorn, passes the scene file through portable_scene to remove machine paths, and hands the
// result to expect_golden.
class HalvornExamples : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    root_ = scratch_.path();
    temp_ = root_ / "tmp";
    fs::create_directory(temp_);
    fs::permissions(temp_, fs::perms::owner_all, fs::perm_options::replace);
    registry_ = root_ / "registry.reg";
    vmk_testing::WriteFileBytes(registry_.string(), "Windows Registry Editor Version 5.00\r\n\r\n");
    bin_ = env_or("VMK_BIN_DIR", ".");
    source_ = env_or("VMK_SOURCE_DIR", "..");
  }

  // Runs Halvorn with its own temporary folder and registry file; the exit
  // status, or -1 when it did not end normally.
  int run_halvorn(const std::vector<std::string>& args) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      // Inherited entries are dropped first, since with two entries of one name the child might
      // read the old one. TEMP gets no replacement, which leaves TMPDIR to name the folder.
      if (entry.rfind("TMPDIR=", 0) == 0 || entry.rfind("TEMP=", 0) == 0 || entry.rfind("REGISTRY_FILE=", 0) == 0)
        continue;
      env_text.push_back(entry);
    }
    env_text.push_back("TMPDIR=" + temp_.string());
    env_text.push_back("REGISTRY_FILE=" + registry_.string());
    std::vector<char*> envp;
    // The pointers are taken only once env_text is complete, because a growing vector moves its
    // strings. The same holds for arg_text and argv below.
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> arg_text = {program().string()};
    arg_text.insert(arg_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC makes each run start with empty output files, so the stderr text checked after a run
    // belongs to that run alone.
    posix_spawn_file_actions_addopen(&actions, 1, (root_ / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (root_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path program() const { return fs::path(bin_) / "Halvorn"; }

  // The scene file with the machine's folders as "@TRACER@" (the install
  // folder, which is the program's) and "@IMAGES@".
  std::string portable_scene(const fs::path& scene_path) {
    std::string scene = read_bytes(scene_path);
    replace_every(scene, (temp_ / "VMK_VKR_Images").string() + "/", "@IMAGES@");
    std::error_code ignored;
    const std::string real_bin = fs::canonical(bin_, ignored).string();
    // The absolute path goes first: with bin_ as "bin", replacing "bin/" first would turn
    // "/a/bin/" into "/a/@TRACER@" and the full path would no longer match. An unresolved folder
    // gives an empty path, which would replace every slash.
    if (!real_bin.empty()) replace_every(scene, real_bin + "/", "@TRACER@");
    replace_every(scene, bin_ + "/", "@TRACER@");
    return scene;
  }

  void expect_golden(const std::string& name, const std::string& scene) {
    const fs::path golden_path = fs::path(source_) / "Common/convert_xml_to_vkr/testdata" / (name + ".vkr");
    // Any value of the variable, even an empty one, rewrites the golden file before it is read
    // back for the comparison.
    if (std::getenv("VKR_UPDATE_GOLDEN")) vmk_testing::WriteFileBytes(golden_path.string(), scene);
    const std::string golden = read_bytes(golden_path);
    ASSERT_FALSE(golden.empty()) << golden_path;
    if (scene == golden) return;
    size_t line = 1, at = 0;
    while (at < scene.size() && at < golden.size() && scene[at] == golden[at]) {
      if (scene[at] == '\n') ++line;
      ++at;
    }
    ADD_FAILURE() << name << ": differs from its golden file at line " << line << " (byte " << at << ")";
  }

  vmk_testing::ScratchFolder scratch_;
  fs::path root_, temp_, registry_;
  std::string bin_, source_;
};

TEST_F(HalvornExamples, ExampleModelsMatchTheirGoldenScenes) {
  if (!fs::exists(program())) GTEST_SKIP() << "Halvorn is not built in " << bin_;
  struct Example {
    const char* model;
    std::vector<std::string> switches;
  };
  // The room: faces only. The villa: instances with attributes, nested
  // instances, groups, placed images, textured faces, edge lines and pages.
  const Example examples[] = {{"room", {}}, {"villa", {"-incl_edge_lines", "-incl_views"}}};
  for (const Example& example : examples) {
    SCOPED_TRACE(example.model);
    const fs::path scene_path = root_ / (std::string(example.model) + ".vkr");
    std::vector<std::string> args = {(fs::path(source_) / "examples" / (std::string(example.model) + ".skp")).string(),
                                     scene_path.string()};
    args.insert(args.end(), example.switches.begin(), example.switches.end());
    args.push_back("-progress");
    args.push_back((root_ / "progress.txt").string());
    ASSERT_EQ(run_halvorn(args), 0) << read_bytes(root_ / "stderr.txt");
    // A zero exit status is not enough; any text on stderr fails the example too.
    EXPECT_EQ(read_bytes(root_ / "stderr.txt"), "");
    expect_golden(std::string("halvorn_") + example.model, portable_scene(scene_path));
  }
}

}  // namespace
