#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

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

// uriparser holds to RFC 3986, while browsers take a space, a non-ASCII byte
// and any of " < > \ ^ ` { | } as they are. Those are escaped for the check
// alone, so "?y=^2" still reads as a web URL; the opener gets the text
// unchanged. Control characters stay and fail the parse.
std::string escapedForParsing(std::string_view url) {
  std::string out;
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || std::string_view(" \"<>\\^`{|}").find(c) != std::string_view::npos) {
      out += fmt::format("%{:02X}", u);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool IsWebURL(std::string_view url) {
  std::string text = escapedForParsing(url);
  UriUriA uri;
  const char* errorPos = nullptr;
  if (uriParseSingleUriA(&uri, text.c_str(), &errorPos) != URI_SUCCESS) return false;
  // An absent part has null pointers, and std::string must not be given a
  // null end.
  auto range = [](const UriTextRangeA& r) { return r.first ? std::string(r.first, r.afterLast) : std::string(); };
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
