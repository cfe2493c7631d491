// The swap stopped at every step it takes: before each command it runs that
// touches a file (cp, mv, rm and the release tool, through stand-ins on its
// PATH that wait there), it is killed outright, or sent SIGTERM or SIGHUP as a
// logout does. Whatever the step, the target is a whole bundle, old or new;
// a killed swap's leftovers go with the next swap, and a signalled swap
// leaves none. The old bundle a killed swap kept goes only once the new host
// has said that it serves; the next start puts it back otherwise.

#include <sys/wait.h>

#include <csignal>
#include <cstring>

#include "SwapScriptFixtures.hpp"
#include "updater/SwapRecord.hpp"

namespace qmz {
namespace {

namespace fs = std::filesystem;
using namespace swap_test;

// Killed before every command of the swap in turn, each followed by a whole
// next swap: minutes of work, shared by two tests (odd and even commands).
class InterruptedSwapKillTest : public InterruptedSwapTest, public ::testing::WithParamInterface<int> {};

TEST_P(InterruptedSwapKillTest, AKilledSwapLeavesAWholeBundleAndItsLeftoversGoWithTheNextSwap) {
  int steps = 0;
  for (int step = GetParam();; step += 2) {
    SCOPED_TRACE("killed before command " + std::to_string(step));
    ASSERT_LT(step, 40) << "the swap never finished";
    const fs::path log = temp_.path() / ("kill-" + std::to_string(step) + ".log");
    const auto swap = swapStoppedBefore(step, log);
    if (!swap) {
      steps = step - 1;
      break;
    }
    ::kill(-*swap, SIGKILL);
    ASSERT_TRUE(ended(*swap));
    expectAWholeBundleAtTheTarget(readFile(reached()));

    // The next swap clears what this one left, whatever it was. It is
    // scheduled by a host started through the launcher, which has put the
    // old bundle back should the kill have come before the new host served.
    putBackUnfinishedSwaps(target_.c_str());
    const fs::path next = temp_.path() / ("next-" + std::to_string(step) + ".log");
    ASSERT_TRUE(swapToTheEnd(next, "the new host has started"));
    EXPECT_EQ(filesOf(target_), newFiles_);
    EXPECT_EQ(hiddenBesideTarget(), std::vector<std::string>{}) << readFile(next);

    restoreOldTarget();
  }
  EXPECT_GE(steps, 3);
}

INSTANTIATE_TEST_SUITE_P(Commands, InterruptedSwapKillTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == 1 ? "Odd" : "Even");
                         });

// One test per stop signal the swap heeds: each kills a swap before every
// one of its commands in turn, which takes minutes.
class InterruptedSwapSignalTest : public InterruptedSwapTest, public ::testing::WithParamInterface<int> {};

TEST_P(InterruptedSwapSignalTest, AStopSignalFinishesTheSwapOrPutsTheOldBundleBack) {
  const int signal = GetParam();
  int steps = 0;
  for (int step = 1;; ++step) {
    SCOPED_TRACE(std::string(strsignal(signal)) + " before command " + std::to_string(step));
    ASSERT_LT(step, 40) << "the swap never finished";
    fs::remove(outcome());
    fs::remove(marker());
    const fs::path log = temp_.path() / ("signal-" + std::to_string(signal) + "-" + std::to_string(step) + ".log");
    const auto swap = swapStoppedBefore(step, log);
    if (!swap) {
      steps = step - 1;
      restoreOldTarget();
      break;
    }
    const std::string where = readFile(reached());
    const bool newHostStarted = readFile(log).find("relaunched the new host") != std::string::npos;
    ::kill(*swap, signal);
    testing::writeTextFile(go(), "");
    ASSERT_TRUE(ended(*swap)) << readFile(log);
    SCOPED_TRACE(where + readFile(log));
    expectAWholeBundleAtTheTarget(where);
    EXPECT_EQ(hiddenBesideTarget(), std::vector<std::string>{});
    if (!newHostStarted) {
      // Stopped before the new host was started: no host starts, and the
      // old bundle stays or goes back.
      EXPECT_EQ(filesOf(target_), oldFiles_);
      EXPECT_FALSE(fs::exists(marker()));
      EXPECT_EQ(readFile(log).find("relaunched"), std::string::npos);
    }
    if (filesOf(target_) == oldFiles_) {
      // Put back or never replaced: the next start says why.
      const auto found = AppSwapper::readOutcome(outcome());
      ASSERT_TRUE(found);
      EXPECT_NE(found->reason.find(std::string("the swap was stopped by SIG") + (signal == SIGTERM ? "TERM" : "HUP")),
                std::string::npos)
          << found->reason;
    } else {
      EXPECT_FALSE(fs::exists(outcome()));
      restoreOldTarget();
    }
  }
  EXPECT_GE(steps, 3);
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedSwapSignalTest, ::testing::Values(SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGHUP");
                         });

