// The in-house text files over C streams. The streams are opened in binary
// mode and the text-mode translation is done here, so that files have CR LF
// line ends on every platform: an output file writes every "\n" as CR LF,
// and an input file's read_line drops the line feed and a carriage return
// before it (a bare LF is accepted too).
//
// An output file is opened exclusively: while one is open for writing, a
// second open of the same file for writing fails (an advisory lock that the
// system's own writers honour), as the file would be "in use by another
// program". A pending output file is written without a name, or under a
// temporary one, in the folder of its own name, and takes that name by a
// rename once it is complete and closed.
#include "tessel/text_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/termination_cleanup.h"
#include "tessel/reporter.h"
#include "tessel/text_format.h"

namespace {

// The system's text describing the last failure, at most 254 characters.
std::string failure_text(int error_number) {
  std::string text = std::strerror(error_number);
  if (text.size() > 254) text.resize(254);
  return text;
}

// fopen for reading that also refuses folders, as opening a folder as a
// file fails on Windows.
FILE* open_for_reading(const std::string& path, int* error_number) {
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) {
    *error_number = errno;
    return nullptr;
  }
  struct stat st;
  if (::fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(f);
    *error_number = EISDIR;
    return nullptr;
  }
  return f;
}

}  // namespace

// ---- cl_file -----------------------------------------------------------------

cl_file::~cl_file() { cl_file::close(); }

void cl_file::close() {
  if (stream_) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
}

// ---- cl_input_file -------------------------------------------------------------

cl_input_file::~cl_input_file() { cl_file::close(); }

bool cl_input_file::open_for_reading_as(const std::string& path, bool text_mode, int* error_number) {
  close();
  name_ = path;
  text_mode_ = text_mode;
  stream_ = open_for_reading(path, error_number);
  position_ = stream_ ? 0 : -1;
  buffer_at_ = buffer_end_ = 0;
  return stream_ != nullptr;
}

bool cl_input_file::open(const std::string& path, bool quiet) {
  int error_number = 0;
  if (open_for_reading_as(path, true, &error_number)) return true;
  std::string text = failure_text(error_number);
  TRACE("%s", text.c_str());
  if (!quiet) {
    error_reporter.set_error_location(TZL_HERE, 0);
    error_reporter.report("Cannot open file: %s. File not found on disk: %s", path.c_str(), text.c_str());
  }
  return false;
}

bool cl_input_file::open_binary(const std::string& path, bool quiet) {
  int error_number = 0;
  if (open_for_reading_as(path, false, &error_number)) return true;
  if (!quiet) {
    error_reporter.set_error_location(TZL_HERE, 0);
    error_reporter.report("Cannot open file: %s. File not found on disk", path.c_str());
  }
  return false;
}

namespace {

// The buffer holds a block of the file and 16 bytes more, so that the
// search for a line feed may look at 16 bytes at a time up to the block's
// end (what lies beyond the bytes read is never taken).
constexpr size_t kInputBlock = 64 * 1024;
constexpr size_t kInputSlack = 16;

// The offset of the first line feed in the `size` bytes at `start`, or
// `size` when there is none; the 16 bytes at start + size may be looked at.
inline size_t line_feed_offset(const char* start, size_t size) {
#if defined(__SSE2__)
  const __m128i line_feed = _mm_set1_epi8('\n');
  for (size_t at = 0; at < size; at += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(start + at));
    const unsigned found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, line_feed)));
    if (found != 0) {
      const size_t n = at + static_cast<size_t>(__builtin_ctz(found));
      return n < size ? n : size;
    }
  }
  return size;
#else
  const void* found = std::memchr(start, '\n', size);
  return found ? static_cast<size_t>(static_cast<const char*>(found) - start) : size;
#endif
}

}  // namespace

bool cl_input_file::refill() {
  if (buffer_.size() != kInputBlock + kInputSlack) buffer_.resize(kInputBlock + kInputSlack);
  buffer_at_ = 0;
  buffer_end_ = std::fread(&buffer_[0], 1, kInputBlock, stream_);
  return buffer_end_ > 0;
}

inline void cl_input_file::take(size_t count) {
  buffer_at_ += count;
  if (position_ >= 0) position_ += static_cast<int64_t>(count);
}

inline bool cl_input_file::take_whole_line(std::string_view& line) {
  const char* start = buffer_.data() + buffer_at_;
  const size_t available = buffer_end_ - buffer_at_;
  const size_t n = line_feed_offset(start, available);
  if (n >= available) return false;
  take(n + 1);
  line = std::string_view(start, n > 0 && start[n - 1] == '\r' ? n - 1 : n);
  return true;
}

