#include "runtime/AuditLogger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <future>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/LogText.hpp"
#include "base/PrivateFiles.hpp"
#include "protocol/Json.hpp"

namespace qmz {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwErrno(const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

/// Closes a descriptor on every path; a failing close is ignored.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;  // owned descriptor, or -1
};

void writeAll(int fd, const std::string& bytes, const fs::path& path) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("cannot write", path);
    }
    written += static_cast<std::size_t>(n);
  }
}

/// How far back the cut looks for the end of the last whole line. A record
/// is far shorter: a last MiB without a line feed holds no record's
/// beginning (a zero-filled tail after a power cut, say) and goes whole,
/// whatever lies before it. So the cut reads at most this much, and never
/// holds the records or a stop behind a scan of a huge file.
constexpr off_t kLongestUnfinishedLine = off_t{1} << 20;

/// Where a day file is cut so that it ends in whole lines: after its last
/// line feed when one lies in the last `kLongestUnfinishedLine` bytes, else
/// that many bytes from its end, where what stays before ends mid-line.
struct LineCut {
  off_t length = 0;
  bool endsLine = true;  // false: the kept bytes need a line feed of their own
};

/// The cut of an unfinished last line (bytes after the last line feed),
/// which a crash during an append or a failed cut left: the next record
/// must start a line of its own.
LineCut unfinishedLineCut(int fd, off_t size, const fs::path& path) {
  char buffer[4096];
  // One byte more than the longest line: it tells whether the kept part
  // ends a line.
  const off_t floor = size > kLongestUnfinishedLine ? size - kLongestUnfinishedLine - 1 : 0;
  off_t end = size;
  while (end > floor) {
    const off_t start = end - floor > static_cast<off_t>(sizeof buffer) ? end - static_cast<off_t>(sizeof buffer) : floor;
    const ssize_t n = ::pread(fd, buffer, static_cast<std::size_t>(end - start), start);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("cannot read", path);
    }
    if (n != end - start) throw std::runtime_error("cannot read " + path.string() + ": it shrank meanwhile");
    for (ssize_t i = n; i > 0; --i) {
      if (buffer[i - 1] == '\n') return {start + i, true};
    }
    end = start;
  }
  if (floor == 0) return {0, true};
  return {size - kLongestUnfinishedLine, false};
}

/// Cuts the file to `cut`, ending what stays with a line feed where it
/// ends mid-line (so that text stays, as a line no reader takes for a
/// record). Returns the file's new length.
off_t applyCut(int fd, const LineCut& cut, const fs::path& path) {
  if (::ftruncate(fd, cut.length) != 0) throwErrno("cannot cut off an unfinished line", path);
  if (cut.endsLine) return cut.length;
  if (::pwrite(fd, "\n", 1, cut.length) != 1) throwErrno("cannot end the kept line", path);
  return cut.length + 1;
}

/// Opens an existing day file for writing: only a regular file of that
/// name. A link put there would have the host write its log lines into
/// whatever file it points at, and a pipe would block the logger.
FileDescriptor openDayFile(const fs::path& path, int flags, struct stat& info) {
  FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | flags));
  auto notRegular = [&path] {
    return std::runtime_error("refusing to write to " + path.string() + ": not a regular file");
  };
  if (fd.get() < 0) {
    if (errno == ELOOP) throw std::runtime_error("refusing to write through the symbolic link " + path.string());
    if (errno == ENXIO) throw notRegular();  // a pipe nobody reads, or a socket
    throwErrno("cannot open for appending", path);
  }
  if (::fstat(fd.get(), &info) != 0) throwErrno("cannot open for appending", path);
  if (!S_ISREG(info.st_mode)) throw notRegular();
  return fd;
}

/// Cuts an unfinished last line off a day file that exists, leaving its
/// access and modification times as they were: the cut is no new record,
/// and the purge goes by the modification time.
void cutUnfinishedLineOf(const fs::path& path) {
  struct stat info {};
  FileDescriptor fd = openDayFile(path, 0, info);
  const LineCut cut = unfinishedLineCut(fd.get(), info.st_size, path);
  if (cut.length == info.st_size) return;
  applyCut(fd.get(), cut, path);
  const timespec times[2] = {info.st_atim, info.st_mtim};
  if (::futimens(fd.get(), times) != 0) throwErrno("cannot keep the modification time", path);
}

