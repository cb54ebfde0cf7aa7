// Stands in for powershell.exe under a test's SystemRoot. It checks the
// exact command line, the run directory and the modes of the script,
// request and password files, then answers from the IIS model saved beside
// it, shaped by behaviour.json (noise, byte-order mark, exit status, delay,
// flood, a child left running in its process group). The model gets the
// password as the script reads it: from the file the request names, never
// from the request.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/iis/iis_model.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Exit status of a failed check, distinct from the 1 that main returns when the model reports an
// error.
constexpr int kRefused = 97;
// Indexes into argv, one above the places of the two null entries in want, because argv[0] is the
// program.
constexpr int kScriptArg = 6, kRequestArg = 8;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int refuse(const std::string& why) {
  std::cout << "fake powershell: " << why << std::endl;
  return kRefused;
}

// Uses lstat, so a link isn't followed. The value for a missing file has bits outside 07777 and so
// can't equal a wanted mode.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

// Returns the first mismatch, or an empty string when all is as wanted. The count is checked first
// because the later steps index argv.
std::string checkCommandLine(int argc, char** argv) {
  const char* want[] = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                        "-File", nullptr, "-RequestPath", nullptr};
  constexpr int kArgs = std::size(want);
  if (argc != kArgs + 1) return "expected " + std::to_string(kArgs) + " arguments, got " + std::to_string(argc - 1);
  // Null entries mark the two paths that differ from run to run; they're checked below.
  for (int i = 0; i < kArgs; ++i)
    if (want[i] && std::string(argv[i + 1]) != want[i]) return std::string("argument ") + argv[i + 1];
  const fs::path script = argv[kScriptArg], request = argv[kRequestArg];
  if (!script.is_absolute() || !request.is_absolute()) return "relative path";
  if (script.parent_path() != request.parent_path() || request.filename() != "request.json")
    return "request file not beside the script";
  const fs::path run = script.parent_path();
  if (!run.filename().string().starts_with("request-") || run.parent_path().filename() != "iis-runtime")
    return "run directory " + run.string();
  if (modeOf(run) != 0700 || modeOf(run.parent_path()) != 0700) return "run directory mode";
  if (modeOf(script) != 0600 || modeOf(request) != 0600) return "file mode";
  const std::string name = script.filename().string();
  if (name != "iis_inventory.ps1" && name != "iis.ps1") return "script name " + name;
  if (readFile(script) != readFile(fs::path(KORVANE_IIS_SCRIPTS_DIR) / name)) return "script text differs";
  return "";
}

// The request's password file as the script finds it: {"path", "mode",
// "regular" (a regular file, not a link), "text"}; null when the request
// names none.
ordered_json passwordFile(const ordered_json& request) {
  auto it = request.find("passwordPath");
  if (it == request.end() || !it->is_string()) return nullptr;
  const fs::path path = it->get<std::string>();
  struct stat st {};
  // A link fails S_ISREG because lstat doesn't follow it, so its target's text is never read.
  const bool found = ::lstat(path.c_str(), &st) == 0;
  return {{"path", path.string()},
          {"mode", found ? st.st_mode & 07777 : 0},
          {"regular", found && S_ISREG(st.st_mode)},
          {"text", found && S_ISREG(st.st_mode) ? readFile(path) : ""}};
}

std::string checkPasswordFile(const ordered_json& file, const fs::path& run) {
  if (file.is_null()) return "";
  const fs::path path = file["path"].get<std::string>();
  if (path.parent_path() != run || path.filename() != "password.txt") return "password file " + path.string();
  if (!file["regular"].get<bool>() || file["mode"].get<unsigned>() != 0600) return "password file mode";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  // Goes up four levels, so root/a/b/c/exe gives root; this needs the caller to pass the full path
  // as argv[0].
  const fs::path root = fs::path(argv[0]).parent_path().parent_path().parent_path().parent_path();
  if (std::string why = checkCommandLine(argc, argv); !why.empty()) return refuse(why);
  const fs::path script = argv[kScriptArg], requestPath = argv[kRequestArg];
  const std::string requestText = readFile(requestPath);
  ordered_json request = ordered_json::parse(requestText, nullptr, false);
  if (request.is_discarded()) return refuse("request is not JSON");

  const ordered_json password = passwordFile(request);
  ordered_json behaviour = ordered_json::object();
  if (fs::exists(root / "behaviour.json")) behaviour = ordered_json::parse(readFile(root / "behaviour.json"));
  {
    // Logged before the password file is judged, so a call refused for that still leaves a record;
    // one refused for its command line doesn't. The block closes the stream, so the record is
    // written before any delay.
    std::ofstream calls(root / "calls.jsonl", std::ios::app);
    calls << ordered_json{{"args", std::vector<std::string>(argv + 1, argv + argc)},
                          {"script", script.filename().string()},
                          {"request", request},
                          {"passwordFile", password}}
                 .dump()
          << "\n";
  }
  if (std::string why = checkPasswordFile(password, script.parent_path()); !why.empty()) return refuse(why);
  // A password in the request itself is dropped, so the model sees only the text the file held.
  request.erase("password");
  if (!password.is_null()) request["password"] = password["text"];
  if (behaviour.value("leaveChild", false)) {
    std::cout.flush();
    const pid_t child = ::fork();
    if (child == 0) {
      // If stdout is a pipe, the child would otherwise keep it open after the parent exits, and a
      // reader waiting for its end would wait too.
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
      ::sleep(60);
      ::_exit(0);
    }
    std::ofstream(root / "child.pid") << child;
  }
  if (int ms = behaviour.value("sleepMs", 0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (behaviour.value("bom", false)) std::cout << "\xEF\xBB\xBF";
  for (const auto& line : behaviour.value("noise", ordered_json::array()))
    std::cout << line.get<std::string>() << "\r\n";
  // Each line is 1024 bytes with its newline, and the total is rounded up: 1500 gives two lines,
  // 2048 bytes.
  if (size_t n = behaviour.value("floodBytes", size_t{0}); n > 0) {
    std::string line(1023, 'x');
    for (size_t done = 0; done < n; done += 1024) std::cout << line << "\n";
  }
  // Ends before the model is loaded, so a forced exit status leaves its state unchanged.
  if (int code = behaviour.value("exitCode", 0); code != 0) {
    std::cout << behaviour.value("echo", std::string()) << requestText << std::endl;
    return code;
  }

  // The exclusive lock makes loading, changing and saving the model one step among concurrent
  // runs. The child above is forked earlier, so it doesn't inherit the descriptor and keep the
  // lock held.
  const int lock = ::open((root / "model.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ::flock(lock, LOCK_EX);
  auto model = korvane::testing::IisModel::fromJson(ordered_json::parse(readFile(root / "iis-model.json")));
  const bool inventory = script.filename() == "iis_inventory.ps1";
  auto answer = inventory ? model.inventory(request) : model.operate(request);
  // Written even when operate answers with an error, and before the lock is released.
  if (!inventory) std::ofstream(root / "iis-model.json") << model.toJson().dump(2);
  ::close(lock);
  if (!answer.ok) {
    std::cout << answer.text << "\r\nAt " << script.string() << ":1 char:1" << std::endl;
    return 1;
  }
  // Replaces only the text: the model has already run and been saved.
  if (auto it = behaviour.find("answer"); it != behaviour.end()) answer.text = it->get<std::string>();
  std::cout << answer.text << (behaviour.value("trailingLf", true) ? "\r\n" : "") << std::flush;
  return 0;
}
