#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/IsoDate.hpp"
#include "protocol/Json.hpp"
#include "runtime/AuditLogger.hpp"

namespace qmz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Date at(const char* iso) { return parseIso8601(iso).value(); }

const Uuid kCommandID = Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F").value();

AuditRecord record(Date when, std::optional<std::string> remoteAddress = std::nullopt,
                   CommandStatus status = CommandStatus::queued) {
  return {when, CommandSource::assistant, CommandKind::shortcut, status, kCommandID, std::move(remoteAddress)};
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    result.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "every line ends with a line feed";
  return result;
}

std::vector<std::string> lines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return linesOf(content.str());
}

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

void setModified(const fs::path& path, Date when) {
  auto since = when.time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = seconds.count();
  times[0].tv_nsec = times[1].tv_nsec =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void touch(const fs::path& path, Date modified) {
  std::ofstream(path) << "x";
  setModified(path, modified);
}

class AuditLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qmz-audit-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    folder_ = root_ / "logs" / "nested";
    if (const char* tz = std::getenv("TZ")) savedTimeZone_ = tz;
    useTimeZone("Asia/Tokyo");  // UTC+9 all year
  }
  void TearDown() override {
    fs::remove_all(root_);
    if (savedTimeZone_) {
      ::setenv("TZ", savedTimeZone_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  static void useTimeZone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  AuditLogger makeLogger() {
    return AuditLogger(folder_, AuditLogger::defaultRetentionDays, clock_,
                       [this](std::string_view line) { errors_.emplace_back(line); });
  }

  fs::path root_;
  fs::path folder_;
  ManualClock clock_{at("2025-03-01T09:05:07Z")};
  std::vector<std::string> errors_;
  std::optional<std::string> savedTimeZone_;
};

TEST_F(AuditLoggerTest, FirstAppendCreatesFolderAndFileThenAppendsInCallOrder) {
  AuditLogger logger = makeLogger();
  EXPECT_FALSE(fs::exists(folder_)) << "construction touches no file";

  logger.append(record(at("2025-03-01T09:05:07Z"), "192.168.1.20"));
  const fs::path file = folder_ / "audit-2025-03-01.jsonl";
  ASSERT_EQ(entries(folder_), (std::set<std::string>{"audit-2025-03-01.jsonl"}));
  EXPECT_EQ(lines(file), (std::vector<std::string>{
                             R"({"timestamp":"2025-03-01T09:05:07Z","source":"ai","kind":"shortcut",)"
                             R"("status":"queued","commandID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
                             R"("remoteAddress":"192.168.1.20"})"}));

  clock_.advance(1s);
  logger.append(record(at("2025-03-01T09:05:08Z"), std::nullopt, CommandStatus::succeeded));
  auto written = lines(file);
  ASSERT_EQ(written.size(), 2u);
  Json second = parseJson(written[1]);
  EXPECT_FALSE(second.contains("remoteAddress")) << "an absent address leaves the key out";
  EXPECT_EQ(second["status"], "succeeded");
  EXPECT_EQ(entries(folder_).size(), 1u) << "no temporary file left behind";
  EXPECT_TRUE(errors_.empty());
}

TEST_F(AuditLoggerTest, ARecordThatCannotBeEncodedIsWrittenAsAnEmptyObject) {
  AuditLogger logger = makeLogger();
  logger.append(record(at("2025-03-01T09:05:07Z"), std::string("10.0.0.\xff")));  // not UTF-8
  logger.append(record(at("2025-03-01T09:05:07Z"), "10.0.0.2"));
  auto written = lines(folder_ / "audit-2025-03-01.jsonl");
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], "{}");
  EXPECT_EQ(parseJson(written[1])["remoteAddress"], "10.0.0.2");
  EXPECT_TRUE(errors_.empty());
}

