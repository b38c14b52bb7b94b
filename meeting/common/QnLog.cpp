#include "meeting/common/QnLog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "meeting/common/QnBuildVariant.h"
#include "meeting/common/QnMask.h"
#include "meeting/common/QnSettings.h"
#include "platform/host_info.h"
#include "platform/named_objects.h"
#include "platform/private_file.h"

namespace {

const char kMainLog[] = "QnDebug.log";
const char kBackupLog[] = "QnDebuglog.bak";
const char kErrorLog[] = "QnErrLog.log";
const char kMutexName[] = "LOG_MUTEX";
constexpr unsigned kDefaultLimit = 5242880;
constexpr int kMinLimitMegabytes = 1;
constexpr int kMaxLimitMegabytes = 1024;

// Process-wide: made once, kept until the process ends, when it is closed as
// the system would close it.
platform::NamedMutex* g_pMutex = nullptr;
struct MutexCloser {
  ~MutexCloser() {
    delete g_pMutex;
    g_pMutex = nullptr;
  }
} g_mutexCloser;
bool g_bMutexTried = false;
unsigned g_nLogLimit = kDefaultLimit;

// Set while this thread runs the writer: what the writer reports about itself
// goes to the error log alone, so that a failing rotation or write never
// comes back into it. Per thread, because another thread's errors are not
// the writer's own.
thread_local int t_nInWriter = 0;
struct WriterScope {
  WriterScope() { ++t_nInWriter; }
  ~WriterScope() { --t_nInWriter; }
};

}  // namespace

const char QnLog::kNamedObjectRefused[] = "Could not create the named object!";

QnLog* QnLog::s_pInstance = nullptr;

QnLog* QnLog::GetInstance() {
  if (s_pInstance == nullptr) s_pInstance = new QnLog();
  return s_pInstance;
}

void QnLog::ReleaseInstance() {
  if (s_pInstance == nullptr) return;
  s_pInstance->Log("QnLog::ReleaseInstance", kNormal);
  delete s_pInstance;
  s_pInstance = nullptr;
}

QnLog::QnLog() : m_nLogLevel(0) {
  QnSettings* settings = QnSettings::GetInstance();
  m_nLogLevel = settings->GetIntSetting("LogLevel", 0, false);
  if (settings->GetIntSetting("LogReset", 0, false) != 0) ResetLogs();
  CreateMutex();
  SetLogLimit();
}

QnLog::~QnLog() = default;

void QnLog::CreateMutex() {
  if (g_bMutexTried) return;
  g_bMutexTried = true;
  std::string error;
  int code = 0;
  g_pMutex = platform::NamedMutex::Create(kMutexName, false, nullptr, &error, &code).release();
  // Without the mutex no line reaches the main log: say so once, where it is seen.
  if (g_pMutex == nullptr) LogRefusedObject(kNamedObjectRefused, kMutexName, code, error);
}

void QnLog::SetLogLimit() {
  int megabytes = QnSettings::GetInstance()->GetIntSetting("LogLimit", 0, false);
  if (megabytes == 0) {
    g_nLogLimit = kDefaultLimit;
    return;
  }
  // Clamped before the multiplication, which would otherwise wrap to 0 (or
  // less) and rotate the log at every line.
  if (megabytes < kMinLimitMegabytes) megabytes = kMinLimitMegabytes;
  if (megabytes > kMaxLimitMegabytes) megabytes = kMaxLimitMegabytes;
  g_nLogLimit = static_cast<unsigned>(megabytes) * 1048576u;
}

unsigned QnLog::GetLogLimit() const { return g_nLogLimit; }

bool QnLog::Log(const char* text, int level) {
  if (text == nullptr) text = "";
  // A line of a higher level than the log's is never written: no need to
  // take the mutex for it.
  if (m_nLogLevel < level) return true;
  if (g_pMutex == nullptr) return true;
  platform::WaitResult wait = g_pMutex->Wait(kMutexWaitMs);
  if (wait == platform::WaitResult::Timeout || wait == platform::WaitResult::Failed) return false;
  if (wait == platform::WaitResult::Abandoned) {
    // The previous owner died in the middle of a line: leave this one out.
    g_pMutex->Release();
    return false;
  }
  {
    WriterScope scope;
    try {
      WriteLog(text, level);
    } catch (const std::exception&) {
      LogError("Exception writing log statement!", nullptr, nullptr);
    }
  }
  if (!g_pMutex->Release()) {
    // Reported to the error log alone: an echo would come back here.
    WriterScope scope;
    std::string message = std::string("Could not write message to log file! : ") + text;
    LogError(message.c_str(), nullptr, nullptr);
  }
  return true;
}

