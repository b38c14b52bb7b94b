// The meeting modules' log: "QnDebug.log" (filtered by "LogLevel", shared by
// every process of the client through the mutex "LOG_MUTEX") and
// "QnErrLog.log" (errors, unfiltered). One object per process.
#pragma once
#include <memory>
#include <string>

#include "meeting/common/QnExport.h"

namespace platform {
class NamedMutex;
}

class QN_EXPORT QnLog {
 public:
  static constexpr int kError = 1;
  static constexpr int kNormal = 3;
  static constexpr int kVerbose = 4;
  static constexpr unsigned kMutexWaitMs = 5000;
  // The error-log text for a named object that exists but is refused.
  static const char kNamedObjectRefused[];

  static QnLog* GetInstance();
  static void ReleaseInstance();

  bool Log(const char* text, int level);
  bool Log(const char* text, const char* detail, int level);
  bool Log(const char* text, int number, int level);
  bool LogError(const char* text, const char* code, const char* details);
  // The error-log line of a named object that could not be made or opened:
  // the system's error number as the code, the object's name and why as the
  // details.
  bool LogRefusedObject(const char* text, const char* name, int code, const std::string& why);
  bool WriteLog(const char* text, int level);
  void RotateLog();
  void ResetLogs();
  unsigned GetFileSize(const char* path);
  void CreateMutex();
  void SetLogLimit();

  int GetLogLevel() const { return m_nLogLevel; }
  unsigned GetLogLimit() const;

 private:
  QnLog();
  ~QnLog();

  int m_nLogLevel;
  static QnLog* s_pInstance;
};