TEST_F(AuditLoggerTest, FilesAreNamedAfterTheLocalDayOfTheClock) {
  struct Case {
    const char* zone;
    const char* now;
    const char* file;
  };
  const Case cases[] = {
      {"Asia/Tokyo", "2025-03-01T14:59:59Z", "audit-2025-03-01.jsonl"},  // 23:59:59 local
      {"Asia/Tokyo", "2025-03-01T15:00:00Z", "audit-2025-03-02.jsonl"},  // 00:00:00 local
      {"America/New_York", "2025-03-01T03:00:00Z", "audit-2025-02-28.jsonl"},
      {"UTC", "2024-12-31T23:59:59Z", "audit-2024-12-31.jsonl"},
  };
  AuditLogger logger = makeLogger();
  for (const Case& c : cases) {
    useTimeZone(c.zone);
    clock_.set(at(c.now));
    logger.append(record(clock_.now()));
    EXPECT_TRUE(fs::exists(folder_ / c.file)) << c.zone << " " << c.now;
  }
  EXPECT_EQ(entries(folder_).size(), 4u);
  EXPECT_EQ(lines(folder_ / "audit-2025-03-02.jsonl").size(), 1u);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(AuditLoggerTest, PurgeDeletesOnlyDayFilesStrictlyOlderThanSevenCalendarDays) {
  const Date now = at("2025-03-20T03:00:00Z");
  const Date cutoff = now - 7 * 24h;  // Tokyo has no daylight saving
  clock_.set(now);
  fs::create_directories(folder_);
  struct Entry {
    const char* name;
    Date modified;
    bool kept;
  };
  const Entry cases[] = {
      {"audit-2025-03-12.jsonl", now - 8 * 24h, false},
      {"audit-2025-03-14.jsonl", now - 6 * 24h, true},
      {"audit-2025-03-11.jsonl", cutoff, true},  // only strictly older files go
      {"audit-2025-03-10.jsonl", cutoff - 1ns, false},
      {"audit-2025-03-21.jsonl", now + 24h, true},
      // Whatever else the folder holds is not the logger's, however old.
      {"notes.txt", now - 30 * 24h, true},
      {".hidden", now - 30 * 24h, true},
      {"audit-2025-03-01.jsonl.bak", now - 30 * 24h, true},
      {"audit-2025-3-01.jsonl", now - 30 * 24h, true},
      {"xaudit-2025-03-01.jsonl", now - 30 * 24h, true},
      {".audit-2025-03-01.jsonl.Ab12Cd", now - 30 * 24h, true},
  };
  for (const Entry& e : cases) touch(folder_ / e.name, e.modified);
  // A folder holding a file written today, and a link and a folder that bear
  // a day file's name: none is a day file.
  fs::create_directories(folder_ / "old-folder" / "inner");
  touch(folder_ / "old-folder" / "inner" / "file", now);
  setModified(folder_ / "old-folder", now - 30 * 24h);
  fs::create_directory(folder_ / "audit-2025-01-01.jsonl");
  setModified(folder_ / "audit-2025-01-01.jsonl", now - 30 * 24h);
  touch(root_ / "outside", now - 30 * 24h);
  fs::create_symlink(root_ / "outside", folder_ / "audit-2025-01-02.jsonl");
  setModified(folder_ / "audit-2025-01-02.jsonl", now - 30 * 24h);

  AuditLogger logger = makeLogger();
  logger.append(record(now));

  std::set<std::string> expected{"audit-2025-03-20.jsonl", "old-folder", "audit-2025-01-01.jsonl",
                                 "audit-2025-01-02.jsonl"};
  for (const Entry& e : cases) {
    if (e.kept) expected.insert(e.name);
  }
  EXPECT_EQ(entries(folder_), expected);
  EXPECT_TRUE(fs::exists(folder_ / "old-folder" / "inner" / "file"));
  EXPECT_TRUE(fs::exists(root_ / "outside"));
  EXPECT_TRUE(errors_.empty());
}

TEST_F(AuditLoggerTest, CutOffMovesByCalendarDaysAcrossDaylightSaving) {
  useTimeZone("Europe/Berlin");  // clocks go forward on 2025-03-30
  clock_.set(at("2025-03-31T10:00:00Z"));  // 12:00 summer time
  // Seven calendar days back is 2025-03-24 12:00 winter time, 11:00Z, one
  // hour later than 168 hours back.
  fs::create_directories(folder_);
  touch(folder_ / "audit-2025-03-23.jsonl", at("2025-03-24T10:30:00Z"));  // older by the calendar
  touch(folder_ / "audit-2025-03-24.jsonl", at("2025-03-24T11:00:00Z"));  // at the calendar's cut-off

  AuditLogger logger = makeLogger();
  logger.append(record(clock_.now()));
  EXPECT_EQ(entries(folder_), (std::set<std::string>{"audit-2025-03-31.jsonl", "audit-2025-03-24.jsonl"}));
}

TEST_F(AuditLoggerTest, FailuresAreLoggedNeverThrownAndDoNotAffectTheNextCall) {
  // A plain file where the folder should be: the folder cannot be created.
  fs::create_directories(folder_.parent_path());
  std::ofstream(folder_) << "not a folder";
  AuditLogger logger = makeLogger();
  EXPECT_NO_THROW(logger.append(record(clock_.now())));
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].rfind("[AuditLogger] ", 0), 0u) << errors_[0];

  // Today's file cannot be opened for appending: the record is lost and the
  fs::remove(folder_);
  fs::create_directories(folder_ / "audit-2025-03-01.jsonl");
  touch(folder_ / "audit-2025-01-01.jsonl", clock_.now() - 30 * 24h);
  // purge is skipped. Still failing: counted, not logged again.
  logger.append(record(clock_.now()));
  EXPECT_EQ(errors_.size(), 1u);
  EXPECT_TRUE(fs::exists(folder_ / "audit-2025-01-01.jsonl"));

  // Next day: works again, says how many were lost, and the purge runs.
  fs::remove_all(folder_ / "audit-2025-03-01.jsonl");
  clock_.advance(24h);
  logger.append(record(clock_.now()));
  ASSERT_EQ(errors_.size(), 2u);
  EXPECT_EQ(errors_[1], "[AuditLogger] writing works again; 2 records could not be written");
  EXPECT_EQ(entries(folder_), (std::set<std::string>{"audit-2025-03-02.jsonl"}));
  logger.append(record(clock_.now()));
  EXPECT_EQ(errors_.size(), 2u);
}

