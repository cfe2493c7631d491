// A stand-in for a packaged host: when run, it writes "relaunched.txt" beside
// its bundle, naming the program that ran, and ends.

#include <filesystem>
#include <fstream>

int main() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return 1;
  const fs::path bundle = program.parent_path().parent_path().parent_path();  // <bundle>/Contents/MacOS/<program>
  std::ofstream(bundle.parent_path() / "relaunched.txt") << program.string() << "\n";
  return 0;
}
