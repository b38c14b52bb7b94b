// The in-house text files over C streams. The streams are opened in binary
// mode and the text-mode translation is done here, so that files have CR LF
// line ends on every platform: an output file writes every "\n" as CR LF,
// and an input file's read_line drops the line feed and a carriage return
// before it (a bare LF is accepted too).
//
// An output file is opened exclusively: while one is open for writing, a
// second open of the same file for writing fails (an advisory lock that the
// system's own writers honour), as the file would be "in use by another
// program".
#include "tessel/text_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

bool cl_output_file::open(const std::string& path, bool quiet) {
  close();
  name_ = path;
  text_mode_ = true;
  error_ = false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) {
    // Only a regular file is held exclusively and emptied; a device such as
    // /dev/null is shared by everyone who writes to it.
    struct stat st;
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular && (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ftruncate(fd, 0) != 0)) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) {
    stream_ = ::fdopen(fd, "wb");
    if (!stream_)
      ::close(fd);
    else
      std::setvbuf(stream_, nullptr, _IONBF, 0);  // the block is the only buffer
  }
  if (stream_) return true;
  if (!quiet) {
    error_reporter.set_error_location(TZL_HERE, 0);
    error_reporter.report("Cannot create file: '%s'. Perhaps the file is already in use by another program.",
                          path.c_str());
  }
  return false;
}

namespace {
constexpr size_t kOutputBlock = cl_output_file::kBlockSize;
}  // namespace

char* cl_output_file::block() {
  if (!block_) block_.reset(new char[kOutputBlock]);
  return block_.get();
}

void cl_output_file::write_failed() {
  error_ = true;
  error_reporter.set_error_location(TZL_HERE, 2);
  error_reporter.report("Cannot write to file: %s.", name_.c_str());
}

bool cl_output_file::send_pending() {
  if (used_ == 0) return true;
  const bool ok = stream_ != nullptr && std::fwrite(block_.get(), 1, used_, stream_) == used_;
  used_ = 0;
  if (!ok) write_failed();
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
    if (std::fwrite(start, 1, length, stream_) != length) write_failed();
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
  if (stream_ && std::fflush(stream_) != 0) error_ = true;
}

bool cl_output_file::close_checked() {
  if (stream_) {
    send_pending();
    if (std::fflush(stream_) != 0) error_ = true;
    if (std::fclose(stream_) != 0) error_ = true;
    stream_ = nullptr;
  }
  return !error_;
}

void cl_output_file::close() { close_checked(); }
