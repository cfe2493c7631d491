#pragma once

// What a swap that keeps the old bundle leaves beside the target, so that a
// start after the swap was killed can tell the kept old bundle from a copy
// of the new one (both are named ".<bundle>.swap-new.<pid>"). The launcher
// is built from this too: plain C library calls only, nothing that loads.
//
// The record, ".<bundle>.swap-record.<pid>", is written before the exchange:
//   <inode of the old bundle> <inode of the new copy>
//   <the file the new host creates once it serves>
//   <the outcome file of the swap>
//   <the version swapped to>
// A folder keeps its inode through the exchange, so the hidden entry holds
// the old bundle exactly while both inodes sit where the exchange put them.

#include <climits>

namespace qmz {

struct SwapRecord {
  char hidden[PATH_MAX] = {};       // ".<bundle>.swap-new.<pid>" beside the target
  char startedFile[PATH_MAX] = {};  // created by the new host once it serves
  char outcomeFile[PATH_MAX] = {};  // where a failed swap says why (may be empty)
  char version[256] = {};           // the version swapped to
  bool keepsOldBundle = false;      // the hidden entry holds the old bundle, the target the new one
  bool served = false;              // the new host said that it serves
};

/// Reads the record that swap `pid` left for `target`; false when there is
/// none or it cannot be read.
bool readSwapRecord(const char* target, long pid, SwapRecord& record);

/// True when process `pid` is a live swap script working on `target`: its
/// files beside the target are in use.
bool swapScriptRunning(long pid, const char* target);

/// For every swap of `target` that ended (was killed) after the exchange
/// and whose new host never said that it serves: puts the old bundle back
/// at `target` in one exchange (the new one takes the hidden name, for the
/// next start's leftover sweep) and leaves the failure in the swap's
/// outcome file. Says what it did on standard error. Returns how many
/// bundles it put back.
int putBackUnfinishedSwaps(const char* target);

}  // namespace qmz
