/*
 * Shows the utility's version panel and its update panel, both filled from the local API.
 * VersionInfoPanel asks /version once at mount and shows a spinner until the answer arrives. It
 * then shows a table, a manual button, the licence accordion kept in a memo, and an UpdatePanel
 * above its card. UpdatePanel asks /update/check at mount, walks the user through confirming, and
 * posts /update/apply. When install_ turns to "installing", rendered() starts polling
 * /update/status until the state changes. Every callback is wrapped in guard(), so answers that
 * arrive after unmounting are dropped.
 */
#include "version_info.h"

#include "api.h"
#include "licence_groups.h"
#include "translations.h"

namespace lumenpane {

using translations::tr;
using ui::h;
using ui::Node;

namespace {

// Delay in milliseconds between a status answer and the next status request.
constexpr int poll_ms = 2000;
const char* const small_text = "font-size: 0.85rem;";

bool read_install(const json::Json& v, InstallStatus& s) {
  json::Fields f(v);
  f.read("state", s.state).read("version", s.version).read("error", s.error).read("reboot_required", s.reboot_required);
  return f.ok();
}

// A missing body or an unreadable document gives nullopt, which poll treats like "still
// installing" and retries.
std::optional<InstallStatus> read_install_answer(const browser::Response& r) {
  if (!r.body_read) return std::nullopt;
  auto doc = json::parse(r.body);
  InstallStatus s;
  if (!doc || !read_install(*doc, s)) return std::nullopt;
  return s;
}

std::optional<UpdateStatus> read_check_answer(const browser::Response& r) {
  if (!r.body_read) return std::nullopt;
  return json::read_record<UpdateStatus>(r.body, [](json::Fields& f, UpdateStatus& u) {
    f.read("current_version", u.current_version)
        .read("latest_version", u.latest_version)
        .read("update_available", u.update_available)
        .read("security", u.security)
        .read("notes_url", u.notes_url)
        .read("error", u.error)
        .nested("install", [&](const json::Json& v) { return read_install(v, u.install); });
  });
}

// Unknown names pass through unchanged, so "freebsd" stays "freebsd".
std::string os_name(const std::string& os) {
  if (os == "windows") return "Windows";
  if (os == "linux") return "Linux";
  if (os == "macos") return "macOS";
  return os;
}

// `id` ties the button's collapse target to the body and the heading. data-bs-parent groups the
// items under the accordion for Bootstrap's collapse script.
Node accordion_item(std::string_view id, std::string_view title, std::span<const LicenceRow> rows) {
  const std::string i(id);
  Node body = h("tbody");
  for (const auto& row : rows)
    body.add(h("tr").add(h("td").add(std::string(row.package))).add(h("td").add(std::string(row.licence))));
  return h("div").cls("accordion-item")
      .add(h("h2").attr("id", "heading-" + i).cls("accordion-header")
               .add(h("button")
                        .attr("type", "button")
                        .attr("data-bs-toggle", "collapse")
                        .attr("data-bs-target", "#" + i)
                        .attr("aria-expanded", "false")
                        .attr("aria-controls", i)
                        .cls("accordion-button collapsed")
                        .add(std::string(title))))
      .add(h("div")
               .attr("id", i)
               .attr("aria-labelledby", "heading-" + i)
               .attr("data-bs-parent", "#licenseAccordion")
               .cls("accordion-collapse collapse")
               .add(h("div").cls("accordion-body p-2").add(
                   h("table").cls("table table-striped table-sm")
                       .add(h("thead").add(h("tr").add(h("th").add("Package")).add(h("th").add("License"))))
                       .add(std::move(body)))));
}

// Builds one accordion item per licence group, in the order the groups are listed.
Node licence_accordion() {
  Node accordion = h("div").attr("id", "licenseAccordion").style("font-size: 0.8em;").cls("accordion");
  for (const auto& g : licence_groups()) accordion.add(accordion_item(g.id, g.title, g.rows));
  return accordion;
}

}  // namespace

// ---- Update panel

void UpdatePanel::mounted() {
  // An unreadable answer leaves check_ empty, so the panel stays invisible. install_ is copied
  // from the check so that an install already running or finished is shown at once.
  api::get("/update/check", guard([this](browser::Response r) {
             auto status = read_check_answer(r);
             if (!status) return;
             install_ = status->install;
             check_ = std::move(status);
             changed();
           }));
}

void UpdatePanel::rendered() {
  // was_installing_ starts empty, so the first render always passes this test. With no poll
  // running, that first pass only records the state unless it is "installing".
  const bool installing = install_.state == "installing";
  if (was_installing_ == installing) return;
  was_installing_ = installing;
  // The old chain's flag is set, so a pending timer stops. Each spell of "installing" gets its own
  // flag.
  if (stop_poll_) *stop_poll_ = true;
  stop_poll_.reset();
  if (installing) {
    stop_poll_ = std::make_shared<bool>(false);
    poll(stop_poll_);
  }
}

void UpdatePanel::poll(std::shared_ptr<bool> stop) {
  // Each round waits poll_ms, then asks for the status. An unreadable answer or "installing"
  // starts another round. The stop flag is checked only when the timer fires, so an answer already
  // on its way is still stored.
  browser::after(poll_ms, guard([this, stop] {
                   if (*stop) return;
                   api::get("/update/status", guard([this, stop](browser::Response r) {
                              auto s = read_install_answer(r);
                              if (!s || s->state == "installing") {
                                poll(stop);
                                return;
                              }
                              install_ = std::move(*s);
                              changed();
                            }));
                 }));
}

// `version` is captured by value, so the install status records the version that was requested.
void UpdatePanel::apply(std::string version) {
  json::Json body = json::Json::object();
  body["version"] = version;
  api::post_json("/update/apply", body, guard([this, version](browser::Response r) {
                   struct ApplyResponse {
                     bool success = false;
                     std::string error;
                   };
                   std::optional<ApplyResponse> answer;
                   if (r.body_read)
                     answer = json::read_record<ApplyResponse>(r.body, [](json::Fields& f, ApplyResponse& a) {
                       f.read("success", a.success).read("error", a.error);
                     });
                   // A transport failure or a missing body wins over everything else. Next comes
                   // an unreadable body, reported with its HTTP status, then success or the
                   // server's error. busy_ is cleared in every case.
                   if (!r.answered || !r.body_read)
                     apply_error_ = r.error;
                   else if (!answer)
                     apply_error_ = "unreadable answer (HTTP " + std::to_string(r.status) + ")";
                   else if (answer->success)
                     install_ = InstallStatus{"installing", version, std::nullopt, false};
                   else
                     apply_error_ = answer->error;
                   busy_ = false;
                   changed();
                 }));
}

// Requires check_ to be set, which render guarantees. A check error hides the offer entirely, and
// "no update" shows only a note.
Node UpdatePanel::offer() {
  const UpdateStatus& c = *check_;
  if (c.error) return h("div").style(small_text).cls("text-muted").add(tr("utility.update.check_failed") + *c.error);
  if (!c.update_available) return h("div").style(small_text).cls("text-muted").add(tr("utility.update.latest"));
  const std::string latest = c.latest_version.value_or("");
  Node line = h("p").cls("mb-2");
  line.add(tr("utility.update.available"))
      .add(h("strong").add(latest))
      .add(" (" + tr("utility.update.current") + " " + c.current_version + ")");
  if (c.security) line.add(h("span").cls("badge bg-danger ms-2").add(tr("utility.update.security")));
  Node out = ui::fragment();
  out.add(std::move(line));
  if (c.notes_url)
    out.add(h("p").style(small_text).cls("text-muted mb-2").add(tr("utility.update.notes") + *c.notes_url));
  if (busy_) {
    out.add(h("div").cls("text-muted")
                .add(h("span").cls("spinner-border spinner-border-sm me-2"))
                .add(tr("utility.update.busy")));
  } else if (confirming_) {
    out.add(h("div").cls("alert alert-warning mb-2").add(tr("utility.update.confirm")));
    out.add(h("button")
                .cls("btn btn-primary btn-sm me-2")
                .on("click",
                    [this, latest](const emscripten::val&) {
                      // `latest` was captured at render time, so the version installed is the one
                      // on screen.
                      confirming_ = false;
                      busy_ = true;
                      changed();
                      apply(latest);
                    })
                .add(tr("utility.update.install")));
    out.add(h("button")
                .cls("btn btn-outline-secondary btn-sm")
                .on("click",
                    [this](const emscripten::val&) {
                      confirming_ = false;
                      changed();
                    })
                .add(tr("utility.update.cancel")));
  } else {
    out.add(h("button")
                .cls("btn btn-primary btn-sm")
                .on("click",
                    [this](const emscripten::val&) {
                      // Clearing both removes the failure alert of a previous attempt; an empty
                      // state leads render to the offer branch.
                      apply_error_.reset();
                      install_ = InstallStatus{};
                      confirming_ = true;
                      changed();
                    })
                .add(h("i").cls("bi bi-download me-1"))
                .add(tr("utility.update.button")));
  }
  return out;
}

Node UpdatePanel::render() {
  // Renders nothing until the check has answered.
  if (!check_) return ui::fragment();
  Node card = h("div").cls("utility-card");
  card.add(h("h5").cls("mb-3").add(h("i").cls("bi bi-cloud-arrow-down me-2")).add(tr("utility.update.title")));
  if (install_.state == "installed") {
    card.add(h("div").cls("alert alert-success mb-0")
                 .add(h("i").cls("bi bi-check-circle me-2"))
                 .add(tr("utility.update.installed"))
                 .add(h("strong").add(install_.version.value_or("")))
                 .add(h("div").cls("mt-1").add(
                     tr(install_.reboot_required ? "utility.update.reboot" : "utility.update.reopen"))));
  } else if (install_.state == "installing") {
    card.add(h("div").cls("alert alert-info mb-0")
                 .add(h("span").cls("spinner-border spinner-border-sm me-2"))
                 .add(tr("utility.update.installing"))
                 .add(h("strong").add(install_.version.value_or("")))
                 .add(h("div").style(small_text).cls("mt-1").add(tr("utility.update.started"))));
  } else {
    // A failure reported by the install status is shown instead of an apply error.
    if (install_.state == "failed")
      card.add(h("div").cls("alert alert-danger").add(tr("utility.update.failed") + install_.error.value_or("")));
    else if (apply_error_)
      card.add(h("div").cls("alert alert-danger").add(tr("utility.update.failed") + *apply_error_));
    card.add(offer());
  }
  return card;
}

// ---- Version information panel

void VersionInfoPanel::mounted() {
  api::get("/version", guard([this](browser::Response r) {
             // loading_ is cleared even when the answer is unusable, so the card shows empty
             // fields rather than spinning forever.
             if (r.body_read) {
               auto v = json::read_record<VersionData>(r.body, [](json::Fields& f, VersionData& d) {
                 f.read("utility_version", d.utility_version).read("os", d.os).read("arch", d.arch);
               });
               if (v) version_ = std::move(*v);
             }
             loading_ = false;
             changed();
           }));
}

Node VersionInfoPanel::render() {
  if (loading_)
    return h("div").cls("utility-card").add(h("div").cls("text-center py-3").add(
        h("div").attr("role", "status").cls("spinner-border spinner-border-sm")));
  // Only the first row fixes the width of its header cell.
  auto row = [](const char* key, std::string value, bool first = false) {
    return h("tr").add(h("th").attr_if(first, "style", "width: 200px;").add(tr(key))).add(h("td").add(std::move(value)));
  };
  Node card = h("div").cls("utility-card");
  card.add(h("h5").cls("mb-3").add(h("i").cls("bi bi-info-circle me-2")).add(tr("utility.version.title")));
  card.add(h("table").cls("table table-borderless mb-0").add(
      h("tbody")
          .add(row("utility.version.app_version", version_.utility_version, true))
          .add(row("utility.version.os", os_name(version_.os)))
          .add(row("utility.version.arch", version_.arch))));
  card.add(h("div").cls("mt-3").add(h("button")
                                        .cls("btn btn-outline-primary btn-sm")
                                        .on("click", [](const emscripten::val&) { api::post("/manual", [](browser::Response) {}); })
                                        .add(h("i").cls("bi bi-book me-1"))
                                        .add(tr("utility.version.user_manual"))));
  card.add(h("hr"));
  card.add(h("h5").cls("mb-3").add(h("i").cls("bi bi-file-earmark-text me-2")).add(tr("utility.version.software_license")));
  // The list never changes: it is built once and then left to Bootstrap's
  // collapse script, which toggles its classes.
  card.add(ui::memo("licences", "", licence_accordion));
  // The key "update" keeps the UpdatePanel instance and its state across re-renders. While
  // loading_ is set it is not rendered, so it mounts only after /version has answered.
  return ui::fragment().add(ui::component<UpdatePanel>("update")).add(std::move(card));
}

}  // namespace lumenpane
