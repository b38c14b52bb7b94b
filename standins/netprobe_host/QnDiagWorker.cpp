/*
 * Runs queued queries one after another on a single thread and gives each result back through a
 * future. Run queues a job under the mutex, Loop takes it off and executes it with the lock
 * released, and jobs that are not to run go through Drop. On both ways the page socket is closed
 * before the promise is set, so a caller that sees its future ready also finds the page closed.
 */
#include "standins/netprobe_host/QnDiagWorker.h"

#include <utility>

#include "meeting/common/QnModuleHost.h"

namespace {

const char kModuleFile[] = "Netprobe.dll";

}  // namespace

// Loop may start at once, which is sound because thread_ is the last member declared: the mutex,
// the queue and the flag exist before it.
QnDiagWorker::QnDiagWorker(QnDevice* device) : device_(device), thread_([this] { Loop(); }) {}

QnDiagWorker::~QnDiagWorker() {
  Stop();
  thread_.join();
}

void QnDiagWorker::Stop() {
  std::deque<Job> dropped;
  {
    // Setting the flag and emptying the queue under one lock means that a job is either taken here
    // or refused by Run, so no future is left waiting.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  wake_.notify_all();
  for (Job& job : dropped) Drop(job, Outcome::Run::kStopped);
}

void QnDiagWorker::Drop(Job& job, Outcome::Run why) {
  platform::CloseSocket(job.page);
  Outcome outcome;
  outcome.run = why;
  job.outcome.set_value(std::move(outcome));
}

std::future<QnDiagWorker::Outcome> QnDiagWorker::Run(const std::string& query,
                                                     platform::Socket page,
                                                     platform::Socket client) {
  Job job{query, page, client, std::promise<Outcome>()};
  std::future<Outcome> outcome = job.outcome.get_future();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
      jobs_.push_back(std::move(job));
      wake_.notify_one();
      return outcome;
    }
  }
  // The job is still whole here, as it is moved from only on the path that returned above.
  Drop(job, Outcome::Run::kStopped);
  return outcome;
}

void QnDiagWorker::Loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // A client that hung up while its page waited gets nothing from it, and
    // the pages behind it should not wait on it.
    if (platform::PeerHasEnded(job.client)) {
      Drop(job, Outcome::Run::kClientGone);
      continue;
    }
    Outcome outcome = Execute(job.query, job.page);
    platform::CloseSocket(job.page);
    job.outcome.set_value(std::move(outcome));
  }
}

QnDiagWorker::Outcome QnDiagWorker::Execute(const std::string& query, platform::Socket page) {
  Outcome outcome;
  QnModuleHost host(device_);
  // A failed load leaves run at kRan; only the problem text tells it apart.
  if (host.Load(kModuleFile) != QnModuleHost::kOk) {
    outcome.problem = host.GetError();
  } else {
    // The module writes its page on the connection it is given.
    host.GetRequest()->m_nClientSocket = page;
    host.Execute(query.c_str());
    if (host.GetReplyText() != nullptr) {
      outcome.replied = true;
      // Copied into the outcome before the host is released below.
      outcome.reply = host.GetReplyText();
    }
  }
  host.Release();
  return outcome;
}
