#pragma once

#include <chrono>

namespace qmz {

/// What a process on this machine is doing right now, as far as its
/// threads' states tell (no X): an X client whose threads all sleep, one of
/// them in a wait for input from several places (select, epoll, poll on
/// more than one descriptor), has handled every event that had reached its
/// connection, since that wait would have returned for them. A poll on one
/// descriptor proves nothing: the X library waits so for a reply too.
enum class ProcessActivity {
  waitingForInput,  // every thread asleep, one waiting for input from several places
  busy,             // running, runnable, stopped, or asleep elsewhere
  gone,             // no such process (it ended, or lives elsewhere)
};

/// One look at a process: what it does, and how often its threads have
/// been switched out so far (a thread that woke in between shows a higher
/// count at the next look).
struct ProcessLook {
  ProcessActivity activity = ProcessActivity::gone;
  long long switches = 0;
};

/// Looks at `pid`'s threads once. A thread is judged only when it stayed
/// asleep across the look (same switch counts before and after where it
/// waits), so a thread woken meanwhile counts as busy. A client waiting for
/// a reply waits in the same calls as one waiting for events: two looks
/// with the same `switches`, made either side of something that would have
/// answered it, tell the two apart.
ProcessLook lookAtProcess(long pid);

/// The activity of one look.
inline ProcessActivity processActivity(long pid) { return lookAtProcess(pid).activity; }

/// Whether the waits of `pid`'s threads can be seen here (their wait
/// channels and calls are readable): only then does `processActivity` ever
/// say `waitingForInput`. `visible` once a thread is seen asleep somewhere;
/// `hidden` when the system will not show a thread's calls (no right to
/// look), or the process is gone; `unknown` when no thread was seen asleep
/// within `within` (each ran, waited for a processor, or the system shows
/// no channel at all).
enum class ProcessWaitsVisibility { visible, hidden, unknown };
ProcessWaitsVisibility processWaitsVisibility(long pid, std::chrono::milliseconds within);

}  // namespace qmz
