// A lock that one process at a time holds on a name, kept in a small file
// of its own: programs that work with a shared file take turns on it. The
// lock goes with the process however it ends, a kill included, so a holder
// that dies never leaves it taken.
#pragma once
#include <string>

namespace platform {

class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { Release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Takes the lock of the file at `path`, which is made when missing and
  // never removed (a later taker would otherwise lock a new file while an
  // earlier holder still holds the old one). Where the file cannot be made
  // for want of rights (a folder the user may not write to, a read-only
  // file system), the folder itself is locked instead, so that all takers
  // of names in it take turns. Without `wait`, a lock that another holds is
  // not waited for.
  // 0 when taken; kBusy when another holds it and `wait` is false; else the
  // system's error number (the folder is missing, the name is no regular
  // file). With kBusy, `holder` (when given) is set to the process id of
  // the holder, or 0 when that cannot be told: a holder in this same
  // process, or one that this process cannot see.
  int Take(const std::string& path, bool wait, long* holder = nullptr);
  // Gives the lock up; nothing when none is held.
  void Release();
  bool held() const { return handle_ >= 0; }

  static const int kBusy;

 private:
  int handle_ = -1;
};

}  // namespace platform
