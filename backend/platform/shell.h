#pragma once

// The window shell as the services see it: named events to the interface,
// the file dialogs, the clipboard, full screen and quit. The desktop window
// implements it with GTK; the browser mode forwards each request to the page,
// which answers it in place of the native dialogs.

#include <string>
#include <string_view>
#include <vector>

#include "backend/error.h"
#include "backend/platform/events.h"

namespace brightwren::platform {

struct FileFilter {
  std::string DisplayName;  // "Brightwren Project (*.brightwren)"
  std::string Pattern;      // "*.brightwren"; several patterns separated by ";".
};

struct DialogOptions {
  std::string Title;
  std::string DefaultDirectory;
  std::string DefaultFilename;
  std::vector<FileFilter> Filters;
};

class Shell : public EventSink {
 public:
  // Each dialog answers the chosen path, or "" when the user cancelled.
  virtual Result<std::string> SaveFileDialog(const DialogOptions& options) = 0;
  virtual Result<std::string> OpenFileDialog(const DialogOptions& options) = 0;
  virtual Result<std::string> OpenDirectoryDialog(const DialogOptions& options) = 0;
  virtual Error SetClipboardText(std::string text) = 0;
  virtual void ToggleFullScreen() = 0;
  // Ends the shell's loop; the shutdown hook runs before the shell returns.
  virtual void Quit() = 0;
};

// Opens an http or https URL, or an existing local file, with the user's
// default program. The target is handed to the opener as one argument, never
// through a shell, so "&" and "^" reach it unchanged. False when the target
// is refused or the opener could not be started.
bool OpenWithDefaultProgram(std::string_view target);

// Only http and https URLs with a host pass.
bool IsWebURL(std::string_view url);

}  // namespace brightwren::platform
