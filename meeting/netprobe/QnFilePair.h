// A process-wide pair of files, each closed under its own lock. The
// diagnostics module makes no instance of its own; it only releases one
// when the library is unloaded.
#pragma once
#include <cstdio>
#include <mutex>

class QnLockedFile {
 public:
  QnLockedFile() = default;
  ~QnLockedFile() { Close(); }
  QnLockedFile(const QnLockedFile&) = delete;
  QnLockedFile& operator=(const QnLockedFile&) = delete;

  // Takes over an open file and its name (a copy is kept).
  void Attach(std::FILE* file, const char* name);
  // Closes the file and frees the name, under the file's lock.
  void Close();
  bool IsOpen();

 private:
  char* m_pName = nullptr;
  std::FILE* m_pFile = nullptr;  // null when closed
  std::mutex m_lock;
};

class QnFilePair {
 public:
  static QnFilePair* GetInstance();
  // Deletes the instance when there is one and forgets it.
  static void ReleaseInstance();
  static bool HasInstance() { return s_pInstance != nullptr; }

  void CloseAll();
  QnLockedFile& First() { return m_First; }
  QnLockedFile& Second() { return m_Second; }

 private:
  QnFilePair() = default;
  ~QnFilePair() { CloseAll(); }

  QnLockedFile m_First;
  QnLockedFile m_Second;
  static QnFilePair* s_pInstance;
};
