// A stand-in for a packaged host: when run, it writes "relaunched.txt" beside
// its bundle, naming the program that ran, "relaunched-ignored.txt" with the
// signals it started with ignored (the "SigIgn" mask, hexadecimal) and
// "relaunched-arguments.txt" with its arguments (each ended by a NUL), says
// that it started when the swap asked it to (QMZ_SWAP_STARTED_FILE), and
// ends.
//
// Built twice more as releases that never say so: one hangs
// (QMZ_FIXTURE_HANGS), one crashes 15 s after its start
// (QMZ_FIXTURE_CRASHES_LATE). Both write "new-host-pid.txt" beside their
// bundle instead, so a test can tell they ran and find them.
//
// And once as a host that, like the real one, runs one at a time per data
// folder (QMZ_FIXTURE_HOLDS_DATA): it takes "data.lock" beside its bundle or
// ends at once with status 1, writes "holder-pid.txt", says that it serves
// once "serve" exists there and then runs on, as a serving host does.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return 1;
  const fs::path bundle = program.parent_path().parent_path().parent_path();  // <bundle>/Contents/MacOS/<program>
#if defined(QMZ_FIXTURE_HOLDS_DATA)
  (void)argc;
  (void)argv;
  const int lock = ::open((bundle.parent_path() / "data.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) return 1;
  std::ofstream(bundle.parent_path() / "holder-pid.txt") << ::getpid() << "\n";
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!fs::exists(bundle.parent_path() / "serve", ec) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (const char* started = std::getenv("QMZ_SWAP_STARTED_FILE")) std::ofstream{started};
  std::this_thread::sleep_until(until);
  return 0;
#endif
#if defined(QMZ_FIXTURE_HANGS) || defined(QMZ_FIXTURE_CRASHES_LATE)
  (void)argc;
  (void)argv;
  std::ofstream(bundle.parent_path() / "new-host-pid.txt") << ::getpid() << "\n";
#if defined(QMZ_FIXTURE_HANGS)
  // Longer than any swap waits; a test that failed before stopping it
  // leaves nothing running for long.
  std::this_thread::sleep_for(std::chrono::minutes(10));
  return 0;
#else
  std::this_thread::sleep_for(std::chrono::seconds(15));
  std::abort();
#endif
#endif
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("SigIgn:")) std::ofstream(bundle.parent_path() / "relaunched-ignored.txt") << line.substr(7);
  }
  {
    std::ofstream arguments(bundle.parent_path() / "relaunched-arguments.txt", std::ios::binary);
    for (int i = 1; i < argc; ++i) arguments << argv[i] << '\0';
  }
  if (const char* started = std::getenv("QMZ_SWAP_STARTED_FILE")) std::ofstream{started};
  // Written last: the tests wait for it.
  std::ofstream(bundle.parent_path() / "relaunched.txt") << program.string() << "\n";
  return 0;
}