/// True while process `pid` runs (a zombie has ended).
bool processRuns(pid_t pid) {
  const std::string stat = readFileIfPresent("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const auto close = stat.rfind(") ");
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

/// The program started from the bundle at `target`, its launcher first, as
/// every start; -1 when it could not be started.
pid_t startFrom(const fs::path& target, ChildSpawnOptions::Grouping grouping) {
  char program[] = "quillmere-host";
  char* argv[] = {program, nullptr};
  ChildSpawnOptions options;
  options.grouping = grouping;
  pid_t started = -1;
  return spawnChild((target / "Contents" / "MacOS" / "quillmere-host").c_str(), argv, options, started) == 0 ? started
                                                                                                           : -1;
}

/// The user starting the program by hand from the bundle at `target`: its
/// process once it holds the data folder, as `holder` (a file the stand-in
/// host writes) says.
void startByHand(const fs::path& target, const fs::path& holder, pid_t& user) {
  user = startFrom(target, ChildSpawnOptions::Grouping::newProcessGroup);
  ASSERT_GT(user, 0);
  ASSERT_TRUE(waitForFile(holder));
  EXPECT_EQ(readFile(holder), std::to_string(user) + "\n");
}

/// The file the program's running executable is.
fs::path executableOf(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
}

// A swap killed while its new host starts (the host runs on: it is in a
// session of its own). That host's own updater start comes before it says
// that it serves and keeps the old bundle; a later start through the launcher
// puts the old bundle back unless the host has said so by then, and the
// sweep after it leaves nothing behind. The put-back first stops that host
// when it still runs: it holds the data folder the old host needs. Once it
// has said that it serves, the update stays, even when the user's cache is
// cleaned before the next start.
TEST_F(InterruptedSwapTest, AKilledSwapKeepsTheOldBundleUntilItsNewHostServes) {
  useNewProgram(QMZ_FIXTURE_HOST_HANGS);
  const fs::path apps = temp_.path() / "Applications";
  const fs::path helper = temp_.path() / "Helper";
  struct Case {
    const char* name;
    bool serves;        // the new host says that it serves after the kill
    bool runsOn;        // the new host still runs at the next start
    bool cacheCleaned;  // the user's cache folder is emptied before the next start
  };
  const Case cases[] = {
      {"the new host never says so", false, false, false},
      {"the new host never says so and still runs at the next start", false, true, false},
      {"the new host says that it serves", true, false, false},
      {"the new host says that it serves, then the cache is cleaned", true, false, true},
  };
  for (const Case& k : cases) {
    const bool serves = k.serves;
    SCOPED_TRACE(k.name);
    fs::remove(apps / "new-host-pid.txt");
    fs::remove(outcome());
    const fs::path log = helper / (serves ? "serves.log" : "silent.log");
    testing::StandInHost host;
    const pid_t swap = startSwap(host.pid(), 0, log);
    host.quit();
    ASSERT_TRUE(waitForLog(log, "relaunched the new host", std::chrono::seconds(60)))
        << readFileIfPresent(log).value_or("(no log)");
    ASSERT_TRUE(waitForFile(apps / "new-host-pid.txt"));
    const pid_t newHost = std::stoi(readFile(apps / "new-host-pid.txt"));
    ::kill(-swap, SIGKILL);
    ASSERT_TRUE(ended(swap));
    EXPECT_EQ(filesOf(target_), newFiles_);
    const fs::path kept = apps / (".QuillmereHost.app.swap-new." + std::to_string(swap));

    // The new host's updater starts.
    AppSwapper::removeSwapLeftovers(target_, helper);
    EXPECT_EQ(filesOf(kept), oldFiles_) << readFile(log);

    if (serves) {
      // As the new host does once it serves: the file named in its environment.
      const std::string environment = readFile("/proc/" + std::to_string(newHost) + "/environ");
      const std::string variable = "QMZ_SWAP_STARTED_FILE=";
      const auto at = environment.find(variable);
      ASSERT_NE(at, std::string::npos);
      const auto end = environment.find('\0', at);
      testing::writeTextFile(environment.substr(at + variable.size(), end - at - variable.size()), "");
    }
    if (!k.runsOn) {
      ::kill(newHost, SIGKILL);
      ASSERT_TRUE(waitFor([&] { return !processRuns(newHost); }, std::chrono::seconds(30)));
    }
    if (k.cacheCleaned) {
      for (const auto& entry : fs::directory_iterator(helper)) {
        if (entry.path().filename().string().starts_with(".")) fs::remove_all(entry.path());
      }
    }

    // The next start: the launcher, then the updater's sweep.
    EXPECT_EQ(putBackUnfinishedSwaps(target_.c_str()), serves ? 0 : 1);
    EXPECT_FALSE(processRuns(newHost));
    ::kill(newHost, SIGKILL);
    AppSwapper::removeSwapLeftovers(target_, helper);
    EXPECT_EQ(filesOf(target_), serves ? newFiles_ : oldFiles_);
    EXPECT_EQ(hiddenBesideTarget(), std::vector<std::string>{});
    for (const auto& entry : fs::directory_iterator(helper)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".swap-started.")) << entry.path();
    }
    if (serves) {
      EXPECT_FALSE(fs::exists(outcome()));
    } else {
      EXPECT_EQ(AppSwapper::readOutcome(outcome()),
                (SwapOutcome{"2.0.0", "the swap was interrupted before the new host said that it serves; the "
                                      "previous version was put back at the next start"}));
    }
    restoreOldTarget();
  }
}

