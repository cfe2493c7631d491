#pragma once

// The daily audit log of command steps: one JSON object per line.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/AuditRecord.hpp"
#include "base/Clock.hpp"
#include "base/SerialExecutor.hpp"

namespace qmz {

/// Appends audit records to "audit-yyyy-MM-dd.jsonl" in its folder, one file
/// per local calendar day, and after each successful append deletes the day
/// files (regular files of that name pattern) last modified more than
/// `retentionDays` calendar days ago; anything else in the folder stays.
/// Appends are serialised on the logger's own thread, so lines never
/// interleave and each append (with its purge) ends before the next begins.
/// A record is written whole or not at all; while appends fail (a full
/// disk) the lost records are counted, and told of in one line when writing
/// works again, not one line each. Every day file ends in whole records: an
/// unfinished last line (a crash during an append) is cut off every day
/// file as the logger starts, off the day's file before each append, and
/// off the file of the last append once the day has changed; a cut keeps
/// the file's modification time, so its age for the purge stays. The cut
/// reads at most the file's last MiB, so a huge file holds neither the
/// records nor a stop: a last MiB without a line feed is no record and goes
/// whole, what stays before it ending with a line feed of its own.
class AuditLogger final : public AuditWriter {
 public:
  /// Receives each failure line, "[AuditLogger] " and the error.
  using ErrorLog = std::function<void(std::string_view line)>;

  /// How long the host keeps audit files.
  static constexpr int defaultRetentionDays = 7;

  /// Creates nothing; on its own thread, before any append, cuts an
  /// unfinished last line off every day file already there. `clock` names
  /// the files and places the purge cut-off; `errorLog` defaults to
  /// standard error.
  AuditLogger(std::filesystem::path directory, int retentionDays,
              const Clock& clock = SystemClock::shared(), ErrorLog errorLog = {});

  /// Tells of records still lost (writing never worked again).
  ~AuditLogger() override;

  AuditLogger(const AuditLogger&) = delete;
  AuditLogger& operator=(const AuditLogger&) = delete;

  void append(const AuditRecord& record) override;

  const std::filesystem::path& directory() const { return directory_; }

 private:
  /// Writes the record on the logger's thread; throws what fails.
  void write(const AuditRecord& record);
  /// Runs `step`; when it throws, logs the error (once per run of lost
  /// records when the record is lost) and returns false.
  bool guarded(const std::function<void()>& step, bool recordLost);
  /// "1 record", "61 records".
  static std::string lostRecordsText(std::uint64_t count);
  /// Deletes the day files that are strictly older than the cut-off.
  void purgeExpired();
  /// Cuts an unfinished last line off every day file of the folder, and
  /// off each of `files` that is a regular file; failures are logged.
  void cutUnfinishedLines();
  void cutUnfinishedLines(const std::vector<std::filesystem::path>& files);
  /// "audit-" and the local date of `date` and ".jsonl".
  std::string fileName(Date date) const;

  const std::filesystem::path directory_;  // the log folder
  const int retentionDays_;                // age limit in calendar days
  const Clock& clock_;                     // "now" for names and the cut-off
  const ErrorLog errorLog_;                // where failure lines go
  std::uint64_t lostRecords_ = 0;          // since writing last worked; the logger's thread only
  std::filesystem::path lastFile_;         // the day file of the last append; the logger's thread only
  SerialExecutor executor_;                // serialises appends; declared last so it stops first
};

}  // namespace qmz
