/*
 * Reads the service state from /daemon/status when mounted and on refresh, and posts start or stop
 * requests that mark the panel busy until the state has been read again. Each answer arrives
 * through guard and calls changed() so the card re-renders. status_ stays absent until the first
 * readable answer, which keeps the spinner showing and the stop button disabled.
 */
#include "daemon_management.h"

#include "api.h"
#include "translations.h"

namespace lumenpane {

using translations::tr;
using ui::h;
using ui::Node;

// An unreadable or failed answer leaves the previous status_ in place; then runs in every case,
// which is how act clears busy_ after a reply.
void DaemonManagementPanel::read_status(std::function<void()> then) {
  api::get("/daemon/status", guard([this, then = std::move(then)](browser::Response r) {
             if (r.body_read) {
               auto s = json::read_record<DaemonStatus>(r.body, [](json::Fields& f, DaemonStatus& d) {
                 f.read("state", d.state).read("detail", d.detail);
               });
               if (s) {
                 status_ = std::move(*s);
                 changed();
               }
             }
             if (then) then();
           }));
}

void DaemonManagementPanel::act(const char* route, const char* success_key) {
  busy_ = true;
  changed();
  api::post(route, guard([this, success_key](browser::Response r) {
              auto done = [this] {
                busy_ = false;
                changed();
              };
              // Without an answer there is nothing new to read, so busy_ is cleared at once;
              // otherwise the message is shown first and busy_ clears only after the status has
              // been read again.
              if (!r.answered) {
                message_is_error_ = true;
                message_ = api::connection_error(r);
                done();
                return;
              }
              if (r.success()) {
                message_is_error_ = false;
                message_ = tr(success_key);
              } else {
                message_is_error_ = true;
                message_ = api::failure_text(r);
              }
              changed();
              read_status(done);
            }));
}

Node DaemonManagementPanel::render() {
  Node row = h("div").cls("d-flex align-items-center mb-3");
  row.add(h("span").cls("me-2 fw-semibold").add(tr("utility.daemon.status_label") + ":"));
  if (!status_) {
    row.add(h("span").cls("spinner-border spinner-border-sm").attr("role", "status"));
  } else {
    const std::string& s = status_->state;
    // Any state other than the three known ones, such as "starting", gets the warning colour and
    // the unknown label.
    const char* colour = s == "running" ? "bg-success" : s == "stopped" ? "bg-danger"
                                                     : s == "not_installed" ? "bg-secondary"
                                                                            : "bg-warning";
    const char* word = s == "running"         ? "utility.daemon.running"
                       : s == "stopped"       ? "utility.daemon.stopped"
                       : s == "not_installed" ? "utility.daemon.not_installed"
                                              : "utility.daemon.unknown";
    row.add(h("span").cls("badge").cls(colour).cls("status-badge").add(tr(word)));
  }
  auto button = [](const char* title, const char* classes, const char* icon, bool disabled) {
    return h("button").attr("type", "button").attr("title", tr(title)).cls(classes).attr_if(disabled, "disabled")
        .add(h("i").cls(icon));
  };
  // Start is offered only when the service is not known to be running, and stop only when it is,
  // so stop stays disabled until a status arrives.
  row.add(button("utility.daemon.start", "btn btn-success btn-sm py-0 px-1 ms-2", "bi bi-play-fill",
                 running() || busy_)
              .on("click", [this](const emscripten::val&) { act("/daemon/start", "utility.daemon.start_success"); }));
  row.add(button("utility.daemon.stop", "btn btn-danger btn-sm py-0 px-1 ms-1", "bi bi-stop-fill",
                 !running() || busy_)
              .on("click", [this](const emscripten::val&) { act("/daemon/stop", "utility.daemon.stop_success"); }));
  // Refresh is disabled only while busy and does not set busy itself.
  row.add(button("utility.daemon.refresh", "btn btn-outline-secondary btn-sm py-0 px-1 ms-1",
                 "bi bi-arrow-clockwise", busy_)
              .on("click", [this](const emscripten::val&) { read_status(); }));

  Node card = h("div").cls("utility-card");
  card.add(h("h5").cls("mb-3").add(h("i").cls("bi bi-gear me-2")).add(tr("utility.daemon.title")));
  card.add(std::move(row));
  if (status_ && !status_->detail.empty())
    card.add(h("div").cls("mb-1")
                 .add(h("small").cls("text-muted fw-semibold").add(tr("utility.daemon.detail")))
                 .add(h("pre")
                          .style("font-size: 0.85rem; white-space: pre-wrap;")
                          .cls("bg-light p-2 rounded mt-1")
                          .add(status_->detail)));
  // The message stays until the next act replaces it; its colour follows message_is_error_.
  if (!message_.empty())
    card.add(h("div").cls("alert mt-2 mb-0").cls(message_is_error_ ? "alert-danger" : "alert-success").add(message_));
  return card;
}

}  // namespace lumenpane
