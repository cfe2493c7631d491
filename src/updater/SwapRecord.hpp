#pragma once

// What a swap that keeps the old bundle leaves beside the target, so that a
// start after the swap was killed can tell the kept old bundle from a copy
// of the new one (both are named ".<bundle>.swap-new.<pid>"). The launcher
// is built from this too: plain C library calls only, nothing that loads.
//
// The record, ".<bundle>.swap-record.<pid>", is in place and on disk (file
// and folder synced) before the exchange; it is written under another name
// (".<bundle>.swap-recording.<pid>") and renamed, so under its own name it
// is always whole:
//   <inode of the old bundle> <inode of the new copy>
//   <the file the new host creates once it serves>
//   <the outcome file of the swap>
//   <the version swapped to>
//   <process number> <start time>      of the new host, once it is started
// A folder keeps its inode through the exchange, so the hidden entry holds
// the old bundle exactly while both inodes sit where the exchange put them.
// The started file lies beside the target too, so the word that the new
// host served goes only with the record; a finished swap removes its record
// before anything else.

#include <climits>

namespace qmz {

struct SwapRecord {
  char hidden[PATH_MAX] = {};       // ".<bundle>.swap-new.<pid>" beside the target
  char startedFile[PATH_MAX] = {};  // created by the new host once it serves
  char outcomeFile[PATH_MAX] = {};  // where a failed swap says why (may be empty)
  char version[256] = {};           // the version swapped to
  long hostPid = 0;                 // the new host the swap started; 0 before
  unsigned long long hostStartTime = 0;  // its start time (/proc/<pid>/stat), to tell it from a reused number
  bool readable = false;            // the record is a whole, well-formed file
  bool keepsOldBundle = false;      // the hidden entry holds the old bundle, the target the new one
  bool served = false;              // the new host said that it serves
};

/// Reads the record that swap `pid` left for `target`: false when there is
/// none; true when something is there under the record's name, with
/// `record.readable` false when it cannot be read (empty, cut short,
/// garbled, a link, a folder): its hidden bundle may then be the previous
/// version, and nothing may remove it.
bool readSwapRecord(const char* target, long pid, SwapRecord& record);

/// True when process `pid` is a live swap script working on `target`: its
/// files beside the target are in use.
bool swapScriptRunning(long pid, const char* target);

/// The start time of process `pid` (field 22 of /proc/<pid>/stat, in clock
/// ticks since boot); 0 when it has ended or is a zombie.
unsigned long long processStartTime(long pid);

/// True when a live process other than `ignoredPid` runs a program of
/// `bundle` (<bundle>/Contents/MacOS/*): the bundle must not be removed.
bool bundleInUse(const char* bundle, long ignoredPid = 0);

/// Holds `bundle` for the program about to run from it: a shared lock on the
/// bundle folder, on a descriptor without close-on-exec, so the program
/// keeps it for its whole run (it must keep it from its own children). A
/// swap takes the lock exclusively around its exchange: a program of the
/// old bundle started before that is seen, and one started meanwhile waits
/// and then finds the new bundle in place. Should the folder be exchanged
/// while it waits, the one now at `bundle` is held. Returns the descriptor,
/// or -1 when the folder cannot be opened (no swap can be there either) or
/// the lock was not had within `waitMilliseconds`.
int holdBundleForRun(const char* bundle, long waitMilliseconds);

/// Exchanges `staged` with `target` (renameat2) unless a program of `target`
/// runs or is starting: one holding it (`holdBundleForRun`) or a live
/// process running one of its programs, this one aside. Holds `target`
/// exclusively meanwhile, so no start slips in between the look and the
/// exchange. Returns 0, EBUSY when a program of `target` runs, or the
/// exchange's errno.
int exchangeUnlessRunning(const char* staged, const char* target);

/// For every swap of `target` that ended (was killed) after the exchange
/// and whose new host never said that it serves, newest first (a put-back
/// can make the swap before it the one whose new bundle is in place), until
/// none is left: adds the failure to the swap's outcome file (one version
/// line and one reason line per failed release, a release named once),
/// stops that swap's new host when it still runs (the recorded process
/// only, by its start time), and puts the old bundle back at `target` in
/// one exchange (the new one takes the hidden name, for the next start's
/// leftover sweep). A record that cannot be read beside a
/// hidden bundle is told of and left alone. Says what it did on standard
/// error. Returns how many bundles it put back.
int putBackUnfinishedSwaps(const char* target);

/// The started file of a swap still at work on `target` that has put its
/// new bundle there, or null: a host started by hand from that bundle
/// meanwhile creates it once it serves, as the swap's own host would
/// (`buffer` holds the text).
const char* startedFileOfRunningSwap(const char* target, char* buffer, unsigned long size);

}  // namespace qmz
