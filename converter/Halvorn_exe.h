// The converter's application object. It has no window and no message
// loop: InitInstance does the whole run and returns false, so that the
// process ends right after it.
#pragma once
#include <string>

class CHalvorn_exeApp {
 public:
  CHalvorn_exeApp();
  virtual ~CHalvorn_exeApp();

  // The process's whole command line, program path included; set by the
  // program's entry before InitInstance runs.
  void SetCommandLine(const std::string& command_line) { m_commandLine = command_line; }

  // The run: install folder, command line, debug mode, export, conversion
  // and, in debug mode, the ray tracer. Always false.
  virtual bool InitInstance();

  // 0 when the run wrote the scene file, 1 when it ended on a failure.
  int ExitStatus() const { return m_exitStatus; }

 private:
  bool m_embedTextures = false;     // " -e"
  bool m_includeViews = false;      // " -incl_views", and always in debug mode
  bool m_includeEdgeLines = false;  // " -incl_edge_lines"
  bool m_loadAllLayers = false;     // " -load_all_layers"
  std::string m_commandLine;
  int m_exitStatus = 1;
};

extern CHalvorn_exeApp theApp;
