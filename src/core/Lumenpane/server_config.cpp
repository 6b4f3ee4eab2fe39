/*
 * Implements the server settings panel and the two text helpers it uses. load fetches
 * /server-config once on mount, copies each field into the panel's members and sets loaded_.
 * render builds the form from those members, and its input handlers write straight back into them.
 * save posts the members to the same route and reports the outcome in result_. The allowed-address
 * list is held as one newline-joined string and split again by address_lines when sent, while the
 * certificate and key fields only hold new PEM text being entered.
 */
#include "server_config.h"

#include <array>
#include <limits>
#include <type_traits>

#include "api.h"
#include "translations.h"

namespace lumenpane {

using translations::tr;
using ui::h;
using ui::Node;

namespace {

// Shape of the /server-config answer; the certificate details are optional, and an absent one is
// shown as N/A in the certificate table.
struct ServerConfig {
  std::uint16_t port = 0;
  bool has_cert = false;
  bool has_key = false;
  std::uint32_t retention_period_days = 90;
  std::optional<std::string> cert_cn;
  std::optional<std::string> cert_valid_from;
  std::optional<std::string> cert_valid_to;
  std::optional<std::string> cert_algorithm;
  std::optional<std::vector<std::string>> cert_san;
  std::vector<std::string> login_allowed_source_ips;
};

std::optional<ServerConfig> read_config(const std::string& body) {
  return json::read_record<ServerConfig>(body, [](json::Fields& f, ServerConfig& c) {
    f.read("port", c.port)
        .read("has_cert", c.has_cert)
        .read("has_key", c.has_key)
        .read("retention_period_days", c.retention_period_days)
        .read("cert_cn", c.cert_cn)
        .read("cert_valid_from", c.cert_valid_from)
        .read("cert_valid_to", c.cert_valid_to)
        .read("cert_algorithm", c.cert_algorithm)
        .read("cert_san", c.cert_san)
        .read("login_allowed_source_ips", c.login_allowed_source_ips);
  });
}

// White space as Unicode defines it, in UTF-8.
constexpr std::array<std::string_view, 25> white_space = {
    " ", "\t", "\n", "\v", "\f", "\r", "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f",
    "\u3000"};

std::string_view trim(std::string_view s) {
  for (bool again = true; again;) {
    again = false;
    for (auto w : white_space) {
      if (s.starts_with(w)) s.remove_prefix(w.size()), again = true;
      if (s.ends_with(w)) s.remove_suffix(w.size()), again = true;
    }
  }
  return s;
}

}  // namespace

// Builds the value digit by digit and fails as soon as it passes max, so with the maxima used here
// (65535 and 4294967295) the running value never leaves the 64-bit range. Example with max 65535:
// "+8080" gives 8080, "65536" fails at its last digit, and "", "+", "-1" and "1.5" all give
// nullopt.
std::optional<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > max) return std::nullopt;
  }
  return n;
}

std::vector<std::string> address_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    // For the last line without a line feed find returns npos, substr takes the rest and text
    // becomes empty, ending the loop. Example: "a\r\n\n b " gives "a" (carriage return removed),
    // drops the empty line, and gives "b".
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

void ServerConfigPanel::load() {
  api::get("/server-config", guard([this](browser::Response r) {
             std::optional<ServerConfig> c;
             // A failed status and an unreadable body both fall into the error branch; r.answered
             // picks between the server's failure text and a connection error.
             if (r.success() && r.body_read) c = read_config(r.body);
             if (!c) {
               // On this path loaded_ stays false, so Save stays disabled.
               result_is_error_ = true;
               result_ = r.answered ? api::failure_text(r) : api::connection_error(r);
               changed();
               return;
             }
             port_ = c->port;
             cert_present_ = c->has_cert;
             key_present_ = c->has_key;
             retention_ = c->retention_period_days;
             cert_cn_ = c->cert_cn;
             cert_san_ = c->cert_san;
             cert_valid_from_ = c->cert_valid_from;
             cert_valid_to_ = c->cert_valid_to;
             cert_algorithm_ = c->cert_algorithm;
             allowed_ips_.clear();
             // Joined with line feeds, the form that address_lines splits again on save.
             for (const auto& ip : c->login_allowed_source_ips) allowed_ips_ += (allowed_ips_.empty() ? "" : "\n") + ip;
             loaded_ = true;
             changed();
           }));
}

