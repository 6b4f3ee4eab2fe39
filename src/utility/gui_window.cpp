#include "utility/gui_window.h"

#include <gtk/gtk.h>
#include <pthread.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "utility/fatal.h"

namespace orvane::utility::gui {

namespace {

constexpr const char* WINDOW_LABEL = "main";
constexpr const char* CONTEXT_THREAD_NAME = "shell-context";

// The window icon: a ring with a dot in its centre, in the product's blue, on
// a transparent ground. Drawn on a grid of doubled coordinates so that every
// pixel's centre is a whole number.
constexpr IconPixels draw_icon() {
  IconPixels pixels{};
  for (int y = 0; y < ICON_SIZE; ++y) {
    for (int x = 0; x < ICON_SIZE; ++x) {
      int dx = 2 * x + 1 - ICON_SIZE;
      int dy = 2 * y + 1 - ICON_SIZE;
      int r2 = dx * dx + dy * dy;
      bool ink = (r2 >= 9 * 9 && r2 <= 15 * 15) || r2 <= 5 * 5;
      if (!ink) continue;
      auto at = static_cast<std::size_t>((y * ICON_SIZE + x) * 4);
      pixels[at] = 0x1f;
      pixels[at + 1] = 0x6f;
      pixels[at + 2] = 0xb2;
      pixels[at + 3] = 0xff;
    }
  }
  return pixels;
}

constexpr IconPixels WINDOW_ICON = draw_icon();

ShellContext assemble_context() {
  return ShellContext{
      .product_name = std::string(PRODUCT_NAME),
      .version = "1.0.1",
      .identifier = "com.kestrine.orvane.utility",
      .bundle_icon = "icons/orvane_center.png",
      .window_icon = &WINDOW_ICON,
      .package = {.name = std::string(PRODUCT_NAME),
                  .version = "1.0.1",
                  .authors = "Kestrine Orvane team <orvane@kestrine.example>",
                  .description = "",
                  .package_name = "orvane-center-utility"},
  };
}

struct ContextJob {
  std::optional<ShellContext> context;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = assemble_context();
  } catch (const std::exception&) {
    job->context.reset();
  }
  return nullptr;
}

// What the setup step receives: moved in before the event loop starts.
struct WindowSetup {
  std::uint16_t port;
  std::string token;
  ShellContext context;
};

void present(GtkWindow* window) {
  guint32 timestamp = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  if (surface != nullptr && GDK_IS_X11_WINDOW(surface)) timestamp = gdk_x11_get_server_time(surface);
#endif
  gtk_window_present_with_time(window, timestamp);
}

// Brings the window titled PRODUCT_NAME in front of the other windows,
// restored and shown; nothing when there is none.
void force_foreground_window() {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    const char* title = gtk_window_get_title(window);
    if (title == nullptr || std::string_view(title) != PRODUCT_NAME) continue;
    gtk_window_deiconify(window);
    gtk_widget_show(GTK_WIDGET(window));
    present(window);
    break;
  }
  g_list_free(toplevels);
}

// Ends the process at once: nothing is cleaned up, the elevated server
// follows by its parent watch.
[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// The exit path is taken only from the window's main frame: a navigation of
// the main frame to it is blocked before it reaches the network (load-context
// "top-frame"), and the failed load ends the program. Navigations of frames
// inside the page go their normal way. Paths compare case-sensitively; the
// host part of a parsed address holds no "/".
constexpr const char* EXIT_FILTER_ID = "main-frame-exit";
constexpr std::string_view EXIT_FILTER_RULES = R"([
  {"trigger": {"url-filter": "^[a-z]+://[^/]*/shell-exit$", "url-filter-is-case-sensitive": true,
               "resource-type": ["document"], "load-context": ["top-frame"]},
   "action": {"type": "block"}},
  {"trigger": {"url-filter": "^[a-z]+://[^/]*/shell-exit[?#]", "url-filter-is-case-sensitive": true,
               "resource-type": ["document"], "load-context": ["top-frame"]},
   "action": {"type": "block"}}
])";

// Set when the blocking rules could not be put in place: then a navigation
// of any frame to the exit path ends the program, as the only way out of the
// page besides closing the window.
bool exit_from_any_frame = false;

// The navigation handler: lets every navigation proceed (the main frame's
// way out is the blocked load below).
gboolean handle_navigation(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !exit_from_any_frame) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri != nullptr && is_exit_navigation(uri)) end_process(0);
  return FALSE;
}

// A load of the main frame that failed: on the exit path (blocked by the
// rules above), the program ends before anything reached the network.
gboolean handle_failed_load(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer) {
  if (failing_uri != nullptr && is_exit_navigation(failing_uri)) end_process(0);
  return FALSE;
}

