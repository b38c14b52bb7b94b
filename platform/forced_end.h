// What a program does when it ends at once, by a signal, while its threads
// still run (platform::EndAtNextStop): what a normal end would have taken
// away must not stay behind. For a program's entry only.
#pragma once

namespace platform {

// The names of the process's named objects (named_objects.h) that no other
// process holds are removed, as the close of their last holder would have
// removed them; an object that another process holds keeps its name and
// what it holds. The process's threads may go on using the objects until it
// ends, but from now on its holdings no longer count for other processes:
// call it only just before the process ends. Every descriptor of an
// object's file in the process counts as its own (they are closed at exec,
// so only a child forked without exec shares them).
void LetGoOfNamedObjects();

}  // namespace platform
