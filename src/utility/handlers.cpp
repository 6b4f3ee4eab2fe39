#include "utility/handlers.h"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "common/crypto.h"
#include "common/datetime.h"
#include "common/file_read.h"
#include "common/shared_config.h"
#include "common/strict_json.h"
#include "common/text.h"
#include "common/utf8.h"
#include "platform/file_replace.h"
#include "platform/paths.h"
#include "platform/shell_open.h"
#include "utility/daemon_control.h"
#include "utility/db_init.h"

namespace orvane::utility::handlers {
namespace {

constexpr std::string_view CERT_FILE = "server_cert.pem";
constexpr std::string_view KEY_FILE = "server_key.pem";
constexpr std::string_view EULA_MARKER = ".eula_accepted";
constexpr std::uint16_t DEFAULT_PORT = 443;
constexpr std::uint32_t DEFAULT_RETENTION_DAYS = 90;

// Files in the home directory are joined as text with "/", whatever
// separators the home directory holds.
std::filesystem::path home_file(const ConfigPaths& paths, std::string_view name) {
  return paths.home_directory + "/" + std::string(name);
}

// Whether the file system gives metadata for the path (links followed).
bool has_metadata(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// A regular file (links followed) longer than 0 bytes; a directory counts as empty.
bool has_content(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  auto size = std::filesystem::file_size(path, ec);
  return !ec && size > 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Common answer bodies

nlohmann::ordered_json SuccessResponse::to_json() const {
  nlohmann::ordered_json out;
  out["success"] = success;
  out["message"] = message;
  return out;
}

nlohmann::ordered_json ErrorResponse::to_json() const {
  nlohmann::ordered_json out;
  out["success"] = success;
  out["error"] = error;
  return out;
}

bool is_json_content_type(std::string_view value) {
  std::string essence(trim(value.substr(0, value.find(';')), " \t"));
  std::transform(essence.begin(), essence.end(), essence.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::size_t slash = essence.find('/');
  if (slash == 0 || slash == std::string::npos) return false;
  std::string_view subtype = std::string_view(essence).substr(slash + 1);
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

http::Response content_type_error() { return http::Response::text(400, "Content type error"); }

http::Response success_response(std::string message) {
  return http::Response::json(200, SuccessResponse{true, std::move(message)}.to_json());
}

http::Response error_response(unsigned status, std::string error) {
  return http::Response::json(status, ErrorResponse{false, std::move(error)}.to_json());
}

// ---------------------------------------------------------------------------
// Status and initial setup

nlohmann::ordered_json StatusResponse::to_json() const {
  nlohmann::ordered_json out;
  out["needs_setup"] = needs_setup;
  out["daemon_status"] = daemon_status;
  out["daemon_detail"] = daemon_detail;
  return out;
}

namespace {
bool given_up(const Abandoned& abandoned) { return abandoned && abandoned(); }
}  // namespace

http::Response get_status(db::Pool& pool, const Abandoned& abandoned) {
  StatusResponse status;
  if (auto needed = db_init::check_needs_setup(pool)) {
    status.needs_setup = *needed;
  } else {
    fmt::print(stderr, "Failed to check whether initial setup is needed: {}\n", needed.error().message);
    std::fflush(stderr);
  }
  if (given_up(abandoned)) return http::Response::empty(503);
  auto daemon = daemon_control::get_daemon_status();
  status.daemon_status = std::move(daemon.state);
  status.daemon_detail = std::move(daemon.detail);
  return http::Response::json(200, status.to_json());
}

http::Response init_admin(db::Pool& pool, const http::Request& request) {
  auto body = read_body<InitAdminRequest>(request);
  if (!body) return body.error();
  // Lengths are counted in UTF-8 bytes, not characters.
  if (body->login_id.size() < 4) return error_response(400, "Login ID must be at least 4 characters");
  if (body->password.size() < 8) return error_response(400, "Password must be at least 8 characters");
  if (auto created = db_init::create_admin_user(pool, body->login_id, body->password); !created) {
    return error_response(400, created.error().message);
  }
  return success_response("Admin user created successfully");
}

// ---------------------------------------------------------------------------
// Service control

http::Response daemon_status(const Abandoned& abandoned) {
  if (given_up(abandoned)) return http::Response::empty(503);
  return http::Response::json(200, daemon_control::get_daemon_status().to_json());
}

namespace {
http::Response control_answer(const Result<std::string>& outcome) {
  if (!outcome) return error_response(500, outcome.error().message);
  return success_response(*outcome);
}
}  // namespace

http::Response daemon_start() { return control_answer(daemon_control::start_daemon()); }
http::Response daemon_stop() { return control_answer(daemon_control::stop_daemon()); }

void exit_process_now(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

http::Response shutdown(ExitProcess exit_process) {
  std::thread([exit_process = std::move(exit_process)] {
    std::this_thread::sleep_for(SHUTDOWN_DELAY);
    exit_process(0);
  }).detach();
  return success_response("Shutting down");
}

// ---------------------------------------------------------------------------
// Server settings

namespace {

// The value of `key` in a mapping; an undefined node when `node` is not a
// mapping or has no such key. Keys compare exactly.
YAML::Node lookup(const YAML::Node& node, std::string_view key) {
  if (node.IsMap()) {
    for (const auto entry : node) {
      if (entry.first.IsScalar() && entry.first.Scalar() == key) return entry.second;
    }
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

ServerConfigResponse read_settings(const YAML::Node& root, std::string_view source) {
  ServerConfigResponse out;
  const YAML::Node frontend = lookup(root, "Frontend");
  if (auto port = config::tree_unsigned(lookup(frontend, "PortNumber"), source)) {
    out.port = static_cast<std::uint16_t>(*port);  // its low 16 bits
  }
  if (auto days = config::tree_unsigned(lookup(lookup(root, "LogStorage"), "RetentionPeriodDays"), source)) {
    out.retention_period_days = static_cast<std::uint32_t>(*days);  // its low 32 bits
  }
  const YAML::Node ips = lookup(frontend, "LoginAllowedSourceIps");
  if (ips.IsSequence()) {
    for (const YAML::Node& item : ips) {
      if (auto text = config::tree_text(item, source)) out.login_allowed_source_ips.push_back(std::move(*text));
    }
  }
  return out;
}

struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};

std::string bytes_text(const ASN1_STRING* value) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<std::size_t>(ASN1_STRING_length(value)));
}

std::string general_name_text(const GENERAL_NAME* name) {
  if (name->type == GEN_DNS) return bytes_text(name->d.dNSName);
  if (name->type == GEN_IPADD) {
    const unsigned char* bytes = ASN1_STRING_get0_data(name->d.iPAddress);
    const int length = ASN1_STRING_length(name->d.iPAddress);
    if (length == 4) return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
    std::string out = "[";
    for (int i = 0; i < length; ++i) out += fmt::format("{}{}", i == 0 ? "" : ", ", bytes[i]);
    return out + "]";
  }
  // Other kinds (e-mail, URI, directory name, other name, registered
  // identifier) in OpenSSL's "<kind>:<value>" form.
  crypto::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || GENERAL_NAME_print(bio.get(), const_cast<GENERAL_NAME*>(name)) <= 0) return "unknown name";
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::optional<std::vector<std::string>> alternative_names(X509* cert) {
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    X509_EXTENSION* extension = X509_get_ext(cert, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(extension)) != NID_subject_alt_name) continue;
    std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(extension)));
    if (!names) continue;
    std::vector<std::string> out;
    for (int n = 0; n < sk_GENERAL_NAME_num(names.get()); ++n) {
      out.push_back(general_name_text(sk_GENERAL_NAME_value(names.get(), n)));
    }
    if (!out.empty()) return out;
  }
  return std::nullopt;
}

// RFC 2822 form with the offset "+0000": "Tue, 02 Jan 2024 03:04:05 +0000".
// Times before 1900 have no such form and are written as OpenSSL prints them.
std::optional<std::string> validity_text(const ASN1_TIME* time) {
  static constexpr std::string_view DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  const int year = tm.tm_year + 1900;
  if (year < 1900) {
    crypto::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || ASN1_TIME_print(bio.get(), time) <= 0) return std::nullopt;
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
  }
  auto civil = DateTime::from_civil(year, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
                                    static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
                                    static_cast<unsigned>(tm.tm_sec));
  if (!civil) return std::nullopt;
  std::int64_t days = civil->seconds / 86400 - (civil->seconds % 86400 < 0 ? 1 : 0);
  const auto weekday = static_cast<std::size_t>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", DAYS[weekday], tm.tm_mday, MONTHS[tm.tm_mon], year,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::string> signature_algorithm(X509* cert) {
  const X509_ALGOR* algorithm = nullptr;
  X509_get0_signature(nullptr, &algorithm, cert);
  if (algorithm == nullptr) return std::nullopt;
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
  char buffer[128];
  int length = OBJ_obj2txt(buffer, sizeof buffer, oid, 1);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace

CertInfo parse_cert_info(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return {};
  crypto::BioPtr bio(BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size())));
  char* label = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long length = 0;
  // The first PEM block, whatever its label.
  const bool read = bio && PEM_read_bio(bio.get(), &label, &header, &der, &length) == 1;
  OPENSSL_free(label);
  OPENSSL_free(header);
  std::unique_ptr<unsigned char, decltype([](unsigned char* p) { OPENSSL_free(p); })> der_owner(der);
  ERR_clear_error();
  if (!read) return {};
  const unsigned char* cursor = der;
  crypto::X509Ptr cert(d2i_X509(nullptr, &cursor, length));
  if (!cert) {
    ERR_clear_error();
    return {};
  }
  CertInfo info;
  // Only the first common name counts, and only as one of the text types.
  if (auto names = crypto::subject_common_names(cert.get()); !names.empty()) info.cn = names.front();
  info.san = alternative_names(cert.get());
  info.valid_from = validity_text(X509_get0_notBefore(cert.get()));
  info.valid_to = validity_text(X509_get0_notAfter(cert.get()));
  info.algorithm = signature_algorithm(cert.get());
  ERR_clear_error();
  return info;
}

nlohmann::ordered_json ServerConfigResponse::to_json() const {
  nlohmann::ordered_json out;
  out["port"] = port;
  out["has_cert"] = has_cert;
  out["has_key"] = has_key;
  out["retention_period_days"] = retention_period_days;
  if (cert.cn) out["cert_cn"] = *cert.cn;
  if (cert.san) out["cert_san"] = *cert.san;
  if (cert.valid_from) out["cert_valid_from"] = *cert.valid_from;
  if (cert.valid_to) out["cert_valid_to"] = *cert.valid_to;
  if (cert.algorithm) out["cert_algorithm"] = *cert.algorithm;
  out["login_allowed_source_ips"] = login_allowed_source_ips;
  return out;
}

http::Response get_server_config(const ConfigPaths& paths) {
  auto text = config::read_config_text(paths.config_path);
  if (!text) return error_response(500, "Failed to read config: " + text.error().message);
  auto tree = config::parse_config_tree(*text);
  if (!tree) return error_response(500, "Failed to parse config: " + tree.error().message);
  ServerConfigResponse settings = read_settings(*tree, *text);
  const auto cert_path = home_file(paths, CERT_FILE);
  settings.has_cert = has_content(cert_path);
  settings.has_key = has_content(home_file(paths, KEY_FILE));
  if (settings.has_cert) settings.cert = parse_cert_info(cert_path);
  return http::Response::json(200, settings.to_json());
}

http::Response save_server_config(const ConfigPaths& paths, const http::Request& request) {
  auto body = read_body<SaveServerConfigRequest>(request);
  if (!body) return body.error();
  if (body->port == 0) return error_response(400, "Port number must be between 1 and 65535");

  YAML::Node ips(YAML::NodeType::Sequence);
  for (const std::string& ip : body->login_allowed_source_ips.value_or(std::vector<std::string>{})) {
    ips.push_back(config::text_value(ip));
  }
  const std::vector<config::ConfigChange> changes = {
      {"Frontend", "PortNumber", YAML::Node(static_cast<unsigned>(body->port))},
      {"Frontend", "LoginAllowedSourceIps", ips},
      {"LogStorage", "RetentionPeriodDays", YAML::Node(static_cast<std::uint64_t>(body->retention_period_days))},
  };
  if (auto rewritten = config::rewrite_config(paths.config_path, changes); !rewritten) {
    return error_response(500, rewritten.error().message);
  }
  if (!body->server_cert.empty()) {
    if (auto written = platform::replace_file_contents(home_file(paths, CERT_FILE), body->server_cert); !written) {
      return error_response(500, "Failed to write server_cert.pem: " + written.error().message);
    }
  }
  if (!body->server_key.empty()) {
    if (auto written = platform::replace_file_contents(home_file(paths, KEY_FILE), body->server_key,
                                                       platform::FileAccess::owner_only);
        !written) {
      return error_response(500, "Failed to write server_key.pem: " + written.error().message);
    }
  }
  return success_response("Server configuration saved successfully");
}

// ---------------------------------------------------------------------------
// Licence, version and user manual

http::Response eula_status(const ConfigPaths& paths) {
  nlohmann::ordered_json out;
  out["accepted"] = has_metadata(home_file(paths, EULA_MARKER));
  return http::Response::json(200, out);
}

http::Response eula_accept(const ConfigPaths& paths) {
  const std::string accepted_at = format_rfc3339(now_utc());
  if (auto written = platform::replace_file_contents(home_file(paths, EULA_MARKER), accepted_at); !written) {
    return error_response(500, "Failed to save EULA acceptance: " + written.error().message);
  }
  return success_response("EULA accepted");
}

http::Response eula_text() {
  nlohmann::ordered_json out;
  out["text"] = EULA_TEXT;
  return http::Response::json(200, out);
}

namespace {

constexpr std::string_view BUILD_ARCH =
#if defined(__x86_64__) || defined(_M_X64)
    "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
    "x86";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#else
    "unknown";
#endif

constexpr std::string_view BUILD_OS =
#if defined(_WIN32)
    "windows";
#elif defined(__APPLE__)
    "macos";
#elif defined(__linux__)
    "linux";
#else
    "unknown";
#endif

}  // namespace

http::Response get_version() {
  nlohmann::ordered_json out;
  out["utility_version"] = UTILITY_VERSION;
  out["os"] = BUILD_OS;
  out["arch"] = BUILD_ARCH;
  return http::Response::json(200, out);
}

ManualPlaces default_manual_places() {
  auto program = platform::executable_path();
  return ManualPlaces{program ? std::optional(*program) : std::nullopt};
}

std::optional<std::filesystem::path> find_manual_path(const ManualPlaces& places) {
  if (places.program && places.program->has_parent_path()) {
    auto beside = places.program->parent_path() / "user_manual.html";
    if (has_metadata(beside)) return beside;
  }
  if (has_metadata(places.fallback)) return places.fallback;
  return std::nullopt;
}

http::Response open_manual(const ManualPlaces& places) {
  auto manual = find_manual_path(places);
  if (!manual || !has_metadata(*manual)) return error_response(404, "User manual not found");
  if (auto opened = platform::open_with_default_program(*manual); !opened) {
    return error_response(500, "Failed to open user manual: " + opened.error().message);
  }
  return success_response("User manual opened");
}

// clang-format off
const std::string_view EULA_TEXT = R"EULA(ORVANE CENTER END USER LICENSE AGREEMENT

日本語の契約文は、このページの下の方にあります。

Please read the terms of this End User License Agreement (this "Agreement") carefully before using Orvane Center (the "Software"). The Software is provided by the Orvane Center developers (the "Provider").

By installing, copying or otherwise using the Software, you agree to be bound by this Agreement. If you do not agree to this Agreement, stop using the Software at once and destroy every copy of it in your possession.

The Software comprises the computer programs of Orvane Center and all accompanying files, such as manuals, configuration samples and other documentation.

1. Rights in the Software
The Software is licensed, not sold. The Provider retains all rights, title and interest in the Software and in every copy of it, including copyrights and other intellectual property rights. You receive only the right to use the Software as this Agreement allows.

2. Prohibition of Reverse Engineering
You shall not reverse engineer, decompile, disassemble or otherwise analyse the Software in order to obtain its source code or its internal structure, except to the extent that applicable law expressly permits such activity notwithstanding this limitation.

3. Prohibition of Rental and Hosting
You shall not rent, lease or lend the Software, and you shall not use it to provide commercial hosting, time-sharing or service-bureau services to third parties.

4. Prohibition of Resale
You shall not sell, resell, sublicense, distribute or otherwise transfer the Software or any right in it to a third party without the prior written consent of the Provider.

5. Termination
This Agreement remains in effect until it is terminated. It terminates automatically if you breach any of its terms. Upon termination you shall stop using the Software and destroy every copy of it in your possession.

6. Limited Warranty
The Software is provided "as is". To the extent permitted by applicable law, the Provider makes no warranty of any kind, express or implied, including warranties of merchantability, fitness for a particular purpose and non-infringement, and does not warrant that the Software will operate without interruption or error.

7. Limitation of Liability
To the extent permitted by applicable law, the Provider shall not be liable for any indirect, incidental, special or consequential damages, or for any loss of data, profits or business, arising out of the use of or the inability to use the Software, even if the Provider has been advised of the possibility of such damages.

8. Governing Law
This Agreement is governed by the laws of Japan. Any dispute arising out of or in connection with this Agreement shall be submitted to the exclusive jurisdiction of the Tokyo District Court as the court of first instance.


================================================================================


Orvane Center 使用許諾契約書

Orvane Center（以下「本ソフトウェア」といいます。）をご使用になる前に、本使用許諾契約書（以下「本契約」といいます。）の条項をよくお読みください。本ソフトウェアは、Orvane Center 開発者（以下「提供者」といいます。）が提供するものです。

本ソフトウェアをインストール、複製またはその他の方法で使用した時点で、お客様は本契約に同意したものとみなされます。本契約に同意されない場合は、直ちに本ソフトウェアの使用を中止し、お客様が保有するすべての複製物を破棄してください。

本ソフトウェアは、Orvane Center のコンピュータプログラム、ならびにマニュアル、設定例その他の文書などの付属ファイル一式で構成されます。

1. 本ソフトウェアに関する権利
本ソフトウェアは使用を許諾されるものであり、販売されるものではありません。本ソフトウェアおよびその複製物に関する著作権その他の知的財産権を含む一切の権利は、提供者に帰属します。お客様には、本契約が認める範囲で本ソフトウェアを使用する権利のみが付与されます。

2. リバースエンジニアリングの禁止
お客様は、本ソフトウェアのソースコードまたは内部構造を知る目的で、本ソフトウェアのリバースエンジニアリング、逆コンパイル、逆アセンブルその他の解析を行ってはなりません。ただし、適用法令がこの制限にかかわらず明示的に認める範囲を除きます。

3. 賃貸およびホスティングの禁止
お客様は、本ソフトウェアを賃貸、リースまたは貸与してはならず、また第三者に対する商用のホスティング、タイムシェアリングまたはサービスビューローの提供に本ソフトウェアを使用してはなりません。

4. 再販売の禁止
お客様は、提供者の事前の書面による同意なく、本ソフトウェアまたはそれに関する権利を第三者に販売、再販売、再許諾、頒布その他の方法で譲渡してはなりません。

5. 契約の終了
本契約は、終了するまで有効に存続します。お客様が本契約のいずれかの条項に違反した場合、本契約は自動的に終了します。本契約が終了したときは、お客様は本ソフトウェアの使用を中止し、保有するすべての複製物を破棄しなければなりません。

6. 保証の制限
本ソフトウェアは「現状のまま」提供されます。提供者は、適用法令が認める範囲において、商品性、特定目的への適合性および第三者の権利の非侵害を含め、明示または黙示を問わずいかなる保証も行わず、本ソフトウェアが中断なくまたは誤りなく動作することも保証しません。

7. 責任の制限
提供者は、適用法令が認める範囲において、本ソフトウェアの使用または使用不能から生じる間接損害、付随的損害、特別損害もしくは結果的損害、またはデータ、利益もしくは事業の損失について、その可能性を知らされていた場合であっても、一切の責任を負いません。

8. 準拠法
本契約は日本法に準拠します。本契約に起因または関連して生じる一切の紛争については、東京地方裁判所を第一審の専属的合意管轄裁判所とします。
)EULA";
// clang-format on

}  // namespace orvane::utility::handlers