// A release that never says that it serves (it ends at once), the swap
// killed before each command it runs, the put-back's exchange included: the
// next start, launcher first, runs the old bundle, and nothing stays.
TEST_F(InterruptedSwapTest, AfterAKilledSwapToAReleaseThatNeverServesTheNextStartHasTheOldBundle) {
  useNewProgram("/bin/false");
  const fs::path helper = temp_.path() / "Helper";
  int steps = 0;
  for (int step = 1;; ++step) {
    SCOPED_TRACE("killed before command " + std::to_string(step));
    ASSERT_LT(step, 40) << "the swap never finished";
    const fs::path log = helper / ("kill-" + std::to_string(step) + ".log");
    const auto swap = swapStoppedBefore(step, log, "relaunched the previous host");
    if (!swap) {
      steps = step - 1;
      break;
    }
    const std::string where = readFile(reached());
    ::kill(-*swap, SIGKILL);
    ASSERT_TRUE(ended(*swap));
    expectAWholeBundleAtTheTarget(where);

    putBackUnfinishedSwaps(target_.c_str());
    AppSwapper::removeSwapLeftovers(target_, helper);
    EXPECT_EQ(filesOf(target_), oldFiles_) << where << readFile(log);
    EXPECT_EQ(hiddenBesideTarget(), std::vector<std::string>{}) << where;
    // Once the new release was in place, its failure is on record whatever
    // the kill cut short, the put-back's own steps included: the next
    // check must not offer it again.
    if (readFile(log).find("target replaced") != std::string::npos) {
      EXPECT_EQ(AppSwapper::readOutcome(outcome()).value_or(SwapOutcome{}).version, "2.0.0") << where << readFile(log);
    }
    fs::remove(outcome());
    restoreOldTarget();
  }
  EXPECT_GE(steps, 5);
}