unsigned modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST_F(AuditLoggerTest, TheFolderIsOwnerOnlyWhateverTheUmask) {
  const mode_t saved = ::umask(0);
  AuditLogger logger = makeLogger();
  logger.append(record(clock_.now()));
  ::umask(saved);
  EXPECT_EQ(modeOf(root_ / "logs"), 0700u);
  EXPECT_EQ(modeOf(folder_), 0700u);
  EXPECT_EQ(modeOf(folder_ / "audit-2025-03-01.jsonl"), 0600u);

  // A folder an earlier run left open to everyone is narrowed.
  ASSERT_EQ(::chmod(folder_.c_str(), 0777), 0);
  logger.append(record(clock_.now()));
  EXPECT_EQ(modeOf(folder_), 0700u);
  EXPECT_EQ(lines(folder_ / "audit-2025-03-01.jsonl").size(), 2u);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(AuditLoggerTest, TheDaysFileIsNeverWrittenThroughALinkOrIntoAPipe) {
  const fs::path today = folder_ / "audit-2025-03-01.jsonl";
  const fs::path victim = root_ / "victim";
  struct Case {
    const char* label;
    std::function<void()> plant;
    const char* says;
  };
  const Case cases[] = {
      {"link to a file", [&] { fs::create_symlink(victim, today); }, "symbolic link"},
      {"dangling link", [&] { fs::create_symlink(root_ / "nowhere", today); }, "symbolic link"},
      {"pipe", [&] { ASSERT_EQ(::mkfifo(today.c_str(), 0600), 0); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    std::ofstream(victim) << "keep\n";
    c.plant();
    errors_.clear();
    AuditLogger logger = makeLogger();  // each case's failure is the first
    logger.append(record(clock_.now()));  // returns: a pipe must not block the logger
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_TRUE(errors_[0].starts_with("[AuditLogger] ")) << errors_[0];
    EXPECT_NE(errors_[0].find(c.says), std::string::npos) << errors_[0];
    EXPECT_NE(errors_[0].find(today.string()), std::string::npos) << errors_[0];
    EXPECT_EQ(lines(victim), std::vector<std::string>{"keep"});
    EXPECT_FALSE(fs::exists(root_ / "nowhere"));
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(today))) << "what was planted stays as it was";
  }
}

TEST_F(AuditLoggerTest, ConcurrentAppendsNeverInterleaveWithinALine) {
  AuditLogger logger = makeLogger();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&logger, t, this] {
      for (int i = 0; i < 50; ++i) {
        logger.append(record(clock_.now(), std::string(200, static_cast<char>('a' + t))));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto written = lines(folder_ / "audit-2025-03-01.jsonl");
  ASSERT_EQ(written.size(), 200u);
  for (const auto& line : written) EXPECT_NO_THROW(decodeJson<AuditRecord>(line)) << line;
  EXPECT_TRUE(errors_.empty());
}

/// A limit on the size of files this process writes, with SIGXFSZ ignored:
/// the write that reaches the limit is cut short and the next one fails
/// ("File too large"), as on a disk that fills up. Put back at the end.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uintmax_t bytes) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
    savedSignal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, savedSignal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*savedSignal_)(int) = SIG_DFL;
};

