/*
 * Callers queue notices and one worker thread sends them from the front, started by Post and ended
 * by Finish; m_Lock guards the queue, the finishing flag and the thread handle.
 */
#include "meeting/deskbridge/DsNotices.h"

#include <utility>

#include "meeting/common/QnLog.h"
#include "platform/wait_bound.h"

DsNotices::DsNotices(std::function<void(const std::string&)> send,
                     const platform::WaitBound* bound)
    : m_Send(std::move(send)), m_pBound(bound) {}

DsNotices::~DsNotices() { Finish(); }

void DsNotices::Post(std::string notice) {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_Queue.push_back(std::move(notice));
  if (!m_Worker.joinable()) m_Worker = std::thread([this] { Work(); });
  m_Changed.notify_all();
}

void DsNotices::Finish() {
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_bFinishing = true;
    m_Changed.notify_all();
    // Moved out so that the join runs without the lock, which the worker needs to empty the queue
    // and end.
    worker = std::move(m_Worker);
  }
  if (worker.joinable()) worker.join();
  std::lock_guard<std::mutex> lock(m_Lock);
  // Cleared only after the join, or the worker could miss it and wait on.
  m_bFinishing = false;
}

void DsNotices::Work() {
  platform::FollowWaitBound(m_pBound);
  std::unique_lock<std::mutex> lock(m_Lock);
  for (;;) {
    m_Changed.wait(lock, [this] { return m_bFinishing || !m_Queue.empty(); });
    // Finishing alone does not end the loop: queued notices are dealt with first.
    if (m_Queue.empty()) break;
    if (m_pBound != nullptr && m_pBound->LeftMs() == 0) {
      // The service has had its time: what is left stays unsent.
      QnLog::GetInstance()->Log("DsNotices: the service has ended, notices not sent: ",
                                static_cast<int>(m_Queue.size()), QnLog::kError);
      m_Queue.clear();
      continue;
    }
    std::string notice = std::move(m_Queue.front());
    m_Queue.pop_front();
    // Released so that Post can queue more during a slow send.
    lock.unlock();
    m_Send(notice);
    lock.lock();
  }
  platform::FollowWaitBound(nullptr);
}