bool cl_input_file::read_line_view(std::string_view& line) {
  if (stream_ && buffer_at_ < buffer_end_ && take_whole_line(line)) return true;  // the usual line
  return read_line_view_across(line);
}

bool cl_input_file::read_line_view_across(std::string_view& line) {
  line = std::string_view();
  if (!stream_) return false;
  bool spilled = false;
  for (;;) {
    if (buffer_at_ == buffer_end_ && !refill()) {
      if (!spilled) return false;
      line = spill_;
      return true;
    }
    if (!spilled) {
      if (take_whole_line(line)) return true;
      spill_.clear();
      spilled = true;
    }
    // The line goes on from the block before: gather it.
    const char* start = buffer_.data() + buffer_at_;
    const size_t available = buffer_end_ - buffer_at_;
    const size_t n = line_feed_offset(start, available);
    if (n < available) {
      take(n + 1);
      spill_.append(start, n);
      line = spill_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return true;
    }
    spill_.append(start, available);
    take(available);
  }
}

bool cl_input_file::read_line(std::string& line) {
  std::string_view view;
  const bool got = read_line_view(view);
  if (view.empty())
    line.clear();
  else
    line.assign(view.data(), view.size());
  return got;
}

size_t cl_input_file::read(void* buffer, size_t size) {
  if (!stream_ || !buffer || size == 0) return 0;
  char* out = static_cast<char*>(buffer);
  size_t got = buffer_end_ - buffer_at_;
  if (got > size) got = size;
  std::memcpy(out, buffer_.data() + buffer_at_, got);
  buffer_at_ += got;
  if (got < size) got += std::fread(out + got, 1, size - got, stream_);
  if (position_ >= 0) position_ += static_cast<int64_t>(got);
  return got;
}

int64_t cl_input_file::get_stream_position() const {
  if (!stream_) return -1;
  if (position_ >= 0) return position_;
  return static_cast<int64_t>(::ftello(stream_)) - static_cast<int64_t>(buffer_end_ - buffer_at_);
}

bool cl_input_file::seek(int64_t position) {
  if (!stream_ || position < 0) return false;
  const bool done = ::fseeko(stream_, static_cast<off_t>(position), SEEK_SET) == 0;
  buffer_at_ = buffer_end_ = 0;
  position_ = done ? position : -1;
  return done;
}

int64_t cl_input_file::get_length() const {
  if (!stream_) return -1;
  struct stat st;
  if (::fstat(fileno(stream_), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// ---- cl_output_file ------------------------------------------------------------

cl_output_file::~cl_output_file() { close_checked(); }

namespace {

// The reason a file could not be created, as the system gives it; the
// writers' lock held by another program is told as such.
std::string create_failure_reason(int error_number) {
  if (error_number == EWOULDBLOCK) return "Another program is writing it";
  return failure_text(error_number);
}

// Gives `attempt` names beside `path` that no file has, until one serves:
// the file name (cut to a length that leaves room) and ".tmp" with six
// random letters or digits. 0 with `name` set when one served, else the
// last attempt's error number.
template <class Attempt>
int with_free_name_beside(const std::string& path, std::string* name, Attempt attempt) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  static uint64_t counter = 0;
  const size_t slash = path.find_last_of('/');
  const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  const std::string stem = path.substr(0, name_at) + path.substr(name_at, 200) + ".tmp";
  struct timespec now = {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const uint64_t seed = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 20) ^
                        (static_cast<uint64_t>(::getpid()) << 40);
  int error_number = EEXIST;
  for (int tries = 0; tries < 100 && error_number == EEXIST; ++tries) {
    uint64_t v = seed + 0x9E3779B97F4A7C15ull * ++counter;
    v = (v ^ (v >> 30)) * 0xBF58476D1CE4E5B9ull;
    v = (v ^ (v >> 27)) * 0x94D049BB133111EBull;
    v ^= v >> 31;
    std::string candidate = stem;
    for (int k = 0; k < 6; ++k, v /= 36) candidate += kLetters[v % 36];
    error_number = attempt(candidate);
    if (error_number == 0) *name = candidate;
  }
  return error_number;
}

// The name under which the system reaches an open descriptor.
std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

int cl_output_file::take_descriptor(int fd) {
  stream_ = ::fdopen(fd, "wb");
  if (!stream_) {
    const int error_number = errno;
    ::close(fd);
    return error_number;
  }
  std::setvbuf(stream_, nullptr, _IONBF, 0);  // the block is the only buffer
  return 0;
}

int cl_output_file::open_exclusive(const std::string& path) {
  // Without waiting: a FIFO that nobody reads cannot be written (ENXIO),
  // where a plain open would wait for a reader for ever. Writes then wait
  // as usual.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return errno;
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    const int error_number = errno;
    ::close(fd);
    return error_number;
  }
  // Only a regular file is held exclusively and emptied; a device such as
  // /dev/null is shared by everyone who writes to it.
  struct stat st;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ftruncate(fd, 0) != 0)) {
    const int error_number = errno;
    ::close(fd);
    return error_number;
  }
  return take_descriptor(fd);
}

