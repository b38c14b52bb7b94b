// The library's own entries around its one service object.
#pragma once

class CDeskbridge;
class QnDevice;
class QnUser;

// The record a listener thread starts from: the object, the entry to call
// on it and the entry's argument.
struct ThreadThunk {
  CDeskbridge* object;
  int (*entry)(CDeskbridge*, void*);
  void* argument;
};
ThreadThunk* MakeThreadThunk(CDeskbridge* object, int (*entry)(CDeskbridge*, void*),
                             void* argument);
// Calls the entry, frees the record, returns the entry's result.
int ThreadThunkProc(ThreadThunk* thunk);

// The one service object (null before the library's start-up has run).
CDeskbridge* DeskbridgeObject();

extern "C" {
// Keeps the device, starts the listener thread and returns its handle (a
// platform::ThreadHandle); null when the channel could not be set up, a
// listener of this library runs already, or another listener serves the
// channel.
void* LoadListener(QnDevice* device);
QnUser* GetUserObject(CDeskbridge* object);
extern int nDeskbridge;
}