std::vector<std::string> addressesIn(const std::vector<std::string>& written) {
  std::vector<std::string> addresses;
  for (const auto& line : written) {
    try {
      addresses.push_back(decodeJson<AuditRecord>(line).remoteAddress.value_or("-"));
    } catch (const DecodingError&) {
      addresses.push_back("not a record: " + line.substr(0, 120));
    }
  }
  return addresses;
}

// The disk fills up: the append that runs out of room midway leaves nothing
// of its record, the file holds only whole records once there is room
// again, and the lost records are told of in one line as writing fails and
// one with their count as it works again (or as the logger ends).
TEST_F(AuditLoggerTest, ARecordIsWrittenWholeOrNotAtAllAndLostOnesAreCounted) {
  const fs::path file = folder_ / "audit-2025-03-01.jsonl";
  {
    AuditLogger logger = makeLogger();
    logger.append(record(clock_.now(), "10.0.0.1"));
    const std::uintmax_t lineLength = fs::file_size(file);
    {
      FileSizeLimit limit(lineLength * 2 + lineLength / 2);  // room for one record and a half
      for (int i = 0; i < 60; ++i) logger.append(record(clock_.now(), "10.0.0.2"));
      EXPECT_EQ(fs::file_size(file), lineLength * 2) << "a half record was left";
    }
    for (int i = 0; i < 3; ++i) logger.append(record(clock_.now(), "10.0.0.3"));
    EXPECT_EQ(addressesIn(lines(file)),
              (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.3", "10.0.0.3"}));
    ASSERT_EQ(errors_.size(), 2u);
    EXPECT_TRUE(errors_[0].starts_with("[AuditLogger] ")) << errors_[0];
    EXPECT_NE(errors_[0].find("File too large"), std::string::npos) << errors_[0];
    EXPECT_EQ(errors_[1], "[AuditLogger] writing works again; 59 records could not be written");

    // Full again until the logger ends: the end tells the count.
    FileSizeLimit limit(fs::file_size(file) + lineLength / 2);
    logger.append(record(clock_.now(), "10.0.0.4"));
    logger.append(record(clock_.now(), "10.0.0.4"));
    EXPECT_EQ(errors_.size(), 3u);
  }
  ASSERT_EQ(errors_.size(), 4u);
  EXPECT_EQ(errors_[3], "[AuditLogger] 2 records could not be written");
  EXPECT_EQ(addressesIn(lines(file)).size(), 5u);
}

// A line without its line feed (an append cut short by a crash) is no
// record: the next record starts a line of its own, without it.
TEST_F(AuditLoggerTest, AnUnfinishedLastLineIsCutOffBeforeTheNextRecord) {
  AuditLogger logger = makeLogger();
  logger.append(record(clock_.now(), "10.0.0.1"));
  const fs::path file = folder_ / "audit-2025-03-01.jsonl";
  std::ofstream(file, std::ios::app) << R"({"timestamp":"2025-03-01T09:05:07Z","source":"hu)";
  logger.append(record(clock_.now(), "10.0.0.2"));
  EXPECT_EQ(addressesIn(lines(file)), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));

  // A file that is one unfinished line, longer than one read.
  std::ofstream(file, std::ios::trunc) << std::string(10000, 'x');
  logger.append(record(clock_.now(), "10.0.0.3"));
  EXPECT_EQ(addressesIn(lines(file)), std::vector<std::string>{"10.0.0.3"});
  EXPECT_TRUE(errors_.empty());
}

