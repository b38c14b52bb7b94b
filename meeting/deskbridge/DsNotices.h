// The broker's notices of the service's own closing of slots: the leaves of
// clients that ended, or that never took their reply. They are no client's
// request, so they go out on a worker of their own, one after another in the
// order they came, and no request waits for them.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace platform {
class WaitBound;
}

class DsNotices {
 public:
  // `send` sends one notice on the worker; the worker's waits follow
  // `bound`, and once the bound has passed what is left is not sent.
  DsNotices(std::function<void(const std::string&)> send, const platform::WaitBound* bound);
  // Finish.
  ~DsNotices();
  DsNotices(const DsNotices&) = delete;
  DsNotices& operator=(const DsNotices&) = delete;

  // Queues a notice; the worker starts with the first.
  void Post(std::string notice);
  // Sends what is queued while the bound lasts, then ends the worker and
  // joins it. Notices posted later start a new worker.
  void Finish();

 private:
  void Work();

  std::function<void(const std::string&)> m_Send;
  const platform::WaitBound* m_pBound;
  std::mutex m_Lock;
  std::condition_variable m_Changed;
  std::deque<std::string> m_Queue;
  bool m_bFinishing = false;
  std::thread m_Worker;
};