int cl_output_file::open_in_descriptor(int own_fd) {
  const int fd = ::fcntl(own_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return errno;
  return take_descriptor(fd);
}

int cl_output_file::open_beside(const std::string& path) {
  // One of the program's own descriptors (/dev/stdout): written where it
  // stands, at its place in what it leads to, whatever that is.
  const int own_fd = platform::OwnDescriptorOf(path);
  if (own_fd >= 0) return open_in_descriptor(own_fd);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return EISDIR;
    // Nothing to replace: written as it stands.
    if (!S_ISREG(st.st_mode)) return open_exclusive(path);
  }
  const size_t slash = path.find_last_of('/');
  if (slash + 1 == path.size()) return EISDIR;  // a folder's name
  const std::string folder = platform::SystemFolderOf(path);
  // A file without a name in the folder, which goes away with its writer;
  // it is named at commit through the system's name of its descriptor.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0 && ::access(descriptor_path(fd).c_str(), F_OK) != 0) {
    ::close(fd);
    fd = -1;
    errno = EOPNOTSUPP;
  }
  if (fd >= 0) {
    pending_ = pending_kind::unnamed;
  } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
    // The file system keeps no unnamed files: a temporary name instead.
    const int error_number = with_free_name_beside(path, &temporary_name_, [this, &fd](const std::string& name) {
      return platform::MakeMarkedFile(
          name,
          [&fd, &name] {
            fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            return fd >= 0 ? 0 : errno;
          },
          &temporary_mark_);
    });
    if (error_number != 0) return error_number;
    pending_ = pending_kind::temporary;
  } else {
    return errno;
  }
  const int error_number = take_descriptor(fd);
  if (error_number != 0) drop_pending();
  return error_number;
}

bool cl_output_file::open_as(const std::string& path, bool quiet, bool pending) {
  close();
  name_ = path;
  text_mode_ = true;
  error_ = false;
  error_number_ = 0;
  const int error_number = pending ? open_beside(path) : open_exclusive(path);
  if (error_number == 0) return true;
  error_number_ = error_number;
  if (!quiet) {
    const std::string reason = create_failure_reason(error_number);
    error_reporter.set_error_location(TZL_HERE, 0);
    error_reporter.report(
        "Cannot create file: '%s'. Perhaps the file is already in use by another program. Reason: %s.",
        path.c_str(), reason.c_str());
  }
  return false;
}

bool cl_output_file::open(const std::string& path, bool quiet) { return open_as(path, quiet, false); }

bool cl_output_file::open_pending(const std::string& path, bool quiet) { return open_as(path, quiet, true); }

void cl_output_file::drop_pending() {
  if (pending_ == pending_kind::temporary && !temporary_name_.empty()) ::unlink(temporary_name_.c_str());
  platform::UnmarkFile(temporary_mark_);
  temporary_mark_ = -1;
  pending_ = pending_kind::none;
  temporary_name_.clear();
}

void cl_output_file::failed_with(int error_number) {
  if (error_number_ == 0) error_number_ = error_number;
}

std::string cl_output_file::failure_reason() const {
  return error_number_ == 0 ? std::string() : failure_text(error_number_);
}

bool cl_output_file::commit() {
  if (pending_ == pending_kind::none) return close_checked();
  bool ok = stream_ != nullptr;
  if (ok) {
    send_pending();
    if (std::fflush(stream_) != 0) {
      error_ = true;
      failed_with(errno);
    }
    ok = !error_;
  }
  // An unnamed file gets a free temporary name first, as a named one has:
  // the rename then replaces whatever stands under the file's own name.
  if (ok && pending_ == pending_kind::unnamed) {
    const std::string source = descriptor_path(::fileno(stream_));
    const int error_number = with_free_name_beside(name_, &temporary_name_, [this, &source](const std::string& name) {
      return platform::MakeMarkedFile(
          name,
          [&source, &name] {
            return ::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
          },
          &temporary_mark_);
    });
    if (error_number == 0) pending_ = pending_kind::temporary;
    failed_with(error_number);
    ok = error_number == 0;
  }
  if (stream_ && std::fclose(stream_) != 0) {
    failed_with(errno);
    ok = false;
  }
  stream_ = nullptr;
  if (ok && ::rename(temporary_name_.c_str(), name_.c_str()) != 0) {
    failed_with(errno);
    ok = false;
  }
  if (ok) {
    platform::UnmarkFile(temporary_mark_);
    temporary_mark_ = -1;
    pending_ = pending_kind::none;
    temporary_name_.clear();
  } else {
    error_ = true;
    drop_pending();
  }
  return ok;
}

