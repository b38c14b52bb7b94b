// Writes to a pipe or FIFO whose reader has gone, made without the signal
// that would end the program: such a write fails with an error instead,
// which the caller may pass over.
#pragma once
#include <functional>

namespace platform {

// Runs `body` with the broken-pipe signal held back from the calling thread;
// a broken-pipe signal that arrives meanwhile (the body's own writes raise
// it) is then taken away unseen, and the thread's signals are as before.
// One that was already waiting is left as it was. Other threads and the
// signal's handling are not touched, so a library may use it too.
void WithoutBrokenPipeSignal(const std::function<void()>& body);

}  // namespace platform
