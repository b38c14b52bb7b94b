// A library that runs a thread of its own, as a listener does: the thread is
// stopped and joined when the library is unloaded, so that it never runs
// code that is gone.
#include <pthread.h>

namespace {

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
pthread_t worker;
bool running = false;
bool stop = false;
int* stopped_mark = nullptr;

void* Work(void*) {
  pthread_mutex_lock(&lock);
  while (!stop) pthread_cond_wait(&changed, &lock);
  if (stopped_mark) *stopped_mark = 1;
  pthread_mutex_unlock(&lock);
  return nullptr;
}

void StopWorker() {
  pthread_mutex_lock(&lock);
  bool was_running = running;
  stop = true;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
  if (was_running) pthread_join(worker, nullptr);
  running = false;
}

__attribute__((destructor)) void StopOnUnload() { StopWorker(); }

}  // namespace

// Starts the thread; it sets *mark to 1 as its last act.
extern "C" __attribute__((visibility("default"))) int vmk_threaded_start(int* mark) {
  pthread_mutex_lock(&lock);
  if (running) {
    pthread_mutex_unlock(&lock);
    return 0;
  }
  stop = false;
  stopped_mark = mark;
  running = pthread_create(&worker, nullptr, Work, nullptr) == 0;
  pthread_mutex_unlock(&lock);
  return running ? 1 : 0;
}

extern "C" __attribute__((visibility("default"))) int vmk_threaded_running() {
  pthread_mutex_lock(&lock);
  int result = running ? 1 : 0;
  pthread_mutex_unlock(&lock);
  return result;
}
