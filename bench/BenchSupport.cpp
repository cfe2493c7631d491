/*
 * Reads CPU time from rusage or from /proc, sends multi-line text over pipes as single lines, and
 * starts a host program as a child process whose output goes to a file. writeLine and readLine
 * work as a pair: 0x1f stands in for each newline on the pipe and turns back into one on read.
 */
#include "BenchSupport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace qmz::bench {

double cpuSeconds(const rusage& usage) {
  // Seconds and microseconds are summed separately. For example, 1 s 600000 us of user time plus 0
  // s 500000 us of system time gives 1 + 1.1 = 2.1 s.
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double selfCpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return cpuSeconds(usage);
}

double processCpu(pid_t pid) {
  std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
  // The process name in parentheses may itself hold spaces or ')', so fields are split only after
  // the last ')'. Adding 2 skips that ')' and the space after it.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> values;
  for (std::string field; fields >> field;) values.push_back(field);
  // Fields 14 and 15 (utime, stime) are 12 and 13 after the name.
  if (values.size() < 13) return 0;
  // Tick counts are divided by the kernel's ticks per second, so 250 + 50 ticks at 100 a second
  // give 3 s.
  return static_cast<double>(std::stoll(values[11]) + std::stoll(values[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeLine(int fd, const std::string& text) {
  std::string line = text;
  for (auto& c : line) {
    if (c == '\n') c = '\x1f';  // SDP lines travel as one pipe line
  }
  line.push_back('\n');
  if (write(fd, line.data(), line.size()) < 0) std::perror("write");
}

std::string readLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  for (auto& ch : line) {
    if (ch == '\x1f') ch = '\n';
  }
  return line;
}

pid_t startHeadlessHost(const char* program, const std::filesystem::path& folder) {
  const auto out = folder / "host.out";
  const pid_t host = ::fork();
  if (host == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // No system bus: the host must not reach this machine's services.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (folder / "no-bus").string()).c_str(), 1);
    const std::string data = (folder / "data").string();
    ::execl(program, program, "--headless", "--data-dir", data.c_str(), nullptr);
    ::_exit(127);
  }
  // Polls the output file every 10 ms, at most 3000 times (about 30 s), for the ready text. The
  // child's pid is returned even when that text never appears.
  for (int i = 0; i < 3000 && fileText(out).find("[Host] running") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return host;
}

}  // namespace qmz::bench