bool QnLog::Log(const char* text, const char* detail, int level) {
  if (m_nLogLevel < level) return false;
  std::string line = std::string(text ? text : "") + ": " + (detail ? detail : "");
  return Log(line.c_str(), kNormal);
}

bool QnLog::Log(const char* text, int number, int level) {
  if (m_nLogLevel < level) return false;
  std::string line = std::string(text ? text : "") + std::to_string(number);
  return Log(line.c_str(), kNormal);
}

bool QnLog::LogRefusedObject(const char* text, const char* name, int code,
                             const std::string& why) {
  std::string details = std::string(name) + ": " + why;
  return LogError(text, std::to_string(code).c_str(), details.c_str());
}

bool QnLog::LogError(const char* text, const char* code, const char* details) {
  if (text == nullptr) text = "";
  std::FILE* file = platform::OpenPrivateFile(kErrorLog, "a");
  if (file == nullptr) return false;
  if (code == nullptr) code = "Unknown";
  // What the writer reports about itself stays out of the main log.
  if (kQnBuildVariant.error_echo_to_main_log && t_nInWriter == 0) {
    Log(text, code, kError);
    if (details != nullptr) Log(text, details, kError);
  }
  std::string line = std::string(text) + "(ErrCode: " + code;
  if (details != nullptr) line += std::string(" Details: ") + details;
  line += ")";
  std::string masked = QnMaskSecrets(line.c_str());
  std::fprintf(file, "%s\r\n", masked.c_str());
  std::fclose(file);
  return true;
}

bool QnLog::WriteLog(const char* text, int level) {
  if (m_nLogLevel < level) return false;
  WriterScope scope;
  // The size comes from the opened log itself, which is a regular file.
  std::FILE* file = platform::OpenPrivateFile(kMainLog, "a");
  if (file == nullptr) return false;
  uint64_t size = 0;
  if (platform::OpenFileSize(file, &size) && size > g_nLogLimit) {
    std::fclose(file);
    RotateLog();
    file = platform::OpenPrivateFile(kMainLog, "a");
    if (file == nullptr) return false;
  }
  std::tm now = platform::LocalTimeNow();
  std::string masked = QnMaskSecrets(text ? text : "");
  std::fprintf(file, "%02d:%02d:%02d %02d/%02d/%4d (%6d): %s\r\n", now.tm_hour, now.tm_min,
               now.tm_sec, now.tm_mon + 1, now.tm_mday, now.tm_year + 1900,
               static_cast<int>(platform::CurrentThreadId()), masked.c_str());
  std::fclose(file);
  return true;
}

void QnLog::RotateLog() {
  WriterScope scope;
  bool moved = false;
  int error = 0;
  for (int attempt = 0; attempt < 2 && !moved; ++attempt) {
    std::remove(kBackupLog);
    moved = std::rename(kMainLog, kBackupLog) == 0;
    if (!moved) error = errno;
  }
  if (moved) return;
  LogError("Could not move file!", kMainLog, nullptr);
  char line[512];
  std::snprintf(line, sizeof line, "Error code = %d", error);
  LogError(line, kMainLog, nullptr);
  std::snprintf(line, sizeof line, "Error string = %s", platform::ErrorText(error).c_str());
  LogError(line, kMainLog, nullptr);
}

void QnLog::ResetLogs() {
  for (const char* name : {kMainLog, kErrorLog}) {
    std::FILE* file = platform::OpenPrivateFile(name, "w");
    if (file != nullptr) std::fclose(file);
  }
}

unsigned QnLog::GetFileSize(const char* path) {
  uint64_t size = 0;
  if (path == nullptr || !platform::RegularFileSize(path, &size)) return 0;
  return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned>(size);
}
