// The in-house text files. Both open in text mode: every "\n" written is
// CR LF on disk, and CR LF read back is "\n" (a bare LF is accepted too).
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

class cl_file {
 public:
  cl_file() = default;
  cl_file(const cl_file&) = delete;
  cl_file& operator=(const cl_file&) = delete;
  virtual ~cl_file();

  bool is_open() const { return stream_ != nullptr; }
  void close();
  const std::string& file_name() const { return name_; }

 protected:
  FILE* stream_ = nullptr;
  std::string name_;
  bool text_mode_ = true;
};

class cl_input_file : public cl_file {
 public:
  cl_input_file() = default;
  ~cl_input_file() override;

  bool open(const std::string& path, bool quiet = false);
  bool open_binary(const std::string& path, bool quiet = false);

  // The next line without its line end; false at the end of the file.
  bool read_line(std::string& line);
  // The same as a view into the file's buffer, valid until the next read
  // or seek: no copy of the line is made.
  bool read_line_view(std::string_view& line);
  // Raw bytes (binary files); the count read.
  size_t read(void* buffer, size_t size);
  // Byte offset of the next line, and a seek to such an offset.
  int64_t get_position() const {
    if (stream_ != nullptr && position_ >= 0) return position_;
    return get_stream_position();
  }
  bool seek(int64_t position);
  // Length of the open file in bytes (-1 when unknown).
  int64_t get_length() const;

 private:
  // Opens the path for reading in the given mode; the failure's errno when not.
  bool open_for_reading_as(const std::string& path, bool text_mode, int* error_number);

  // Fills the read buffer from the stream; false at the end of the file.
  bool refill();
  // The buffer's next line when the buffer holds it with its line feed.
  bool take_whole_line(std::string_view& line);
  // Moves past `count` bytes of the buffer.
  void take(size_t count);
  // read_line_view for a line that the buffer does not hold whole.
  bool read_line_view_across(std::string_view& line) __attribute__((noinline));
  // get_position when the offset is not kept.
  int64_t get_stream_position() const;

  // Lines are cut out of a buffer of the file's bytes, read in large blocks.
  std::string buffer_;
  size_t buffer_at_ = 0;   // the next byte not yet taken
  size_t buffer_end_ = 0;  // the end of the bytes read
  std::string spill_;      // a line that runs over the end of the buffer
  // The offset of the next byte, kept as the file is read and sought.
  int64_t position_ = -1;
};

class cl_output_file : public cl_file {
 public:
  // Written bytes are gathered to this size before they go to the stream.
  static constexpr size_t kBlockSize = 64 * 1024;

  bool open(const std::string& path, bool quiet = false);
  // Opens a new file beside `path`, in the same folder, that takes the name
  // `path` only when commit() succeeds: nobody ever finds part of a file
  // under that name, and a writer that ends before, in whatever way, leaves
  // nothing there. A device or FIFO at `path` is written directly, as
  // open() writes it, and a link into the program's own descriptors
  // (/dev/stdout) is written through its descriptor; a folder there is
  // refused. Failures are reported as open() reports them, with the name
  // `path`.
  bool open_pending(const std::string& path, bool quiet = false);
  // Closes the file and, for a file of open_pending(), gives it its name,
  // replacing what stands there. False when something written did not reach
  // the file or the name could not be given; a pending file is then gone.
  bool commit();
  // Always true, as callers expect; a failure sets the sticky error flag.
  bool write_data(const void* bytes, size_t length);
  // write_data for one line whose only line feed is its last byte, which
  // the caller knows: the line needs no search for line feeds.
  bool write_line(const char* line, size_t length);
  // write_data for a text the caller no longer needs (it may be changed).
  bool write_scratch(std::string& text);
  bool printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // A line formatted straight into the output block, without a copy:
  //
  //   char* o = out.line_room(n);   // room for at most n bytes
  //   ... write the line's bytes at o, o += ...; the last one '\n' ...
  //   out.line_done(o);
  //
  // In text mode a line feed as the last byte becomes CR LF; the bytes
  // before it are taken as they stand (the line holds no other line feed).
  // A line without a line feed at its end is taken as it stands. Nothing
  // else may be written between the two calls.
  char* line_room(size_t max) {
    if (block_ && max < kBlockSize - used_) return block_.get() + used_;
    return line_room_slow(max);
  }
  void line_done(char* end) {
    char* start = block_.get() + used_;
    if (room_is_long_ || stream_ == nullptr || end == start) {
      line_done_slow(end);
      return;
    }
    if (text_mode_ && end[-1] == '\n') {
      end[-1] = '\r';
      *end++ = '\n';
    }
    used_ = static_cast<size_t>(end - block_.get());
    if (used_ == kBlockSize) send_pending();
  }

  void flush();
  // Untranslated writing (false) for raw bytes, and back to text (true).
  void set_text_mode(bool text) { text_mode_ = text; }
  bool text_mode() const { return text_mode_; }
  // True once any write (or the flush on close) has failed.
  bool has_error() const { return error_; }
  // The system's text for the failure of the last open, or for the first
  // failure of a write, a flush or the naming at commit(); empty when none
  // was told.
  std::string failure_reason() const;
  // Closes and tells whether everything reached the file. A file of
  // open_pending() closed this way is dropped, and the result is false.
  // A pending file's temporary name is also taken away when SIGTERM, SIGINT,
  // SIGHUP or SIGQUIT ends a program that asked for it
  // (platform/termination_cleanup.h).
  bool close_checked();
  // Closes; the outcome stays readable through has_error().
  void close();
  ~cl_output_file() override;

 private:
  // Writes the gathered bytes to the stream; false (and the error flag) when
  // they did not all go.
  bool send_pending();
  // Sets the error flag, keeps the system's error number (0: none told)
  // and reports a write that cannot reach the file.
  void write_failed(int error_number = 0);
  // Keeps the first failure's error number.
  void failed_with(int error_number);
  // Raw bytes into the block, sending it whenever it is full.
  void put(const char* bytes, size_t length);
  // The block, made on first use.
  char* block();
  // line_room and line_done when the line does not fit the block's room, or
  // the file is not open.
  char* line_room_slow(size_t max);
  void line_done_slow(char* end);

  // Open the file for open() or open_pending() after close(); 0, or the
  // system's error number.
  int open_exclusive(const std::string& path);
  int open_beside(const std::string& path);
  // A copy of one of the program's own descriptors, written at its place.
  int open_in_descriptor(int own_fd);
  // The stream over an open descriptor (closed on failure); 0 or the error.
  int take_descriptor(int fd);
  // open() or, when pending, open_pending().
  bool open_as(const std::string& path, bool quiet, bool pending);
  // Drops a pending file that is not to be named.
  void drop_pending();

  bool error_ = false;
  int error_number_ = 0;
  // A file of open_pending(): it has no name yet (unnamed), or a temporary
  // one beside its own (temporary_name_), until commit().
  enum class pending_kind { none, unnamed, temporary };
  pending_kind pending_ = pending_kind::none;
  std::string temporary_name_;
  // The temporary name's mark for removal when a termination signal ends
  // the program (-1: none).
  int temporary_mark_ = -1;
  // Written bytes, line ends made CR LF, not yet sent: a plain buffer that
  // goes to the stream with one write when full.
  std::unique_ptr<char[]> block_;
  size_t used_ = 0;
  // The room of a line longer than the block (rare: huge values); only
  // while such a room is out is room_is_long_ set.
  std::string long_line_;
  bool room_is_long_ = false;
  std::string formatted_;  // the text of printf
};