/// Appends to a file that exists; never creates one. Only to a regular file
/// of that name: a link put there would have the host write its log lines
/// into whatever file it points at, and a pipe would block the logger.
/// The line goes in whole or not at all: a write that fails midway (a full
/// disk) is cut back to the length the file had, so no half record is left
/// for the next one to be glued to.
void appendToFile(const fs::path& path, const std::string& bytes) {
  struct stat info {};
  FileDescriptor fd = openDayFile(path, O_APPEND, info);
  const LineCut cut = unfinishedLineCut(fd.get(), info.st_size, path);
  const off_t whole = cut.length == info.st_size ? info.st_size : applyCut(fd.get(), cut, path);
  try {
    writeAll(fd.get(), bytes, path);
  } catch (...) {
    // Shrinking needs no space. Should it fail all the same, the next
    // append cuts the unfinished line off before it writes.
    [[maybe_unused]] const int cut = ::ftruncate(fd.get(), whole);
    throw;
  }
}

/// Writes the whole file through a temporary in the same folder, so a reader
/// never sees a half-written first line.
void writeNewFile(const fs::path& path, const std::string& bytes) {
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  FileDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) throwErrno("cannot create temporary file", path);
  try {
    writeAll(fd.get(), bytes, temp);
    if (::fsync(fd.get()) != 0) throwErrno("cannot flush", temp);
    if (::rename(temp.c_str(), path.c_str()) != 0) throwErrno("cannot move into place", path);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

/// "audit-YYYY-MM-DD.jsonl": the name of a day file this logger writes.
bool isDayFileName(std::string_view name) {
  static constexpr std::string_view pattern = "audit-####-##-##.jsonl";
  if (name.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const bool digit = name[i] >= '0' && name[i] <= '9';
    if (pattern[i] == '#' ? !digit : name[i] != pattern[i]) return false;
  }
  return true;
}

Date modificationDate(const struct stat& info) {
  return Date{std::chrono::duration_cast<Date::duration>(std::chrono::seconds{info.st_mtim.tv_sec} +
                                                         std::chrono::nanoseconds{info.st_mtim.tv_nsec})};
}

std::tm localCalendar(Date date) {
  ::tzset();  // follow a change of the time zone while running
  std::time_t seconds = std::chrono::system_clock::to_time_t(date);
  // to_time_t may round; the calendar day needs the floor.
  if (std::chrono::system_clock::from_time_t(seconds) > date) --seconds;
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

/// `now` moved back by `days` local calendar days (same wall-clock time), or
/// nothing when the calendar cannot place it.
std::optional<Date> calendarDaysBefore(Date now, int days) {
  std::tm local = localCalendar(now);
  Date wholeSeconds = std::chrono::floor<std::chrono::seconds>(now);
  local.tm_mday -= days;
  local.tm_isdst = -1;
  std::time_t moved = std::mktime(&local);
  if (moved == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(moved) + (now - wholeSeconds);
}

}  // namespace

AuditLogger::AuditLogger(fs::path directory, int retentionDays, const Clock& clock, ErrorLog errorLog)
    : directory_(std::move(directory)),
      retentionDays_(retentionDays),
      clock_(clock),
      errorLog_(errorLog ? std::move(errorLog)
                         : ErrorLog([](std::string_view line) {
                             std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
                           })),
      executor_("qmz.audit") {
  // Before any append: the earlier days' files are never appended to
  // again, so their torn lines would stay for good.
  executor_.post([this] { cutUnfinishedLines(); });
}

AuditLogger::~AuditLogger() {
  // Lost records are told of when writing works again; at the end they are
  // told of now.
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  executor_.post([this, &done] {
    if (lostRecords_ > 0) errorLog_("[AuditLogger] " + lostRecordsText(lostRecords_) + " could not be written");
    done.set_value();
  });
  finished.wait();
}

void AuditLogger::append(const AuditRecord& record) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  executor_.post([this, &record, &done] {
    if (guarded([&] { write(record); }, /*recordLost=*/true)) {
      if (lostRecords_ > 0) {
        errorLog_("[AuditLogger] writing works again; " + lostRecordsText(lostRecords_) + " could not be written");
        lostRecords_ = 0;
      }
      guarded([&] { purgeExpired(); }, /*recordLost=*/false);
    }
    done.set_value();
  });
  finished.wait();
}

bool AuditLogger::guarded(const std::function<void()>& step, bool recordLost) {
  std::string error;
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    error = escapeForLog(e.what());
  } catch (...) {
    error = "unknown error";
  }
  if (!recordLost) {
    errorLog_("[AuditLogger] " + error);
  } else if (lostRecords_++ == 0) {
    // A full disk fails every append until space is freed: one line when
    // it starts, one with the count when writing works again.
    errorLog_("[AuditLogger] " + error + "; records that cannot be written are counted until one is written again");
  }
  return false;
}

