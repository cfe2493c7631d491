#pragma once

namespace qmz {

/// An update's swap starts the new host and keeps the old bundle until the
/// new one says that it serves: it names a file in QMZ_SWAP_STARTED_FILE,
/// which the program creates once both servers listen (and, with a tray, the
/// tray program runs). Without that word in time the old bundle goes back.

/// Reads QMZ_SWAP_STARTED_FILE and removes it from the environment, so that
/// nothing this program starts inherits it. Call first thing in `main`,
/// before any thread starts.
void takeStartedNoticeFromEnvironment();

/// Creates the file named at the start, once; later calls, or a start that
/// named none, do nothing. A file that cannot be created is logged.
void announceServing();

}  // namespace qmz
