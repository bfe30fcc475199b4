#pragma once

// The desktop window: GTK 3 with a WebKitGTK web view showing the embedded
// interface, the native menu, and the bridge between the page and the
// service registry.

#include "app/app.h"

namespace brightwren::app {

// False when no display can be opened (a headless machine).
bool DisplayAvailable();

// Opens the window, runs start-up, and returns when the window closes or
// "Exit" is chosen, after the shutdown hook. The exit status: 0, or 1 when
// the window could not be shown ("Error: …" on standard error).
int RunWindow(App& app);

}  // namespace brightwren::app