std::string AuditLogger::lostRecordsText(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " record" : " records");
}

void AuditLogger::write(const AuditRecord& record) {
  // Owner-only like the host's other folders, whatever the umask: the log
  // tells who drove the desktop when. A folder left open by an earlier run
  // is narrowed too.
  try {
    createPrivateDirectories(directory_, /*restrictExisting=*/true);
  } catch (const FileError& e) {
    throw std::runtime_error(e.what());
  }
  fs::path file = directory_ / fileName(clock_.now());
  std::string line;
  try {
    line = encodeJson(record);
  } catch (const JsonEncodingError&) {
    // Text that is not UTF-8 (a strange peer address): the step still gets
    // its line, so the log keeps one line per audited step.
    line = "{}";
  }
  line.push_back('\n');
  // The day changed since the last append: a record cut short there (its
  // cut-back failed) is no longer cut off by the next append to that file.
  // It is told of, and does not cost this record.
  if (!lastFile_.empty() && lastFile_ != file) {
    cutUnfinishedLines({lastFile_});
  }
  lastFile_ = file;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(file, ec))) {
    appendToFile(file, line);
  } else {
    writeNewFile(file, line);
  }
}

void AuditLogger::purgeExpired() {
  std::optional<Date> cutoff = calendarDaysBefore(clock_.now(), retentionDays_);
  std::vector<fs::path> dayFiles;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory_)) {
    if (isDayFileName(entry.path().filename().string())) dayFiles.push_back(entry.path());
  }
  if (!cutoff) return;
  // Only the logger's own day files: the folder may hold what the user or
  // other programs keep there, which is not the logger's to delete.
  for (const fs::path& file : dayFiles) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      throwErrno("cannot read modification date", file);
    }
    if (!S_ISREG(info.st_mode)) continue;
    if (modificationDate(info) < *cutoff && ::unlink(file.c_str()) != 0 && errno != ENOENT) {
      throwErrno("cannot remove", file);
    }
  }
}

void AuditLogger::cutUnfinishedLines() {
  std::vector<fs::path> dayFiles;
  const bool listed = guarded(
      [&] {
        std::error_code ec;
        fs::directory_iterator files(directory_, ec);
        // No folder (yet): no file to cut. The appends tell what is wrong with it.
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return;
        if (ec) throw fs::filesystem_error("cannot list", directory_, ec);
        for (const fs::directory_entry& entry : files) {
          if (isDayFileName(entry.path().filename().string())) dayFiles.push_back(entry.path());
        }
      },
      /*recordLost=*/false);
  if (listed) cutUnfinishedLines(dayFiles);
}

void AuditLogger::cutUnfinishedLines(const std::vector<fs::path>& files) {
  for (const fs::path& file : files) {
    // Only regular files: a link or a pipe of that name is not the logger's.
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    guarded([&] { cutUnfinishedLineOf(file); }, /*recordLost=*/false);
  }
}

std::string AuditLogger::fileName(Date date) const {
  std::tm local = localCalendar(date);
  char day[32];
  std::strftime(day, sizeof day, "%Y-%m-%d", &local);
  return std::string("audit-") + day + ".jsonl";
}

}  // namespace qmz
