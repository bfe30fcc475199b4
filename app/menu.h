#pragma once

// The application menu as data: the window builds its native menu from it
// and the browser mode's page shows the same items. Every command only emits
// its event; the interface does the work through the services.

#include <string_view>
#include <vector>

#include "backend/json.h"

namespace brightwren::app {

enum class MenuAction {
  kEmit,              // Emit Event with Payload (none when empty).
  kQuit,              // Quit the application; the shutdown hook runs.
  kToggleFullScreen,  // Leave full screen when in it, else enter it.
  kSeparator,
};

struct MenuItem {
  std::string_view Label;
  std::string_view Accelerator;  // "Ctrl+Shift+C": Ctrl, Shift and one key ("N", ",", "Enter", "Backspace").
  MenuAction Action = MenuAction::kEmit;
  std::string_view Event;
  std::string_view Payload;
};

struct Menu {
  std::string_view Label;
  // The shell's own Edit menu (undo, cut, copy, paste, select all) stands here.
  bool PredefinedEdit = false;
  std::vector<MenuItem> Items;
};

// File, Edit, Mode, Crawl, View. Fixed: no item depends on state.
const std::vector<Menu>& CreateMenu();

// The menu for the page's own menu bar: [{"label", "predefinedEdit",
// "items": [{"label", "accelerator", "action", "event", "payload"}]}], the
// action one of "emit", "quit", "toggleFullScreen" or "separator".
Json MenuJSON();

}  // namespace brightwren::app