// An earlier day's file is never appended to again, so an unfinished line
// a crash left there would stay for good: the logger cuts it off every day
// file as it starts (also when it never appends), and off the last day's
// file once the day changes. The cut keeps the file's age for the purge,
// and a link of a day file's name is left alone.
TEST_F(AuditLoggerTest, EveryDayFileEndsInWholeRecordsFromTheLoggersStartOn) {
  const std::string whole =
      R"({"timestamp":"2025-02-26T09:05:07Z","source":"ai","kind":"shortcut","status":"queued",)"
      R"("commandID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","remoteAddress":"10.0.0.1"})"
      "\n";
  const std::string torn = R"({"timestamp":"2025-02-26T09:05:08Z","sou)";
  fs::create_directories(folder_);
  const fs::path earlier = folder_ / "audit-2025-02-26.jsonl";
  const fs::path oneLine = folder_ / "audit-2025-02-27.jsonl";
  const fs::path today = folder_ / "audit-2025-03-01.jsonl";
  std::ofstream(earlier) << whole << torn;
  std::ofstream(oneLine) << torn;
  std::ofstream(today) << whole << torn;
  const Date earlierModified = at("2025-02-26T10:00:00Z");
  setModified(earlier, earlierModified);
  const fs::path elsewhere = root_ / "elsewhere.jsonl";
  std::ofstream(elsewhere) << torn;
  fs::create_symlink(elsewhere, folder_ / "audit-2025-02-28.jsonl");

  { AuditLogger logger = makeLogger(); }  // started and ended without an append
  EXPECT_EQ(addressesIn(lines(earlier)), std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(fs::file_size(oneLine), 0u);
  EXPECT_EQ(addressesIn(lines(today)), std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(std::chrono::file_clock::to_sys(fs::last_write_time(earlier)), earlierModified)
      << "the cut made an old file young";
  EXPECT_EQ(fs::file_size(elsewhere), torn.size()) << "a file behind a link was cut";
  EXPECT_TRUE(errors_.empty()) << errors_.front();

  // The day changes while the logger runs: the last day's file is cut too.
  AuditLogger logger = makeLogger();
  logger.append(record(clock_.now(), "10.0.0.2"));
  std::ofstream(today, std::ios::app) << torn;
  clock_.advance(24h);
  logger.append(record(clock_.now(), "10.0.0.3"));
  EXPECT_EQ(addressesIn(lines(today)), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(addressesIn(lines(folder_ / "audit-2025-03-02.jsonl")), std::vector<std::string>{"10.0.0.3"});
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

// A tail with no line feed far longer than any record (a zero-filled tail
// after a power cut) is no record: only its last MiB is looked at and cut,
// and what stays before ends a line of its own, so the scan is a moment
// however large the file and later records still start their own lines.
// Sparse files: the sizes cost no disk.
TEST_F(AuditLoggerTest, TheCutOfAnUnfinishedLineLooksNoFurtherThanTheLastMiB) {
  constexpr off_t kMiB = off_t{1} << 20;
  const std::string whole =
      R"({"timestamp":"2025-02-26T09:05:07Z","source":"ai","kind":"shortcut","status":"queued",)"
      R"("commandID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","remoteAddress":"10.0.0.1"})"
      "\n";
  struct Case {
    const char* what;
    off_t size;                  // the file's size; a whole record first, zeros after
    std::optional<off_t> lineFeedAt;
    off_t keptLength;            // the file's length once cut
  };
  const Case cases[] = {
      {"1 GiB without a line feed", 1024 * kMiB, std::nullopt, 1023 * kMiB + 1},
      {"a line feed just before the last MiB", 8 * kMiB, 7 * kMiB - 1, 7 * kMiB},
      {"a line feed first in the last MiB", 8 * kMiB, 7 * kMiB, 7 * kMiB + 1},
  };
  fs::create_directories(folder_);
  const fs::path earlier = folder_ / "audit-2025-02-26.jsonl";
  const fs::path today = folder_ / "audit-2025-03-01.jsonl";
  const Date modified = at("2025-02-26T10:00:00Z");
  auto readAt = [](const fs::path& path, off_t offset, std::size_t length) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    std::string bytes(length, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(length));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const fs::path& file : {earlier, today}) {
      std::ofstream(file, std::ios::trunc) << whole;
      if (c.lineFeedAt) std::ofstream(file, std::ios::in | std::ios::out | std::ios::binary).seekp(*c.lineFeedAt) << '\n';
      fs::resize_file(file, static_cast<std::uintmax_t>(c.size));
    }
    setModified(earlier, modified);

    AuditLogger logger = makeLogger();
    logger.append(record(clock_.now(), "10.0.0.2"));
    // The earlier day's file, cut at the logger's start.
    EXPECT_EQ(fs::file_size(earlier), static_cast<std::uintmax_t>(c.keptLength));
    EXPECT_EQ(readAt(earlier, c.keptLength - 1, 1), "\n");
    EXPECT_EQ(readAt(earlier, 0, whole.size()), whole) << "the records before the tail were lost";
    EXPECT_EQ(std::chrono::file_clock::to_sys(fs::last_write_time(earlier)), modified);
    // The day's file, cut before the append: the record is a line of its own.
    const std::string appended = readAt(today, c.keptLength - 1, 4096);
    ASSERT_FALSE(appended.empty());
    EXPECT_EQ(appended.front(), '\n');
    EXPECT_EQ(addressesIn(linesOf(appended.substr(1))), std::vector<std::string>{"10.0.0.2"});
    EXPECT_EQ(readAt(today, 0, whole.size()), whole);
    EXPECT_TRUE(errors_.empty()) << errors_.front();
  }
}

TEST(AuditRecordTest, DecodesItsOwnKeysWithTheAddressOptional) {
  auto withAddress = decodeJson<AuditRecord>(
      R"({"timestamp":"2025-03-01T09:05:07Z","source":"human","kind":"pointer_click","status":"rejected",)"
      R"("commandID":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","remoteAddress":"10.0.0.2","extra":1})");
  EXPECT_EQ(withAddress.source, CommandSource::human);
  EXPECT_EQ(withAddress.kind, CommandKind::pointerClick);
  EXPECT_EQ(withAddress.commandID, kCommandID);
  EXPECT_EQ(withAddress.remoteAddress, "10.0.0.2");
  auto without = decodeJson<AuditRecord>(
      R"({"timestamp":"2025-03-01T09:05:07Z","source":"ai","kind":"scroll","status":"queued",)"
      R"("commandID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})");
  EXPECT_FALSE(without.remoteAddress);
  EXPECT_THROW(decodeJson<AuditRecord>(R"({"timestamp":"2025-03-01T09:05:07Z","source":"ai"})"), DecodingError);
}

}  // namespace
}  // namespace qmz
