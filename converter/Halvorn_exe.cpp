#include "converter/Halvorn_exe.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "Common/XMLExporter/XMLExporter.h"
#include "Common/convert_xml_to_vkr/convert_xml_to_vkr.h"
#include "Common/convert_xml_to_vkr/scene_writer.h"
#include "converter/ExportSkpToXml.h"
#include "converter/command_line.h"
#include "platform/file_dialog.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/module_names.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "tessel/registry_values.h"
#include "tessel/reporter.h"
#include "tessel/temp_folders.h"

namespace {

const char kRayTraceLocation[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vellmark\\VMK Ray Trace\\Location";
const char kLastModelValue[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vellmark\\VMK DEBUG\\LastSKP";
const char kLastModelKeyPath[] = "SOFTWARE\\Vellmark\\VMK DEBUG\\LastSKP";
const char kReaderLibrary[] = "VMK_SketchUpReader_60.dll";
const char kLuminaireFile[] = "vmk_lumbl.csv";
const char kRayTracerProgram[] = "kelvane.exe";

// The program's own folder when it holds the reader library and the
// luminaire file, else the ray tracer's folder from the registry. Empty
// when that folder does not exist.
std::string FindInstallFolder() {
  std::string folder = platform::FolderOf(platform::OwnProgramPath());
  if (!folder.empty() &&
      platform::PathExists(folder + platform::MapModuleFileName(kReaderLibrary)) &&
      platform::PathExists(folder + kLuminaireFile)) {
    return folder;
  }
  folder = get_from_registry(kRayTraceLocation, "");
  if (folder.empty() || !platform::PathExists(folder)) return "";
  return platform::WithTrailingSeparator(folder);
}

// "%sVMK_%s.xml" with the temporary folder and the model's base name; the
// base name's blanks become underscores, the folder stays as it is.
std::string MakeXmlPath(const std::string& temp_folder, const std::string& model_path) {
  std::string base = platform::RemoveExtension(platform::StripFolder(model_path));
  for (char& c : base) {
    if (c == ' ') c = '_';
  }
  return temp_folder + "VMK_" + base + ".xml";
}

// Whether one of the run's own files is the model file itself, which the
// start-up's deletion or the writing of that file would destroy. The XML
// path is deleted, so only the model's own name counts for it (a link to
// the model there gives way); an output path that leads to the model's
// file in any way, its own name or a link, is the model given as output;
// the progress file is written through whatever link it is. `what` and
// `path` tell which.
bool NamesTheModel(const std::string& model_path, const std::string& output_path, const std::string& xml_path,
                   const std::string& progress_path, const char** what, std::string* path) {
  if (platform::IsSameFile(output_path, model_path)) {
    *what = "output file";
    *path = output_path;
  } else if (platform::IsOwnNameOf(xml_path, model_path)) {
    *what = "XML file";
    *path = xml_path;
  } else if (!progress_path.empty() && platform::IsSameFile(progress_path, model_path)) {
    *what = "progress file";
    *path = progress_path;
  } else {
    return false;
  }
  return true;
}

// Whether the start-up may delete what lies at the output path: a scene of
// an earlier run or an empty file, or what is no regular file (nothing, a
// link, a FIFO or a device, handled as before). Any other file is the
// user's, such as a model given in the output's place, and is kept.
bool OutputMayBeReplaced(const std::string& output_path) {
  if (!platform::IsRegularFile(output_path)) return true;
  std::string start;
  if (!platform::ReadFileStart(output_path, scene_file_title_size(), &start)) return false;
  return start.empty() || is_scene_file_start(start);
}

// Whether the run's paths meet where the run would destroy a file: a path
// that is the model's own file, a progress file that is the XML file, or a
// file at the output path that is no scene. Each is told.
bool PathsMeet(const std::string& model_path, const std::string& output_path, const std::string& xml_path,
               const std::string& progress_path) {
  const char* what = nullptr;
  std::string named;
  if (NamesTheModel(model_path, output_path, xml_path, progress_path, &what, &named)) {
    ReportPathIsTheModel(what, named, model_path);
    return true;
  }
  // The progress lines would take the place of the XML file while it is
  // written; the XML file may not exist yet.
  if (!progress_path.empty() && platform::LeadToSameFile(progress_path, xml_path)) {
    error_reporter.set_error_location(TZL_HERE, 0);
    error_reporter.report("The progress file %s is the XML file %s itself.\n", progress_path.c_str(),
                          xml_path.c_str());
    return true;
  }
  if (!OutputMayBeReplaced(output_path)) {
    error_reporter.set_error_location(TZL_HERE, 0);
    error_reporter.report("The output file %s is no scene file; it is kept.\n", output_path.c_str());
    return true;
  }
  return false;
}

// Tells that this run waits for the run `holder` (0: a run that cannot be
// told), and how runs avoid the wait.
void TellWaiting(long holder, const std::string& temp_folder) {
  const char kSideBySide[] = "runs with a TMPDIR of their own go side by side";
  if (holder > 0) {
    std::fprintf(stderr, "Halvorn: waiting for run %ld, which uses the temporary folder %s (%s)\n", holder,
                 temp_folder.c_str(), kSideBySide);
  } else {
    std::fprintf(stderr, "Halvorn: waiting for another run, which uses the temporary folder %s (%s)\n",
                 temp_folder.c_str(), kSideBySide);
  }
}

// Holds the temporary folder's shared files for this run, from before it
// deletes its XML file until its conversion has read that file and the
// textures: runs of models with one base name share the XML path, and every
// run empties the one image folder as its export begins, writes its
// textures there and reads them back to embed them. So runs in one
// temporary folder take turns, by a lock on a file beside the image folder,
// which goes with its holder's process however it ends. A run that finds
// the folder held says which run holds it and looks again every few
// milliseconds until it is free. A run that takes the folder over meanwhile
// is named too once it has kept it for a second, as a run that is paused
// (Ctrl-Z) or whose output nobody reads keeps it for good. False, told,
// when the lock cannot be had at all.
bool HoldTemporaryFiles(const std::string& temp_folder, platform::FileLock* lock) {
  using Clock = std::chrono::steady_clock;
  std::string lock_path = get_temporary_image_directory();
  while (lock_path.size() > 1 && lock_path.back() == '/') lock_path.pop_back();
  lock_path += ".lock";
  long told = -1;  // the holder named last; -1 before the first
  long holder = 0, seen = 0;
  Clock::time_point seen_since = Clock::now();
  int result;
  while ((result = lock->Take(lock_path, false, &holder)) == platform::FileLock::kBusy) {
    const Clock::time_point now = Clock::now();
    if (holder != seen) {
      seen = holder;
      seen_since = now;
    }
    if (told < 0 || (holder > 0 && holder != told && now - seen_since >= std::chrono::seconds(1))) {
      TellWaiting(holder, temp_folder);
      told = holder;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (result == 0) return true;
  error_reporter.set_error_location(TZL_HERE, 0);
  error_reporter.report("Cannot lock the temporary folder %s with %s. Reason: %s.\n", temp_folder.c_str(),
                        lock_path.c_str(), std::strerror(result));
  return false;
}

// Starts the ray tracer of the registry's folder on the scene file,
// without waiting. Nothing is started when the registry names no folder.
void StartRayTracer(const std::string& scene_path) {
  std::string folder = get_from_registry(kRayTraceLocation, "");
  if (folder.empty()) return;
  std::string program = platform::JoinPath(folder, platform::MapModuleFileName(kRayTracerProgram));
  platform::StartProgram(program, {scene_path});
}

}  // namespace

CHalvorn_exeApp theApp;

CHalvorn_exeApp::CHalvorn_exeApp() = default;

CHalvorn_exeApp::~CHalvorn_exeApp() = default;

bool CHalvorn_exeApp::InitInstance() {
  m_exitStatus = 1;
  // No common controls or framework start-up are needed here: the program
  // has no window.
  //
  // Empty when no safe temporary folder exists; the user has been told, and
  // nothing is written into the current folder instead.
  std::string temp_folder = get_temporary_directory();
  if (temp_folder.empty()) return false;

  std::string install_folder = FindInstallFolder();
  if (install_folder.empty()) {
    error_reporter.set_error_location(TZL_HERE, 0);
    error_reporter.report("Cannot find 'Vellmark\\Ray Trace' program folder.");
    return false;
  }

  HalvornCommandLine line = ParseHalvornCommandLine(m_commandLine);
  m_embedTextures = line.embed_textures;
  m_loadAllLayers = line.load_all_layers;
  m_includeEdgeLines = line.include_edge_lines;
  m_includeViews = line.include_views;
  std::string model_path = line.model_path;
  std::string output_path = line.output_path;
  std::string progress_path = line.progress_path;

  bool debug_mode = false;
  if (model_path.empty()) {
    platform::FileOpenDialogOptions dialog;
    dialog.title = "Halvorn, Debug Mode - to create TEMP\\VMK_debug.vkr";
    dialog.filter = "SketchUp Files (*.skp)|*.skp||";
    dialog.default_extension = "skp";
    dialog.initial_file = get_from_registry(kLastModelValue, "c:\\aa\\test.skp");
    dialog.read_only_checked = true;
    std::string chosen;
    if (!platform::ShowFileOpenDialog(dialog, &chosen)) return false;
    model_path = chosen;
    set_registry_string_data(platform::RegRoot::LocalMachine, kLastModelKeyPath, model_path, true);
    output_path = temp_folder + "VMK_debug.vkr";
    debug_mode = true;
  }

  if (!model_path.empty() && !platform::PathExists(model_path)) {
    error_reporter.set_error_location(TZL_HERE, 0);
    error_reporter.report("Could not find input filename %s.\n", model_path.c_str());
    return false;
  }
  if (!model_path.empty() && output_path.empty()) {
    error_reporter.set_error_location(TZL_HERE, 0);
    error_reporter.report("Could not parse output filename passed to SKP conversion routine.\n");
    return false;
  }

  std::string xml_path = MakeXmlPath(temp_folder, model_path);
  platform::FileLock run_lock;
  if (!HoldTemporaryFiles(temp_folder, &run_lock)) return false;
  if (PathsMeet(model_path, output_path, xml_path, progress_path)) return false;
  platform::DeleteFile(xml_path);
  // A link at the output path that leads to a device, a pipe or one of
  // this program's descriptors (/dev/stdout) is written through, never
  // replaced.
  if (!platform::IsLinkToBeKept(output_path)) platform::DeleteFile(output_path);
  // The export tells its XML file on standard output; where the scene goes
  // there too, those lines go to standard error instead.
  if (platform::LeadsToStandardOutput(output_path)) CXMLWriter::SetConsole(stderr);

  if (debug_mode) m_includeViews = true;

  if (ExportSkpToXml(model_path, xml_path, progress_path, m_includeViews, m_includeEdgeLines,
                     m_loadAllLayers) < 0) {
    return false;
  }

  if (!output_path.empty()) {
    int converted = convert_xml_to_vkr(xml_path, install_folder, output_path, progress_path,
                                       m_embedTextures ? 1 : 0);
    if (converted == 0 && platform::PathExists(output_path)) m_exitStatus = 0;
  }
  run_lock.Release();

  if (debug_mode) StartRayTracer(output_path);
  return false;
}
