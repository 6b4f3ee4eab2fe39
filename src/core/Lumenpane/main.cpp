// The application shell: start language, banner with the language select,
// the wait for the local server, the licence screen and the panel column.
#include <emscripten/val.h>

#include <string>

#include "api.h"
#include "daemon_management.h"
#include "initial_setup.h"
#include "server_config.h"
#include "translations.h"
#include "ui.h"
#include "version_info.h"

namespace lumenpane {
namespace {

using translations::tr;
using ui::h;
using ui::Node;

// Three-state answer for the two server checks: unknown until the server has replied, then no or
// yes; content() draws a spinner while an answer it needs is unknown.
enum class Answer { unknown, no, yes };

// Bodies of the three status routes, each read through json::read_record with a reader lambda
// naming its one field.
struct StatusResponse {
  bool needs_setup = false;
};
struct EulaStatusResponse {
  bool accepted = false;
};
struct EulaTextResponse {
  std::string text;
};

// Reads the answer of a status route; absent when there was no readable
// answer. The guard's 401 is a failed attempt too: the server is not ready
// for this page yet.
template <class R, class F>
std::optional<R> read_status(const browser::Response& r, F&& reader) {
  // body_read false means no body was obtained; both that and the guard's 401 give nullopt, which
  // the callers turn into a retry after retry_ms.
  if (!r.body_read || r.status == 401) return std::nullopt;
  return json::read_record<R>(r.body, std::forward<F>(reader));
}

// Delay in milliseconds before wait_for_status and check_licence ask again.
constexpr int retry_ms = 1000;

class MainApp : public ui::Component {
 public:
  // Set by App; receives the value of the language select when it changes.
  std::function<void(std::string)> on_language;

  // The two requests run independently; neither waits for the other, and content() decides from
  // both answers what to show.
  void mounted() override {
    wait_for_status();
    check_licence();
  }

  Node render() override {
    return ui::fragment().add(banner()).add(h("div")
                                                .cls("container utility-container")
                                                .style("max-width: 720px;")
                                                .add(content()));
  }

 private:
  void wait_for_status() {
    // Polls /status until a readable answer arrives; only then is setup_ set, so the panel column
    // stays behind a spinner while the server does not answer.
    api::get("/status", guard([this](browser::Response r) {
               auto s = read_status<StatusResponse>(
                   r, [](json::Fields& f, StatusResponse& v) { f.read("needs_setup", v.needs_setup); });
               if (!s) {
                 browser::after(retry_ms, guard([this] { wait_for_status(); }));
                 return;
               }
               setup_ = s->needs_setup ? Answer::yes : Answer::no;
               changed();
             }));
  }

  void check_licence() {
    // Same polling as wait_for_status, for the licence; fetch_licence_text is started only when
    // the answer is not accepted, since only the licence card shows the text.
    api::get("/eula/status", guard([this](browser::Response r) {
               auto s = read_status<EulaStatusResponse>(
                   r, [](json::Fields& f, EulaStatusResponse& v) { f.read("accepted", v.accepted); });
               if (!s) {
                 browser::after(retry_ms, guard([this] { check_licence(); }));
                 return;
               }
               licence_ = s->accepted ? Answer::yes : Answer::no;
               changed();
               if (!s->accepted) fetch_licence_text();
             }));
  }

  void fetch_licence_text() {
    api::get("/eula/text", guard([this](browser::Response r) {
               // Unlike the status checks, an unreadable text is not retried: licence_text_ stays
               // empty and content() keeps showing the spinner.
               if (!r.body_read) return;
               auto t = json::read_record<EulaTextResponse>(
                   r.body, [](json::Fields& f, EulaTextResponse& v) { f.read("text", v.text); });
               if (!t) return;
               licence_text_ = t->text;
               changed();
             }));
  }

  void accept() {
    api::post("/eula/accept", guard([this](browser::Response r) {
                // On failure nothing changes and the licence card stays, so accept can be pressed
                // again.
                if (!r.success()) return;
                licence_ = Answer::yes;
                changed();
              }));
  }

  Node banner() {
    // The current language is shown both through the selected attribute of the matching option and
    // through the select's value property.
    const std::string& lang = translations::current_language();
    auto option = [&](const char* value, const char* label) {
      return h("option").attr("value", value).attr_if(lang == value, "selected").add(label);
    };
    return h("div").cls("space-banner")
        .add(h("img").attr("src", "public/center_banner.png").attr("alt", "Orvane Center").cls("banner-bg"))
        .add(h("div").cls("banner-overlay").add(
            h("div").cls("banner-right")
                .add(h("select")
                         .cls("banner-lang-select")
                         .prop_value(lang)
                         .on("change",
                             [this](const emscripten::val& e) {
                               // The new value goes up to App, which stores it and switches the
                               // language; this component does not change the language itself.
                               if (on_language) on_language(e["target"]["value"].as<std::string>());
                             })
                         .add(option("en", "English"))
                         .add(option("ja", "日本語")))
                .add(h("h4").cls("banner-title").add(tr("utility.title")))));
  }