namespace {
constexpr size_t kOutputBlock = cl_output_file::kBlockSize;
}  // namespace

char* cl_output_file::block() {
  if (!block_) block_.reset(new char[kOutputBlock]);
  return block_.get();
}

void cl_output_file::write_failed(int error_number) {
  error_ = true;
  failed_with(error_number);
  error_reporter.set_error_location(TZL_HERE, 2);
  error_reporter.report("Cannot write to file: %s.", name_.c_str());
}

bool cl_output_file::send_pending() {
  if (used_ == 0) return true;
  errno = 0;
  const bool ok = stream_ != nullptr && std::fwrite(block_.get(), 1, used_, stream_) == used_;
  used_ = 0;
  if (!ok) write_failed(errno);
  return ok;
}

void cl_output_file::put(const char* bytes, size_t length) {
  char* b = block();
  while (length > 0) {
    if (used_ == kOutputBlock) send_pending();
    size_t n = kOutputBlock - used_;
    if (n > length) n = length;
    std::memcpy(b + used_, bytes, n);
    used_ += n;
    bytes += n;
    length -= n;
  }
}

bool cl_output_file::write_data(const void* bytes, size_t length) {
  if (length == 0) return true;
  if (stream_ == nullptr || bytes == nullptr) {
    write_failed();
    return true;
  }
  const char* data = static_cast<const char*>(bytes);
  if (!text_mode_) {
    put(data, length);
  } else {
    // Every line feed becomes CR LF as the piece is gathered.
    size_t start = 0;
    while (start < length) {
      const void* found = std::memchr(data + start, '\n', length - start);
      const size_t end = found ? static_cast<size_t>(static_cast<const char*>(found) - data) : length;
      put(data + start, end - start);
      if (found) put("\r\n", 2);
      start = end + 1;
    }
  }
  if (used_ == kOutputBlock) send_pending();
  return true;
}

char* cl_output_file::line_room_slow(size_t max) {
  // One more byte for the carriage return before the last line feed.
  const size_t need = max + 1;
  if (need > kOutputBlock) {
    room_is_long_ = true;
    long_line_.resize(need);
    return &long_line_[0];
  }
  char* b = block();
  if (kOutputBlock - used_ < need) send_pending();
  return b + used_;
}

void cl_output_file::line_done_slow(char* end) {
  const bool is_long = room_is_long_;
  room_is_long_ = false;
  char* start = is_long ? &long_line_[0] : block() + used_;
  size_t length = static_cast<size_t>(end - start);
  if (length == 0) return;
  if (stream_ == nullptr) {
    write_failed();
    return;
  }
  if (text_mode_ && end[-1] == '\n') {
    end[-1] = '\r';
    end[0] = '\n';
    ++length;
  }
  if (is_long) {
    send_pending();
    errno = 0;
    if (std::fwrite(start, 1, length, stream_) != length) write_failed(errno);
    return;
  }
  used_ += length;
  if (used_ == kOutputBlock) send_pending();
}

bool cl_output_file::write_line(const char* line, size_t length) {
  if (!text_mode_ || stream_ == nullptr || line == nullptr || length == 0 || line[length - 1] != '\n')
    return write_data(line, length);
  char* o = line_room(length);
  std::memcpy(o, line, length);
  line_done(o + length);
  return true;
}

bool cl_output_file::write_scratch(std::string& text) { return write_data(text.data(), text.size()); }

bool cl_output_file::printf(const char* format, ...) {
  if (!format) return true;
  formatted_.clear();
  va_list args;
  va_start(args, format);
  append_format(formatted_, format, args);
  va_end(args);
  return write_scratch(formatted_);
}

void cl_output_file::flush() {
  send_pending();
  if (stream_ && std::fflush(stream_) != 0) {
    error_ = true;
    failed_with(errno);
  }
}

bool cl_output_file::close_checked() {
  if (stream_) {
    send_pending();
    if (std::fflush(stream_) != 0) {
      error_ = true;
      failed_with(errno);
    }
    if (std::fclose(stream_) != 0) {
      error_ = true;
      failed_with(errno);
    }
    stream_ = nullptr;
  }
  if (pending_ != pending_kind::none) {
    drop_pending();
    return false;
  }
  return !error_;
}

void cl_output_file::close() { close_checked(); }
