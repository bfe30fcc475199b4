#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <uriparser/Uri.h>

#include "backend/platform/shell.h"

extern char** environ;

namespace brightwren::platform {

namespace {

// The opener program; tests replace it through BRIGHTWREN_OPENER with a
// script that records its argument.
std::string openerProgram() {
  const char* custom = std::getenv("BRIGHTWREN_OPENER");
  return custom && *custom ? custom : "xdg-open";
}

}  // namespace

bool IsWebURL(std::string_view url) {
  std::string text(url);
  UriUriA uri;
  const char* errorPos = nullptr;
  if (uriParseSingleUriA(&uri, text.c_str(), &errorPos) != URI_SUCCESS) return false;
  auto range = [](const UriTextRangeA& r) { return std::string(r.first ? r.first : "", r.first ? r.afterLast : nullptr); };
  std::string scheme = range(uri.scheme);
  bool hasHost = uri.hostText.first != nullptr && uri.hostText.first != uri.hostText.afterLast;
  uriFreeUriMembersA(&uri);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return (scheme == "http" || scheme == "https") && hasHost;
}

bool OpenWithDefaultProgram(std::string_view target) {
  // A leading "-" would read as an option of the opener.
  if (target.empty() || target.front() == '-' || target.find('\0') != std::string_view::npos) return false;
  std::string program = openerProgram();
  std::string arg(target);
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  // The opener hands the target on and exits; reap it without waiting here.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return true;
}

}  // namespace brightwren::platform
