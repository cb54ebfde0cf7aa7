// A reload command for tests: appends one line to the file named by
// RELOAD_RECORD: the working directory and each argument, separated by "|".
// RELOAD_EXIT sets its exit status and RELOAD_SAY what it prints.
// RELOAD_HANG names a file: the command then starts a helper, which stays
// in its process group, writes both process ids there ("<own> <helper>")
// and never ends, as a reload that hangs.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void hang(const char* pidFile) {
  const pid_t helper = ::fork();
  if (helper == 0)
    for (;;) ::pause();
  const std::string staged = std::string(pidFile) + ".part";
  if (FILE* f = std::fopen(staged.c_str(), "w")) {
    std::fprintf(f, "%d %d\n", static_cast<int>(::getpid()), static_cast<int>(helper));
    std::fclose(f);
    std::rename(staged.c_str(), pidFile);
  }
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  const char* record = std::getenv("RELOAD_RECORD");
  if (record) {
    char cwd[4096] = {};
    if (!::getcwd(cwd, sizeof cwd)) return 99;
    std::string line = cwd;
    for (int i = 1; i < argc; ++i) line += std::string("|") + argv[i];
    if (FILE* f = std::fopen(record, "a")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }
  if (const char* pidFile = std::getenv("RELOAD_HANG")) hang(pidFile);
  if (const char* say = std::getenv("RELOAD_SAY")) std::printf("%s", say);
  const char* code = std::getenv("RELOAD_EXIT");
  return code ? std::atoi(code) : 0;
}