// The user starts the program by hand while the swap has just put the new
// release in place, before its own new host runs: the user's host (through
// the launcher, as every start) takes the data folder and the swap's host
// ends at once on it. The user's host saying that it serves is the word the
// swap waits for: the update is finished, and the bundle it runs from stays.
// That word may come before the swap's own host has even joined the record;
// the record still goes with the finished swap.
TEST_F(InterruptedSwapTest, AHostStartedByHandDuringTheSwapCountsAsItsNewHost) {
  const fs::path apps = temp_.path() / "Applications";
  startThroughTheLauncher(source_, QMZ_FIXTURE_HOST_HOLDS_DATA, true);
  newFiles_ = filesOf(source_);
  for (const bool servesFirst : {false, true}) {
    SCOPED_TRACE(servesFirst ? "the user's host serves before the swap's starts" : "the swap's host starts first");
    fs::remove(apps / "holder-pid.txt");
    fs::remove(apps / "serve");
    const fs::path log = temp_.path() / "Helper" / (servesFirst ? "hand-first.log" : "hand.log");
    testing::StandInHost host;
    const pid_t swap = startSwap(host.pid(), 0, log, "exchange-unless-running");
    host.quit();
    ASSERT_TRUE(waitForFile(reached(), std::chrono::seconds(60))) << readFileIfPresent(log).value_or("(no log)");
    ASSERT_EQ(filesOf(target_), newFiles_) << readFile(reached());

    pid_t user = -1;
    ASSERT_NO_FATAL_FAILURE(startByHand(target_, apps / "holder-pid.txt", user));

    if (servesFirst) {
      testing::writeTextFile(apps / "serve", "");
      // The swap sees the word while its own host waits to join the record.
      waitForLog(log, "the new host has started", std::chrono::seconds(3));
      testing::writeTextFile(go(), "");
    } else {
      testing::writeTextFile(go(), "");
      const bool waited = waitForLog(log, "while another program of the new bundle runs", std::chrono::seconds(60));
      testing::writeTextFile(apps / "serve", "");
      EXPECT_TRUE(waited) << readFile(log);
    }
    ASSERT_TRUE(ended(swap));
    EXPECT_NE(readFile(log).find("the new host has started"), std::string::npos) << readFile(log);
    EXPECT_EQ(filesOf(target_), newFiles_);
    EXPECT_EQ(hiddenBesideTarget(), std::vector<std::string>{}) << readFile(log);
    EXPECT_FALSE(fs::exists(outcome()));
    EXPECT_EQ(executableOf(user), target_ / "Contents" / "MacOS" / "quillmere-host-main");
    ::kill(user, SIGKILL);
    ::waitpid(user, nullptr, 0);
    restoreOldTarget();
  }
}

