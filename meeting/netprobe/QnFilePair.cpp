/*
 * Keeps two files in one object made on first use; each file guards its handle and name with its
 * own lock, and releasing the object closes both.
 */
#include "meeting/netprobe/QnFilePair.h"

#include "meeting/common/QnText.h"

void QnLockedFile::Attach(std::FILE* file, const char* name) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_pFile != nullptr) std::fclose(m_pFile);
  delete[] m_pName;
  m_pFile = file;
  m_pName = QnNewText(name);
}

void QnLockedFile::Close() {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_pFile != nullptr) std::fclose(m_pFile);
  // Both pointers become null, so a second Close, such as the destructor's after CloseAll, does
  // nothing.
  m_pFile = nullptr;
  delete[] m_pName;
  m_pName = nullptr;
}

bool QnLockedFile::IsOpen() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_pFile != nullptr;
}

QnFilePair* QnFilePair::s_pInstance = nullptr;

QnFilePair* QnFilePair::GetInstance() {
  if (s_pInstance == nullptr) s_pInstance = new QnFilePair();
  return s_pInstance;
}

void QnFilePair::ReleaseInstance() {
  delete s_pInstance;
  s_pInstance = nullptr;
}

void QnFilePair::CloseAll() {
  m_First.Close();
  m_Second.Close();
}