struct FirstLoad {
  WebKitWebView* view;
  WebKitUserContentManager* content;
  std::string address;
};

void load_first_address(std::unique_ptr<FirstLoad> load) {
  webkit_web_view_load_uri(load->view, load->address.c_str());
  load->address.assign(load->address.size(), '\0');
  g_object_unref(load->view);
}

void exit_filter_ready(GObject* store, GAsyncResult* result, gpointer data) {
  std::unique_ptr<FirstLoad> load(static_cast<FirstLoad*>(data));
  GError* error = nullptr;
  WebKitUserContentFilter* filter =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  if (filter != nullptr) {
    webkit_user_content_manager_add_filter(load->content, filter);
    webkit_user_content_filter_unref(filter);
  } else {
    std::fprintf(stderr, "Cannot limit the exit path to the main frame: %s\n", error != nullptr ? error->message : "");
    std::fflush(stderr);
    exit_from_any_frame = true;
  }
  if (error != nullptr) g_error_free(error);
  g_object_unref(store);
  load_first_address(std::move(load));
}

// Puts the exit rules in place, then loads the first address.
void load_with_exit_rules(std::unique_ptr<FirstLoad> load) {
  // The rules are compiled into a file of the user's cache.
  gchar* folder = g_build_filename(g_get_user_cache_dir(), "orvane-center-utility", "content-filters", nullptr);
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder);
  g_free(folder);
  GBytes* rules = g_bytes_new_static(EXIT_FILTER_RULES.data(), EXIT_FILTER_RULES.size());
  webkit_user_content_filter_store_save(store, EXIT_FILTER_ID, rules, nullptr, exit_filter_ready, load.release());
  g_bytes_unref(rules);
}

// The setup step: builds the window with its web view on the first address,
// shows, restores and focuses it. Runs once, inside the event loop.
gboolean open_main_window(gpointer data) {
  std::unique_ptr<WindowSetup> setup(static_cast<WindowSetup*>(data));
  std::string address = first_address(setup->port, setup->token);
  if (!g_uri_is_valid(address.c_str(), G_URI_FLAGS_NONE, nullptr))
    fatal_error("Failed to build the main window: invalid address");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, WINDOW_LABEL);
  gtk_window_set_title(GTK_WINDOW(window), setup->context.product_name.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), WINDOW_WIDTH, WINDOW_HEIGHT);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_signal_connect(view, "decide-policy", G_CALLBACK(handle_navigation), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(handle_failed_load), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_object_ref(view);
  load_with_exit_rules(std::make_unique<FirstLoad>(FirstLoad{WEBKIT_WEB_VIEW(view), content, std::move(address)}));
  g_object_unref(content);  // the view holds it
  setup->token.assign(setup->token.size(), '\0');

  gtk_widget_show_all(window);
  gtk_window_deiconify(GTK_WINDOW(window));
  gtk_widget_grab_focus(view);
  force_foreground_window();
  return G_SOURCE_REMOVE;
}

void apply_identity(const ShellContext& context) {
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(context.window_icon->data(), GDK_COLORSPACE_RGB, TRUE, 8, ICON_SIZE,
                                             ICON_SIZE, ICON_SIZE * 4, nullptr, nullptr);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
}

}  // namespace

std::string first_address(std::uint16_t port, std::string_view token) {
  return fmt::format("http://127.0.0.1:{}/?token={}", port, token);
}

bool is_exit_navigation(std::string_view url) {
  std::string text(url);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (parsed == nullptr) return false;
  bool exit = std::string_view(g_uri_get_path(parsed)) == EXIT_PATH;
  g_uri_unref(parsed);
  return exit;
}

ShellContext build_context() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, CONTEXT_THREAD_STACK);
  ContextJob job;
  pthread_t thread;
  int rc = pthread_create(&thread, &attributes, build_context_thread, &job);
  pthread_attr_destroy(&attributes);
  if (rc != 0) fatal_error("unable to create thread with 8MiB stack");
  pthread_setname_np(thread, CONTEXT_THREAD_NAME);
  pthread_join(thread, nullptr);
  if (!job.context) fatal_error("creating the generated application context panicked");
  return std::move(*job.context);
}

void run_shell(std::uint16_t port, std::string token) {
  auto setup = std::make_unique<WindowSetup>(WindowSetup{port, std::move(token), {}});
  setup->context = build_context();
  g_set_prgname(setup->context.identifier.c_str());
  g_set_application_name(setup->context.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    fatal_error(fmt::format("The desktop shell failed to run: cannot open display '{}'",
                            display != nullptr ? display : ""));
  }
  apply_identity(setup->context);
  g_idle_add_full(G_PRIORITY_DEFAULT, open_main_window, setup.release(), nullptr);
  gtk_main();
  end_process(0);
}

}  // namespace orvane::utility::gui