// The user starts the program by hand after the old host ended, while the
// swap is still at each of its steps before the exchange: the leftover
// sweep, the seal check, the copy, the record, the exchange itself. That
// host (through the launcher, as every start) takes the data folder, where
// a new host could only end at once. The swap leaves the bundles as they
// are, records no failure (the release may be offered again) and starts
// nothing; the user's host runs on from the old bundle.
TEST_F(InterruptedSwapTest, AHostStartedByHandBeforeTheExchangeEndsTheSwapWithoutAFailure) {
  const fs::path apps = temp_.path() / "Applications";
  startThroughTheLauncher(target_, QMZ_FIXTURE_HOST_HOLDS_DATA, false);
  startThroughTheLauncher(source_, QMZ_FIXTURE_HOST_HOLDS_DATA, true);
  oldFiles_ = filesOf(target_);
  newFiles_ = filesOf(source_);
  bool exchangeReached = false;
  for (int step = 1; !exchangeReached; ++step) {
    SCOPED_TRACE("started by hand before command " + std::to_string(step));
    ASSERT_LT(step, 20) << "the swap never reached its exchange";
    fs::remove(apps / "holder-pid.txt");
    const fs::path log = temp_.path() / "Helper" / ("hand-" + std::to_string(step) + ".log");
    const auto swap = swapStoppedBefore(step, log);
    ASSERT_TRUE(swap);
    const std::string where = readFile(reached());
    exchangeReached = where.find(" exchange") != std::string::npos;
    SCOPED_TRACE(where);

    pid_t user = -1;
    ASSERT_NO_FATAL_FAILURE(startByHand(target_, apps / "holder-pid.txt", user));

    testing::writeTextFile(go(), "");
    ASSERT_TRUE(ended(*swap));
    const std::string said = readFile(log);
    EXPECT_NE(said.find("a program of the previous version was started meanwhile"), std::string::npos) << said;
    EXPECT_EQ(said.find("target replaced"), std::string::npos) << said;
    EXPECT_EQ(said.find("relaunched"), std::string::npos) << said;
    EXPECT_EQ(filesOf(target_), oldFiles_);
    EXPECT_EQ(hiddenBesideTarget(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(outcome()));
    EXPECT_TRUE(processRuns(user));
    EXPECT_EQ(executableOf(user), target_ / "Contents" / "MacOS" / "quillmere-host-main");
    ::kill(user, SIGKILL);
    ::waitpid(user, nullptr, 0);
  }
}

// Two swaps killed after their exchange, the second from the release the
// first put in place (its host never said that it serves): one start,
// through the launcher, puts both back, the newest first, and runs the
// oldest release; the outcome names both failures, each once.
TEST_F(InterruptedSwapTest, OneStartPutsBackEveryInterruptedSwapNewestFirst) {
  const fs::path apps = temp_.path() / "Applications";
  startThroughTheLauncher(target_, QMZ_FIXTURE_HOST, false);
  startThroughTheLauncher(source_, QMZ_FIXTURE_HOST, true);
  const fs::path third = testing::makeBundle(temp_.path() / "Versions" / "3.0.0", "QuillmereHost.app", "3.0.0");
  startThroughTheLauncher(third, QMZ_FIXTURE_HOST, true);
  oldFiles_ = filesOf(target_);
  newFiles_ = filesOf(source_);
  const auto thirdFiles = filesOf(third);

  const struct {
    fs::path source;
    const char* version;
    const std::vector<std::string>& after;
  } swaps[] = {{source_, "2.0.0", newFiles_}, {third, "3.0.0", thirdFiles}};
  for (const auto& k : swaps) {
    SCOPED_TRACE(k.version);
    const fs::path log = temp_.path() / "Helper" / (std::string("to-") + k.version + ".log");
    testing::StandInHost host;
    const pid_t swap = startSwap(host.pid(), 0, log, "exchange-unless-running", k.source, k.version);
    host.quit();
    ASSERT_TRUE(waitForFile(reached(), std::chrono::seconds(60))) << readFileIfPresent(log).value_or("(no log)");
    ::kill(-swap, SIGKILL);
    ASSERT_TRUE(ended(swap));
    ASSERT_EQ(filesOf(target_), k.after) << readFile(log);
  }

  const pid_t start = startFrom(target_, ChildSpawnOptions::Grouping::newSession);
  ASSERT_GT(start, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(start, &status, 0), start);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(readFile(apps / "relaunched.txt"), (target_ / "Contents" / "MacOS" / "quillmere-host-main").string() + "\n");
  EXPECT_EQ(filesOf(target_), oldFiles_);
  const std::string reason =
      "the swap was interrupted before the new host said that it serves; the previous version was put back at the "
      "next start";
  EXPECT_EQ(AppSwapper::readOutcomes(outcome()), (std::vector<SwapOutcome>{{"3.0.0", reason}, {"2.0.0", reason}}));

  // The updater's sweep at that start leaves nothing of either swap.
  AppSwapper::removeSwapLeftovers(target_, temp_.path() / "Helper");
  EXPECT_EQ(hiddenBesideTarget(), std::vector<std::string>{});
}

// On a file system that cannot swap two folders in one step the release
// tool's exchange fails with EINVAL (a stand-in says so here): the old host
// runs again, nothing stays beside it, and the outcome the next start shows
// names the cause and the file system.
TEST_F(InterruptedSwapTest, AnExchangeTheFileSystemRefusesNamesItsCauseAndKeepsTheOldBundle) {
  refuseExchanges();
  const fs::path log = temp_.path() / "Helper" / "refused.log";
  ASSERT_TRUE(swapToTheEnd(log, "relaunched the previous host"));
  EXPECT_EQ(filesOf(target_), oldFiles_);
  EXPECT_EQ(hiddenBesideTarget(), std::vector<std::string>{});
  const auto found = AppSwapper::readOutcome(outcome());
  ASSERT_TRUE(found) << readFile(log);
  const std::string start =
      "cannot exchange the new bundle with the old one: the file system of " + target_.parent_path().string() + " (";
  EXPECT_TRUE(found->reason.starts_with(start)) << found->reason;
  EXPECT_TRUE(found->reason.ends_with(") cannot swap two folders in one step (Invalid argument), so updates cannot "
                                     "be installed there; target left untouched"))
      << found->reason;
  // The file system's name, as the system calls it.
  EXPECT_GT(found->reason.find(") cannot swap"), start.size()) << found->reason;
}

}  // namespace
}  // namespace qmz
