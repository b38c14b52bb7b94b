// The one thread of the diagnostics host that runs the module. The module
// serves one request at a time anyway (its network state is not locked),
// and running every request on the same thread keeps what its replies take
// in one place: the memory of one reply, not of one per connection thread.
#pragma once
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "platform/sockets.h"

class QnDevice;

class QnDiagWorker {
 public:
  // What one request of the module gave.
  struct Outcome {
    // Whether the page ran, or was dropped before its turn because its
    // client had gone or the worker was stopped.
    enum class Run { kRan, kClientGone, kStopped };
    Run run = Run::kRan;
    std::string problem;  // why the module could not be run; empty when it ran
    bool replied = false;
    std::string reply;    // the reply text it returned, when it did
  };

  explicit QnDiagWorker(QnDevice* device);
  // Stops, then ends once the running page is done.
  ~QnDiagWorker();
  QnDiagWorker(const QnDiagWorker&) = delete;
  QnDiagWorker& operator=(const QnDiagWorker&) = delete;

  // Queues a query. The module writes its page on `page`, which the worker
  // closes once the module is done with it, whatever the outcome. `client`
  // is the connection the page is for: a page whose client has ended its
  // side of the connection when the page's turn comes is not run.
  std::future<Outcome> Run(const std::string& query, platform::Socket page,
                           platform::Socket client);
  // Runs nothing more after the page that is running: the queued pages, and
  // any queued from now on, end as stopped.
  void Stop();

 private:
  struct Job {
    std::string query;
    platform::Socket page = platform::kNoSocket;
    platform::Socket client = platform::kNoSocket;
    std::promise<Outcome> outcome;
  };
  void Loop();
  Outcome Execute(const std::string& query, platform::Socket page);
  // Ends a page that does not run.
  static void Drop(Job& job, Outcome::Run why);

  QnDevice* device_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};
