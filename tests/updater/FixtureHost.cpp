// A stand-in for a packaged host: when run, it writes "relaunched.txt" beside
// its bundle, naming the program that ran, and "relaunched-ignored.txt" with
// the signals it started with ignored (the "SigIgn" mask, hexadecimal), and
// ends.

#include <filesystem>
#include <fstream>
#include <string>

int main() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return 1;
  const fs::path bundle = program.parent_path().parent_path().parent_path();  // <bundle>/Contents/MacOS/<program>
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("SigIgn:")) std::ofstream(bundle.parent_path() / "relaunched-ignored.txt") << line.substr(7);
  }
  // Written last: the tests wait for it.
  std::ofstream(bundle.parent_path() / "relaunched.txt") << program.string() << "\n";
  return 0;
}
