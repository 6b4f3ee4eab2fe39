/*
 * Holds the three form fields as strings that each input event overwrites, checks them locally on
 * submit, and only then posts the login id and password as JSON. busy_ disables the inputs and the
 * button from the post until its answer arrives. A failed check, a missing answer or an answer
 * outside 200 to 299 leaves its text in error_.
 */
#include "initial_setup.h"

#include "api.h"
#include "translations.h"

namespace lumenpane {

using translations::tr;
using ui::h;
using ui::Node;

void InitialSetupPanel::submit() {
  const char* check = nullptr;
  // The first failing check wins, and lengths count bytes: login "adm" with password "secret12"
  // entered twice gives the login-id error, while "admin" with "secret12" and "secret13" gives the
  // mismatch error.
  if (login_id_.empty() || password_.empty() || confirmation_.empty())
    check = "utility.setup.error_required";
  else if (login_id_.size() < 4)
    check = "utility.setup.error_login_id_short";
  else if (password_.size() < 8)
    check = "utility.setup.error_password_short";
  else if (password_ != confirmation_)
    check = "utility.setup.error_password_mismatch";
  if (check) {
    error_ = tr(check);
    changed();
    return;
  }
  // A passing check clears an earlier error before the post starts.
  error_.clear();
  busy_ = true;
  changed();
  json::Json body = json::Json::object();
  body["login_id"] = login_id_;
  body["password"] = password_;
  api::post_json("/init-admin", body, guard([this](browser::Response r) {
                   if (!r.answered) {
                     error_ = api::connection_error(r);
                   } else if (r.success()) {
                     success_ = tr("utility.setup.success");
                     error_.clear();
                     // on_complete runs before busy_ is cleared and the panel re-renders.
                     if (on_complete) on_complete();
                   } else {
                     error_ = api::failure_text(r);
                   }
                   busy_ = false;
                   changed();
                 }));
}

Node InitialSetupPanel::render() {
  // state refers to one of the panel's own members, so the input handler writes straight into
  // login_id_, password_ or confirmation_, and prop_value shows that text on the next render.
  auto field = [this](const char* label, const char* type, const char* placeholder, const char* autocomplete,
                      std::string& state) {
    return h("div").cls("mb-3")
        .add(h("label").cls("form-label fw-semibold").add(tr(label)))
        .add(h("input")
                 .attr("type", type)
                 .cls("form-control")
                 .attr("placeholder", tr(placeholder))
                 .attr("autocomplete", autocomplete)
                 .attr_if(busy_, "disabled")
                 .prop_value(state)
                 .on("input", [this, &state](const emscripten::val& e) {
                   state = e["target"]["value"].as<std::string>();
                   changed();
                 }));
  };
  Node body = h("div").style("max-width: 480px;");
  if (!error_.empty()) body.add(h("div").cls("alert alert-danger").add(error_));
  if (!success_.empty())
    body.add(h("div").cls("alert alert-success").add(h("i").cls("bi bi-check-circle me-2")).add(success_));
  body.add(field("utility.setup.login_id", "text", "utility.setup.login_id_placeholder", "username", login_id_));
  body.add(field("utility.setup.password", "password", "utility.setup.password_placeholder", "new-password",
                 password_));
  body.add(field("utility.setup.confirm_password", "password", "utility.setup.confirm_password_placeholder",
                 "new-password", confirmation_));
  // The button shows a spinner beside its label while the post is pending.
  Node button = h("button").attr("type", "button").cls("btn btn-primary").attr_if(busy_, "disabled");
  button.on("click", [this](const emscripten::val&) { submit(); });
  if (busy_) button.add(h("span").cls("spinner-border spinner-border-sm me-1").attr("role", "status"));
  button.add(tr("utility.setup.submit"));
  body.add(std::move(button));
  return h("div").cls("utility-card")
      .add(h("h5").cls("mb-3").add(h("i").cls("bi bi-person-plus me-2")).add(tr("utility.setup.title")))
      .add(h("p").cls("text-muted mb-4").add(tr("utility.setup.description")))
      .add(std::move(body));
}

}  // namespace lumenpane