void ServerConfigPanel::save() {
  saving_ = true;
  changed();
  // Copies taken at send time: the callback decides on what was sent, not on what the fields hold
  // when the answer comes, since the user can keep typing while the request runs.
  const std::string sent_cert = cert_pem_;
  const std::string sent_key = key_pem_;
  // Translated now, so the message is in the language that was current when Save was pressed.
  const std::string success_text = tr("utility.server.save_success");
  json::Json body = json::Json::object();
  body["port"] = port_;
  body["server_cert"] = sent_cert;
  body["server_key"] = sent_key;
  body["retention_period_days"] = retention_;
  // Sent as a JSON array of the trimmed, non-empty lines, not as the raw field text.
  body["login_allowed_source_ips"] = address_lines(allowed_ips_);
  api::post_json("/server-config", body, guard([this, sent_cert, sent_key, success_text](browser::Response r) {
                   if (!r.answered) {
                     result_is_error_ = true;
                     result_ = api::connection_error(r);
                   } else if (r.success()) {
                     result_is_error_ = false;
                     result_ = success_text;
                     // Empty PEM fields are sent as empty strings; presence is only set true for
                     // the parts that were non-empty, and is never set false here.
                     if (!sent_cert.empty()) cert_present_ = true;
                     if (!sent_key.empty()) key_present_ = true;
                     cert_pem_.clear();
                     key_pem_.clear();
                   } else {
                     result_is_error_ = true;
                     result_ = api::failure_text(r);
                   }
                   // Reset on every path, success or failure, which enables Save again.
                   saving_ = false;
                   changed();
                 }));
}

Node ServerConfigPanel::certificate_table() {
  // Absent values print N/A; only the first row sets the width of the header column.
  auto row = [](std::string name, const std::optional<std::string>& value, bool first = false) {
    return h("tr")
        .add(h("th").attr_if(first, "style", "width: 120px;").add(std::move(name)))
        .add(h("td").add(value ? *value : "N/A"));
  };
  std::optional<std::string> san;
  // A present but empty SAN list becomes an empty string rather than N/A; names are joined with ",
  // ", so {"a", "b"} gives "a, b".
  if (cert_san_) {
    san.emplace();
    for (const auto& name : *cert_san_) *san += (san->empty() ? "" : ", ") + name;
  }
  return ui::fragment()
      .add(h("table")
               .style("max-width: 600px;")
               .cls("table table-sm table-borderless mb-2")
               .add(h("tbody")
                        .add(row("CN", cert_cn_, true))
                        .add(row("SAN", san))
                        .add(row(tr("utility.server.cert_valid_from"), cert_valid_from_))
                        .add(row(tr("utility.server.cert_valid_to"), cert_valid_to_))
                        .add(row(tr("utility.server.cert_algorithm"), cert_algorithm_))))
      .add(h("button")
               .attr("type", "button")
               .cls("btn btn-outline-primary btn-sm")
               .on("click",
                   [this](const emscripten::val&) {
                     // Switches render from the table to the PEM text fields; the key field
                     // appears too, because its condition also tests editing_cert_.
                     editing_cert_ = true;
                     changed();
                   })
               .add(h("i").cls("bi bi-pencil me-1"))
               .add(tr("utility.server.update_cert_button")));
}

