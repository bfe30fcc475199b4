/*
 * Holds the fixed menu tree and turns it into JSON for the browser page, so the native menu and
 * the page's menu bar both come from the one table that CreateMenu builds.
 */
#include "app/menu.h"

namespace brightwren::app {

const std::vector<Menu>& CreateMenu() {
  // Only its Action is set; label, accelerator, event and payload stay empty, which is how a
  // separator appears in the JSON.
  constexpr MenuItem kSeparator{.Action = MenuAction::kSeparator};
  // Built once, on the first call, and returned by reference for the rest of the run. Items are
  // listed by position as label, accelerator, action, event and payload. The three Mode items
  // share one event and differ only in payload, and Exit has no event at all.
  static const std::vector<Menu> menu = {
      {.Label = "File",
       .Items =
           {
               {"New Project", "Ctrl+N", MenuAction::kEmit, "menu:newProject"},
               {"Open Project...", "Ctrl+O", MenuAction::kEmit, "menu:openProject"},
               {"Crawls...", "Ctrl+Shift+C", MenuAction::kEmit, "menu:showCrawls"},
               {"Rename Crawl...", "Ctrl+R", MenuAction::kEmit, "menu:renameCrawl"},
               kSeparator,
               {"Save Project", "Ctrl+S", MenuAction::kEmit, "menu:saveProject"},
               {"Save Project As...", "Ctrl+Shift+S", MenuAction::kEmit, "menu:saveProjectAs"},
               kSeparator,
               {"Compare with Crawl...", "Ctrl+D", MenuAction::kEmit, "menu:compareProject"},
               kSeparator,
               {"Settings...", "Ctrl+,", MenuAction::kEmit, "menu:openSettings"},
               kSeparator,
               {"Exit", "Ctrl+Q", MenuAction::kQuit},
           }},
      {.Label = "Edit", .PredefinedEdit = true},
      {.Label = "Mode",
       .Items =
           {
               {"Spider (Domain Crawl)", "Ctrl+1", MenuAction::kEmit, "menu:setMode", "spider"},
               {"List (Exact URLs)", "Ctrl+2", MenuAction::kEmit, "menu:setMode", "list"},
               {"Sitemap (XML Audit)", "Ctrl+3", MenuAction::kEmit, "menu:setMode", "sitemap"},
           }},
      {.Label = "Crawl",
       .Items =
           {
               {"Start / Resume Crawl", "Ctrl+Enter", MenuAction::kEmit, "menu:startCrawl"},
               {"Pause Crawl", "Ctrl+P", MenuAction::kEmit, "menu:pauseCrawl"},
               {"Clear Crawl", "Ctrl+Backspace", MenuAction::kEmit, "menu:clearCrawl"},
               kSeparator,
               {"Export to CSV", "Ctrl+E", MenuAction::kEmit, "menu:exportCSV"},
           }},
      {.Label = "View",
       .Items =
           {
               {"Toggle Full Screen", "Ctrl+F", MenuAction::kToggleFullScreen},
               kSeparator,
               {"Crawl Statistics & Heuristics", "Ctrl+I", MenuAction::kEmit, "menu:openStats"},
           }},
  };
  return menu;
}

Json MenuJSON() {
  // The break leaves the separator case to the final return, which also answers for any value
  // outside the four named ones.
  auto action = [](MenuAction a) {
    switch (a) {
      case MenuAction::kEmit: return "emit";
      case MenuAction::kQuit: return "quit";
      case MenuAction::kToggleFullScreen: return "toggleFullScreen";
      case MenuAction::kSeparator: break;
    }
    return "separator";
  };
  Json menus = Json::array();
  for (const Menu& m : CreateMenu()) {
    Json items = Json::array();
    for (const MenuItem& i : m.Items)
      items.push_back({{"label", i.Label}, {"accelerator", i.Accelerator}, {"action", action(i.Action)},
                       {"event", i.Event}, {"payload", i.Payload.empty() ? Json(nullptr) : Json(i.Payload)}});
    menus.push_back({{"label", m.Label}, {"predefinedEdit", m.PredefinedEdit}, {"items", std::move(items)}});
  }
  return menus;
}

}  // namespace brightwren::app