  static Node spinner() {
    return h("div").cls("text-center py-5").add(h("div").cls("spinner-border").attr("role", "status"));
  }

  Node licence_card() {
    Node actions;
    // Declining takes two presses: the first only sets confirming_, which swaps the buttons for a
    // confirmation line; its cancel sets it back.
    if (!confirming_) {
      actions = h("div").cls("d-flex justify-content-end gap-2")
                    .add(h("button").cls("btn btn-outline-secondary").on("click", [this](const emscripten::val&) {
                      confirming_ = true;
                      changed();
                    }).add(tr("utility.eula.decline")))
                    .add(h("button").cls("btn btn-primary").on("click", [this](const emscripten::val&) {
                      accept();
                    }).add(tr("utility.eula.accept")));
    } else {
      actions = h("div").cls("alert alert-warning d-flex justify-content-between align-items-center mb-0")
                    .add(h("span").add(tr("utility.eula.decline_confirm")))
                    .add(h("div").cls("d-flex gap-2")
                             .add(h("button").cls("btn btn-secondary btn-sm").on("click", [this](const emscripten::val&) {
                               confirming_ = false;
                               changed();
                             }).add(tr("utility.eula.decline_cancel")))
                             .add(h("button").cls("btn btn-danger btn-sm").on("click", [](const emscripten::val&) {
                               // Navigates to "/shell-exit"; no licence answer is posted on this
                               // path.
                               browser::set_location("/shell-exit");
                             }).add(tr("utility.eula.decline_yes"))));
    }
    // Fixed card below the banner; the text box takes the remaining height and scrolls, and
    // pre-wrap keeps the line breaks of the licence text.
    return h("div").cls("utility-card")
        .style("position: fixed; top: calc(120px + 16px); left: 16px; right: 16px; bottom: 16px; overflow: hidden; "
               "display: flex; flex-direction: column;")
        .add(h("h5").add(tr("utility.eula.title")))
        .add(h("p").cls("text-muted").add(tr("utility.eula.description")))
        .add(h("div")
                 .style("flex: 1; overflow-y: auto; border: 1px solid #dee2e6; border-radius: 4px; padding: 1rem; "
                        "margin-bottom: 1rem; white-space: pre-wrap; font-size: 0.85rem; background: #fafafa;")
                 .add(licence_text_))
        .add(std::move(actions));
  }

  Node content() {
    // The licence gate is checked first, so the setup answer only matters once the licence is
    // accepted. Example: licence_ no with the text still empty gives the spinner, the arrived text
    // gives the card, and after accept setup_ decides.
    if (licence_ == Answer::unknown || (licence_ == Answer::no && licence_text_.empty())) return spinner();
    if (licence_ == Answer::no) return licence_card();
    if (setup_ == Answer::unknown) return spinner();
    // The setup panel sits above the others only while setup_ is yes; its on_complete sets setup_
    // to no, which drops it from the column on the next render.
    Node column = ui::fragment();
    if (setup_ == Answer::yes)
      column.add(ui::component<InitialSetupPanel>("setup", [this](InitialSetupPanel& p) {
        p.on_complete = [this] {
          setup_ = Answer::no;
          changed();
        };
      }));
    column.add(ui::component<DaemonManagementPanel>("daemon"));
    column.add(ui::component<ServerConfigPanel>("server"));
    column.add(ui::component<VersionInfoPanel>("version"));
    return column;
  }

  // content() treats an empty licence_text_ as text not yet arrived.
  Answer licence_ = Answer::unknown;
  std::string licence_text_;
  bool confirming_ = false;
  Answer setup_ = Answer::unknown;
};

class App : public ui::Component {
 public:
  // The start language is set in the constructor, before MainApp renders its first tr() texts.
  App() { translations::set_current_language(translations::start_language()); }

  Node render() override {
    return ui::component<MainApp>("main", [this](MainApp& m) {
      // Stored first so start_language finds it next time, then made current; changed() on App
      // renders MainApp again with the new texts.
      m.on_language = [this](std::string language) {
        translations::remember_language(language);
        translations::set_current_language(std::move(language));
        changed();
      };
    });
  }
};

}  // namespace
}  // namespace lumenpane

int main() {
  // Mounts App on document.body.
  lumenpane::ui::mount<lumenpane::App>(emscripten::val::global("document")["body"]);
  return 0;
}
