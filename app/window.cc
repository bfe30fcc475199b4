/*
 * Builds and runs the GTK window that hosts a WebKit view, serves the embedded page to it through
 * a custom scheme, and connects that page to the app's services. Calls from the page arrive
 * through a script message handler, run on a ServicePool thread, and post their answers back to
 * the main thread with onMain. GtkShell is the shell handed to the services; it reaches the window
 * only through a WindowState pointer, which stays valid until Detach runs after the main loop.
 * RunWindow builds the menu bar and the view, starts the services before loading the start URL,
 * then tears down in a fixed order once gtk_main returns.
 */
#include "app/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

#include "app/assets.h"
#include "app/menu.h"
#include "app/service_pool.h"
#include "backend/platform/app_dir.h"

namespace brightwren::app {

namespace {

// Both serveAsset and the security manager are registered for this scheme. onPolicy lets through
// any target that starts with kStartURL, so the start URL must stay inside this scheme.
constexpr const char* kScheme = "brightwren";
constexpr const char* kStartURL = "brightwren://app/";
// The test harness may inject a script that reports through this handler.
constexpr const char* kTestScriptEnv = "BRIGHTWREN_TEST_USER_SCRIPT";

// Runs fn on the GTK main thread.
void onMain(std::function<void()> fn) {
  // The idle source receives only a gpointer, so fn is moved to the heap. The destroy notify
  // deletes it once the source is removed.
  auto* task = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removing the source after the first call means fn runs exactly once; the destroy notify
        // then frees it.
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runs fn on the main thread and waits for its answer.
template <typename T>
T onMainAndWait(std::function<T()> fn) {
  // std::function needs a copyable callable and std::promise is move-only, so the promise is
  // shared through a shared_ptr instead of being captured directly.
  auto answer = std::make_shared<std::promise<T>>();
  std::future<T> result = answer->get_future();
  onMain([fn = std::move(fn), answer] { answer->set_value(fn()); });
  // Blocks until the main loop runs fn. Calling this from the main thread itself would never
  // return, because the idle source cannot run while that thread waits.
  return result.get();
}

// Parses "Ctrl+Shift+C", "Ctrl+,", "Ctrl+Enter", "Ctrl+Backspace".
bool parseAccelerator(std::string_view text, guint& key, GdkModifierType& mods) {
  // Both outputs are reset first, so a failed parse leaves key at 0 and no modifiers.
  key = 0;
  mods = GdkModifierType(0);
  while (!text.empty()) {
    // A one-character remainder is taken whole. For "Ctrl++", the first pass yields "Ctrl" and
    // leaves "+", and the second pass makes '+' the key. For "Ctrl+,", the key is ','.
    size_t plus = text.size() > 1 ? text.find('+') : std::string_view::npos;
    std::string_view part = text.substr(0, plus);
    text = plus == std::string_view::npos ? std::string_view() : text.substr(plus + 1);
    if (part == "Ctrl") {
      mods = GdkModifierType(mods | GDK_CONTROL_MASK);
    } else if (part == "Shift") {
      mods = GdkModifierType(mods | GDK_SHIFT_MASK);
    } else if (part == "Enter") {
      key = GDK_KEY_Return;
    } else if (part == "Backspace") {
      key = GDK_KEY_BackSpace;
    } else if (part.size() == 1) {
      // Lowercased so "Ctrl+Shift+C" binds the keyval of 'c' plus the Shift mask.
      key = gdk_unicode_to_keyval(g_ascii_tolower(part[0]));
    } else {
      return false;
    }
  }
  // Modifiers without a key, as in "Ctrl+Shift", count as a failure.
  return key != 0;
}

class GtkShell;

// What the window's callbacks need; lives as long as the window.
struct WindowState {
  // The WindowState lives on RunWindow's stack; callbacks get its address as user data.
  App* app = nullptr;
  std::shared_ptr<GtkShell> shell;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool fullScreen = false;
  // Destroyed together with the state; its destructor shuts the pool down.
  ServicePool pool;
};

class GtkShell : public platform::Shell, public std::enable_shared_from_this<GtkShell> {
 public:
  explicit GtkShell(WindowState* state) : state_(state) {}

  // The window is gone: later requests answer without it.
  void Detach() {
    std::scoped_lock lock(mu_);
    state_ = nullptr;
  }

  void Emit(std::string_view name, const Json& payload) override {
    // Both name and payload are serialized as JSON, so the name becomes a JS string literal;
    // replace keeps invalid UTF-8 from throwing. The leading existence test means events sent
    // before the page installs its handler are silently skipped.
    std::string script = "window.__brightwrenEvent && window.__brightwrenEvent(" + Json(std::string(name)).dump(-1, ' ', false, Json::error_handler_t::replace) +
                         "," + payload.dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
    withWindow([script = std::move(script)](WindowState& s) {
      // No completion callback is passed, so script errors are not reported back.
      webkit_web_view_evaluate_javascript(s.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

  Result<std::string> SaveFileDialog(const platform::DialogOptions& options) override {
    // The calling service thread blocks until the user closes the dialog.
    return runDialog(options, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save");
  }
  Result<std::string> OpenFileDialog(const platform::DialogOptions& options) override {
    return runDialog(options, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open");
  }
  Result<std::string> OpenDirectoryDialog(const platform::DialogOptions& options) override {
    return runDialog(options, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select");
  }

  Error SetClipboardText(std::string text) override {
    // Success is returned at once, before the main thread sets the clipboard and even if the
    // window is already gone.
    withWindow([text = std::move(text)](WindowState&) {
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(), gint(text.size()));
    });
    return {};
  }

  void ToggleFullScreen() override {
    withWindow([](WindowState& s) {
      // fullScreen is set only by the window-state-event handler, so this branch follows the
      // window's real state rather than the last request.
      if (s.fullScreen) {
        gtk_window_unfullscreen(GTK_WINDOW(s.window));
      } else {
        gtk_window_fullscreen(GTK_WINDOW(s.window));
      }
    });
  }

  void Quit() override {
    // Ends gtk_main, so RunWindow moves on to its teardown.
    withWindow([](WindowState&) { gtk_main_quit(); });
  }

 private:
  // Runs fn on the main thread while the window exists.
  void withWindow(std::function<void(WindowState&)> fn) {
    // shared_from_this requires the shell to be owned by a shared_ptr, as state.shell is.
    onMain([this, self = shared_from_this(), fn = std::move(fn)] {  // self keeps this alive.
      std::unique_lock lock(mu_);
      WindowState* s = state_;
      lock.unlock();  // Main-thread work below may call back into the shell.
      if (s) fn(*s);
    });
  }

  Result<std::string> runDialog(const platform::DialogOptions& options, GtkFileChooserAction action,
                                const char* accept) {
    {
      std::scoped_lock lock(mu_);
      // If the window is already detached, this returns early without waiting on the main thread.
      // The empty string means "no path", just like a cancel.
      if (!state_) return std::string();
    }
    // Capturing this by raw pointer is enough here because this thread waits for the result.
    return onMainAndWait<std::string>([this, options, action, accept]() -> std::string {
      std::unique_lock lock(mu_);
      WindowState* s = state_;
      lock.unlock();
      // Checked again because Detach may have run between the first check and this task.
      if (!s) return "";
      GtkFileChooserNative* dialog = gtk_file_chooser_native_new(options.Title.c_str(), GTK_WINDOW(s->window),
                                                                 action, accept, "_Cancel");
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      // Overwrite confirmation and the default filename apply only to save dialogs.
      if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!options.DefaultDirectory.empty())
        gtk_file_chooser_set_current_folder(chooser, options.DefaultDirectory.c_str());
      if (!options.DefaultFilename.empty() && action == GTK_FILE_CHOOSER_ACTION_SAVE)
        gtk_file_chooser_set_current_name(chooser, options.DefaultFilename.c_str());
      for (const platform::FileFilter& f : options.Filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.DisplayName.c_str());
        // Pattern is split on ';', so "*.json;*.txt" adds two patterns to one named filter.
        std::stringstream patterns(f.Pattern);
        for (std::string p; std::getline(patterns, p, ';');) gtk_file_filter_add_pattern(filter, p.c_str());
        gtk_file_chooser_add_filter(chooser, filter);
      }
      std::string path;
      // Blocks until the dialog closes. A cancel, or an accept with no local filename, leaves path
      // empty.
      if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        if (char* name = gtk_file_chooser_get_filename(chooser)) {
          path = name;
          g_free(name);
        }
      }
      g_object_unref(dialog);
      return path;
    });
  }

  std::mutex mu_;  // Guards state_.
  WindowState* state_;
};

// Serves the embedded files to the web view with the page's security headers.
void serveAsset(WebKitURISchemeRequest* request, gpointer) {
  const Asset* asset = FindAsset(webkit_uri_scheme_request_get_path(request));
  // Unknown paths end the request with a not-found error instead of a response.
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->Body.data(), gssize(asset->Body.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(asset->Body.size()));
  // Copied into a std::string to get a NUL-terminated c_str() for both the content type and the
  // header.
  std::string type(asset->ContentType);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string csp(kContentSecurityPolicy);
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // Takes the headers.
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops this function's own references once the response has been handed to the request.
  g_object_unref(response);
  g_object_unref(stream);
}

// A call from the page: {"service", "method", "args"} as JSON text. It runs
// on a service thread; the answer (JSON text) or the error's text goes back
// on the main thread.
gboolean onCall(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  char* text = jsc_value_to_string(message);
  std::string body = text ? text : "";
  g_free(text);
  // The reply and the JS context are both referenced so they outlive this handler. Each is
  // released once: either by the main-thread answer or by the branch that runs when the task is
  // not queued.
  webkit_script_message_reply_ref(reply);
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  const Registry* registry = &state->app->Services();
  bool queued = state->pool.Submit([registry, body, reply, context] {
    // Stays an error unless the body parses to an object with string "service" and "method". For
    // example, "[1]" or unparsable text gives "malformed call"; parsing without exceptions turns
    // bad JSON into a non-object.
    Result<Json> answer = Errorf("malformed call");
    Json call = Json::parse(body, nullptr, false);
    if (call.is_object() && call.value("service", Json()).is_string() && call.value("method", Json()).is_string())
      answer = registry->Call(call["service"].get<std::string>(), call["method"].get<std::string>(),
                              call.value("args", Json::array()));
    std::string result = answer.ok() ? answer->dump(-1, ' ', false, Json::error_handler_t::replace) : "";
    // An empty error string selects the success branch on the main thread.
    std::string error = answer.ok() ? "" : answer.error().message();
    onMain([reply, context, result = std::move(result), error = std::move(error)] {
      if (error.empty()) {
        // The page receives the answer as JSON text inside a JS string, not as a parsed value.
        JSCValue* value = jsc_value_new_string(context, result.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply, error.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  });
  // Submit refuses once the pool is stopping, so the task never runs and its reply and references
  // must be finished here.
  if (!queued) {
    webkit_script_message_reply_return_error_message(reply, "the application is closing");
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  // TRUE tells WebKit that this handler answers the reply.
  return TRUE;
}

// What a test's injected script reports, one line on standard output.
void onTestReport(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(message));
  // One line per report, flushed at once so the harness reading standard output sees it
  // immediately.
  std::printf("[TEST] %s\n", text ? text : "");
  std::fflush(stdout);
  g_free(text);
}

// The page stays the interface: links to the web open in the user's browser,
// every other navigation of the top frame is refused.
gboolean onPolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Other decision types, such as responses, get WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view target = uri ? uri : "";
  bool isFrame = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                 webkit_navigation_action_get_frame_name(action) != nullptr;
  if (target.starts_with(kStartURL) || target == "about:srcdoc" || (isFrame && target == "about:blank")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // A web URL opens in the default program only after a user gesture; without one it is simply
  // refused.
  if (platform::IsWebURL(target) && webkit_navigation_action_is_user_gesture(action))
    platform::OpenWithDefaultProgram(target);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Reached from a GTK signal on the main thread. Emit still queues its script through withWindow,
// so the script runs on a later idle pass.
void runMenuItem(WindowState& state, const MenuItem& item) {
  switch (item.Action) {
    case MenuAction::kEmit:
      // An empty payload is sent as JSON null; any other payload is sent as a JSON string.
      state.shell->Emit(item.Event, item.Payload.empty() ? Json(nullptr) : Json(std::string(item.Payload)));
      break;
    case MenuAction::kQuit:
      gtk_main_quit();
      break;
    case MenuAction::kToggleFullScreen:
      state.shell->ToggleFullScreen();
      break;
    case MenuAction::kSeparator:
      break;
  }
}

// An empty or unparsable accelerator leaves the item without a shortcut instead of failing.
GtkWidget* addItem(GtkWidget* menu, GtkAccelGroup* accel, const char* label, std::string_view accelerator) {
  GtkWidget* widget = gtk_menu_item_new_with_label(label);
  guint key = 0;
  GdkModifierType mods{};
  if (!accelerator.empty() && parseAccelerator(accelerator, key, mods))
    gtk_widget_add_accelerator(widget, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  return widget;
}

GtkWidget* buildMenuBar(WindowState& state, GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const Menu& m : CreateMenu()) {
    GtkWidget* top = gtk_menu_item_new_with_label(std::string(m.Label).c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    // The predefined edit menu ignores m.Items and uses the fixed table below, which runs WebKit
    // editing commands on the view.
    if (m.PredefinedEdit) {
      struct EditItem {
        const char* label;
        const char* accelerator;
        const char* command;
      };
      static constexpr EditItem kEditItems[] = {
          {"Undo", "Ctrl+Z", WEBKIT_EDITING_COMMAND_UNDO},       {"Redo", "Ctrl+Shift+Z", WEBKIT_EDITING_COMMAND_REDO},
          {"Cut", "Ctrl+X", WEBKIT_EDITING_COMMAND_CUT},         {"Copy", "Ctrl+C", WEBKIT_EDITING_COMMAND_COPY},
          {"Paste", "Ctrl+V", WEBKIT_EDITING_COMMAND_PASTE},     {"Select All", "Ctrl+A", WEBKIT_EDITING_COMMAND_SELECT_ALL},
      };
      for (const EditItem& e : kEditItems) {
        GtkWidget* item = addItem(menu, accel, e.label, e.accelerator);
        // The command is stored on the widget, so one callback serves all six items.
        g_object_set_data(G_OBJECT(item), "command", const_cast<char*>(e.command));
        // The unary + turns the captureless lambda into a plain function pointer for G_CALLBACK.
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
                           auto* s = static_cast<WindowState*>(data);
                           webkit_web_view_execute_editing_command(
                               s->view, static_cast<const char*>(g_object_get_data(G_OBJECT(item), "command")));
                         }),
                         &state);
      }
      continue;
    }
    for (const MenuItem& item : m.Items) {
      if (item.Action == MenuAction::kSeparator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* widget = addItem(menu, accel, std::string(item.Label).c_str(), item.Accelerator);
      // The handler finds its MenuItem through this widget data.
      g_object_set_data(G_OBJECT(widget), "item", const_cast<MenuItem*>(&item));
      g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer data) {
                         runMenuItem(*static_cast<WindowState*>(data),
                                     *static_cast<const MenuItem*>(g_object_get_data(G_OBJECT(w), "item")));
                       }),
                       &state);
    }
  }
  return bar;
}

WebKitWebView* buildWebView(WindowState& state) {
  // Website data and cache share one directory under the app data directory.
  std::string data = (platform::AppDataDir() / "webview").string();
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", data.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(context, kScheme, serveAsset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The page's "brightwren" handler expects a reply, which onCall provides asynchronously.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "brightwren", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::brightwren", G_CALLBACK(onCall), &state);
  // The test script is injected only when the variable is set and non-empty. The file is read
  // whole; an unreadable path injects an empty script.
  if (const char* path = std::getenv(kTestScriptEnv); path && *path) {
    std::ifstream in(path);
    std::stringstream source;
    source << in.rdbuf();
    WebKitUserScript* script =
        webkit_user_script_new(source.str().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler(content, "brightwrenTest");
    g_signal_connect(content, "script-message-received::brightwrenTest", G_CALLBACK(onTestReport), nullptr);
  }

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  // The view has taken its own references to the context and content manager, so the local ones
  // are dropped.
  g_object_unref(context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // Developer tools are enabled when BRIGHTWREN_DEVTOOLS is set to anything, even an empty value.
  webkit_settings_set_enable_developer_extras(settings, std::getenv("BRIGHTWREN_DEVTOOLS") != nullptr);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onPolicy), nullptr);
  return view;
}

}  // namespace

bool DisplayAvailable() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // GTK is not initialized unless X11 or Wayland names a non-empty display.
  if (!(x11 && *x11) && !(wayland && *wayland)) return false;
  return gtk_init_check(nullptr, nullptr);
}

int RunWindow(App& app) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Error: cannot open the display\n");
    return 1;
  }
  // The state lives on this stack frame, so the shell and pool that point into it are stopped
  // before returning.
  WindowState state;
  state.app = &app;
  // The shell holds a raw pointer back to the state until Detach.
  state.shell = std::make_shared<GtkShell>(&state);

  state.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(state.window), "Brightwren");
  gtk_window_set_default_size(GTK_WINDOW(state.window), 1380, 860);
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(state.window), accel);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), buildMenuBar(state, accel), FALSE, FALSE, 0);
  state.view = buildWebView(state);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(state.view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(state.window), box);
  // The window keeps the accel group, so the local reference is released.
  g_object_unref(accel);

  g_signal_connect(state.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     gtk_main_quit();
                     return TRUE;  // The window is destroyed below, after the loop.
                   }),
                   nullptr);
  // Keeps fullScreen in step with the real window state for ToggleFullScreen.
  g_signal_connect(state.window, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
                     static_cast<WindowState*>(data)->fullScreen =
                         (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
                     return FALSE;
                   }),
                   &state);
  // Shows the whole widget tree, including the menu bar and the view.
  gtk_widget_show_all(state.window);

  // The window exists: start-up hands it to the services before the page
  // can call any of them.
  app.Startup(state.shell, {});
  // The page loads only after Startup, and page calls are served once gtk_main runs.
  webkit_web_view_load_uri(state.view, kStartURL);
  gtk_main();

  // Detaching first makes main-thread work queued after this point skip the window. Shutdown then
  // refuses new page calls and drops queued ones, before the window is destroyed and the app shuts
  // down.
  state.shell->Detach();
  state.pool.Shutdown();
  gtk_widget_destroy(state.window);
  app.Shutdown();
  return 0;
}

}  // namespace brightwren::app
