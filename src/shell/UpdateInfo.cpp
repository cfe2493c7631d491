/*
 * Turns update state into the texts shown in the updates header. failedSwapText and
 * failedSwapsText render swaps that failed to complete. headerSummary picks one text and tone,
 * putting earlier failed swaps ahead of a quiet idle or up-to-date state. relativeTimeText
 * supplies the age of the last check.
 */
#include "shell/UpdateInfo.hpp"

#include "shell/HostAppL10n.hpp"
#include "shell/MainWindowRecords.hpp"

namespace qmz {

std::string failedSwapText(const SwapOutcome& outcome) {
  return HostAppL10n::format("update.swap_failed_fmt", {outcome.version, outcome.reason});
}

std::string failedSwapsText(const std::vector<SwapOutcome>& outcomes) {
  std::string text;
  // Outcomes are joined with newlines, and an empty list gives an empty text.
  for (const auto& outcome : outcomes) text += (text.empty() ? "" : "\n") + failedSwapText(outcome);
  return text;
}

std::pair<std::string, StatusTone> UpdateInfo::headerSummary(Date now) const {
  using Kind = ShellUpdateState::Kind;
  // Until a check brings news, the swaps that failed are the news.
  if (!failedSwaps.empty() && (state.kind == Kind::idle || state.kind == Kind::upToDate)) {
    return {failedSwapsText(failedSwaps), StatusTone::critical};
  }
  switch (state.kind) {
    case Kind::available:
      // A state marked available but carrying no release fills the version placeholder with an
      // empty text.
      return {HostAppL10n::format("main.updates.status.available_fmt",
                                  {state.release ? state.release->version : std::string()}),
              StatusTone::warning};
    case Kind::downloading:
    case Kind::verifying:
    case Kind::applying:
      // Downloading, verifying and applying all share one status key.
      return {L("host.neg.status"), StatusTone::neutral};
    case Kind::readyToApply:
      return {L("update.install_and_restart"), StatusTone::warning};
    case Kind::failed:
      return {state.message, StatusTone::critical};
    case Kind::checking:
      return {L("host.boot.status"), StatusTone::neutral};
    case Kind::upToDate:
      // Up to date but never checked falls through to the never-checked text, the same as idle.
      if (lastChecked) {
        return {HostAppL10n::format("main.updates.header.up_to_date_fmt", {relativeTimeText(*lastChecked, now)}),
                StatusTone::positive};
      }
      break;
    case Kind::idle:
      break;
  }
  return {L("main.updates.header.never_checked"), StatusTone::neutral};
}

}  // namespace qmz