Node ServerConfigPanel::render() {
  auto label = [](const char* icon, const char* key) {
    Node l = h("label").cls("form-label fw-semibold");
    if (icon) l.add(h("i").cls(icon));
    l.add(tr(key));
    return l;
  };
  auto help = [](const char* key) { return h("div").cls("form-text").add(tr(key)); };
  auto badge = [](bool present) {
    return present ? h("span").cls("badge bg-success ms-2").add(tr("utility.server.configured"))
                   : h("span").cls("badge bg-secondary ms-2").add(tr("utility.server.not_configured"));
  };
  // The input handler keeps a reference to a member of this panel and writes every keystroke into
  // it.
  auto text_field = [this](std::string rows, std::string placeholder, std::string& state) {
    return h("textarea")
        .attr("rows", std::move(rows))
        .attr("placeholder", std::move(placeholder))
        .cls("form-control font-monospace")
        .prop_value(state)
        .on("input", [this, &state](const emscripten::val& e) {
          state = e["target"]["value"].as<std::string>();
          changed();
        });
  };
  // auto& state lets one lambda serve the uint16 port and the uint32 retention: T is the member's
  // type, so the parse bound is 65535 for the port and 4294967295 for retention, while the min and
  // max attributes are left to the browser. Input that does not parse leaves the member unchanged;
  // clearing the field keeps the last value.
  auto number_field = [this](const char* width, const char* max, std::uint64_t value, auto& state) {
    return h("input")
        .attr("type", "number")
        .style(width)
        .attr("min", "1")
        .attr("max", max)
        .cls("form-control")
        .prop_value(std::to_string(value))
        .on("input", [this, &state](const emscripten::val& e) {
          using T = std::remove_reference_t<decltype(state)>;
          if (auto n = read_unsigned(e["target"]["value"].as<std::string>(), std::numeric_limits<T>::max())) {
            state = static_cast<T>(*n);
            changed();
          }
        });
  };

  Node card = h("div").cls("utility-card");
  card.add(h("h5").cls("mb-3").add(h("i").cls("bi bi-shield-lock me-2")).add(tr("utility.server.title")));
  card.add(h("div").cls("mb-3")
               .add(label(nullptr, "utility.server.port_number"))
               .add(number_field("max-width: 200px;", "65535", port_, port_))
               .add(help("utility.server.port_number_help")));
  card.add(h("div").cls("mb-3")
               .add(label("bi bi-clock-history me-1", "utility.server.retention_label"))
               .add(h("div").cls("d-flex align-items-center gap-2")
                        .add(number_field("max-width: 100px;", "3650", retention_, retention_))
                        .add(h("span").add(tr("utility.server.retention_days"))))
               .add(help("utility.server.retention_help")));
  card.add(h("div").cls("mb-3")
               .add(label("bi bi-shield-check me-1", "utility.server.login_allowed_ips_label"))
               .add(text_field("4", "127.0.0.1\n10.0.0.0/8\n192.168.1.5", allowed_ips_))
               .add(help("utility.server.login_allowed_ips_help")));

  Node cert = h("div").cls("mb-3");
  cert.add(h("label").cls("form-label fw-semibold").add(tr("utility.server.server_cert")).add(badge(cert_present_)));
  // The table replaces the text field only when a certificate is configured and is not being
  // replaced; without one the PEM field is always shown.
  if (cert_present_ && !editing_cert_) {
    cert.add(certificate_table());
  } else {
    cert.add(text_field("5", tr("utility.server.server_cert_placeholder"), cert_pem_));
    cert.add(help("utility.server.pem_help"));
  }
  card.add(std::move(cert));
  // The key field is hidden only when both parts are configured and the certificate is not being
  // edited; a certificate without a key still shows it.
  if (!(cert_present_ && key_present_ && !editing_cert_))
    card.add(h("div").cls("mb-3")
                 .add(h("label").cls("form-label fw-semibold").add(tr("utility.server.server_key")).add(badge(key_present_)))
                 .add(text_field("5", tr("utility.server.server_key_placeholder"), key_pem_))
                 .add(help("utility.server.pem_help")));

  Node save = h("button").attr("type", "button").cls("btn btn-primary").attr_if(saving_ || !loaded_, "disabled");
  save.on("click", [this](const emscripten::val&) { this->save(); });
  if (saving_) save.add(h("span").attr("role", "status").cls("spinner-border spinner-border-sm me-1"));
  save.add(h("i").cls("bi bi-save me-1")).add(tr("utility.server.save"));
  Node buttons = h("div").cls("d-flex gap-2");
  buttons.add(std::move(save));
  // Cancel, shown only while editing, drops any entered PEM text and returns to the table.
  if (editing_cert_)
    buttons.add(h("button")
                    .attr("type", "button")
                    .cls("btn btn-secondary")
                    .on("click",
                        [this](const emscripten::val&) {
                          cert_pem_.clear();
                          key_pem_.clear();
                          editing_cert_ = false;
                          changed();
                        })
                    .add(tr("utility.server.cancel_cert_button")));
  card.add(std::move(buttons));
  // result_ holds the outcome of the last load or save, and the alert colour follows
  // result_is_error_.
  if (!result_.empty())
    card.add(h("div").cls("alert mt-3").cls(result_is_error_ ? "alert-danger" : "alert-success").add(result_));
  return card;
}

}  // namespace lumenpane
