/*
 * Holds the utility's UI texts in English and Japanese as two embedded JSON documents and resolves
 * dotted keys such as "utility.server.save" against them. Each document is parsed once, on its
 * first lookup. The current language is one process-wide string, chosen at start from browser
 * storage or the browser's language, changed by set_current_language and stored by
 * remember_language; tr looks keys up in it. lookup is also exported to JavaScript as
 * lumenpane_lookup.
 */
#include "translations.h"

#include "browser.h"
#include "json_record.h"

namespace lumenpane::translations {
namespace {

// Both documents hold the same keys in the same order.
constexpr std::string_view english = R"doc({"utility": {
  "title": "Orvane Center Utility",
  "eula": {
    "title": "End User License Agreement",
    "description": "Please read and accept the End User License Agreement to continue.",
    "accept": "I Accept",
    "decline": "Decline",
    "decline_confirm": "Are you sure you want to close the application?",
    "decline_yes": "Yes, close",
    "decline_cancel": "Cancel"
  },
  "setup": {
    "title": "Initial Setup",
    "description": "No admin user found. Create the first administrator account to get started.",
    "login_id": "Login ID",
    "login_id_placeholder": "Enter login ID (min 4 characters)",
    "password": "Password",
    "password_placeholder": "Enter password (min 8 characters)",
    "confirm_password": "Confirm Password",
    "confirm_password_placeholder": "Re-enter password",
    "submit": "Create Admin User",
    "success": "Admin user created successfully! You can now log in to the Portal.",
    "error_password_mismatch": "Passwords do not match",
    "error_password_short": "Password must be at least 8 characters",
    "error_login_id_short": "Login ID must be at least 4 characters",
    "error_required": "All fields are required"
  },
  "daemon": {
    "title": "Daemon Management",
    "status_label": "Status",
    "running": "Running",
    "stopped": "Stopped",
    "not_installed": "Not Installed",
    "unknown": "Unknown",
    "start": "Start",
    "stop": "Stop",
    "refresh": "Refresh",
    "detail": "Detail",
    "start_success": "Daemon started successfully",
    "stop_success": "Daemon stopped successfully"
  },
  "server": {
    "title": "Server Port and Certificate",
    "port_number": "Port Number",
    "port_number_help": "HTTPS listen port (1–65535). Restart the daemon for changes to take effect.",
    "server_cert": "Server Certificate",
    "server_cert_placeholder": "Paste the server certificate in PEM format",
    "server_key": "Private Key",
    "server_key_placeholder": "Paste the private key in PEM format",
    "configured": "Configured",
    "not_configured": "Not configured",
    "pem_help": "Paste the whole PEM text, including the BEGIN and END lines.",
    "retention_label": "Log Retention Period",
    "retention_days": "days",
    "retention_help": "How many days the access logs are kept (1–3650). Restart the daemon for changes to take effect.",
    "save": "Save",
    "save_success": "Server configuration saved successfully. Restart the daemon for changes to take effect.",
    "cert_valid_from": "Valid From",
    "cert_valid_to": "Valid To",
    "cert_algorithm": "Algorithm",
    "update_cert_button": "Update the Certificate",
    "cancel_cert_button": "Cancel",
    "login_allowed_ips_label": "Allowed Source Addresses for Portal Login",
    "login_allowed_ips_help": "One IP address or CIDR block per line. Restart the daemon for changes to take effect."
  },
  "version": {
    "title": "Version Information",
    "app_version": "App Version",
    "os": "Operating System",
    "arch": "Architecture",
    "user_manual": "Open User Manual",
    "software_license": "Software Modules and Licenses"
  },
  "update": {
    "title": "Software Update",
    "available": "A new version is available: ",
    "current": "current",
    "security": "Security update",
    "latest": "This is the latest version.",
    "check_failed": "Could not check for updates: ",
    "notes": "Release notes: ",
    "button": "Update",
    "confirm": "The update will be installed. The Portal and the authentication of Ends and Edges will be unavailable during the update. Back up the database and configuration first. Continue?",
    "install": "Install",
    "cancel": "Cancel",
    "busy": "Downloading and verifying…",
    "started": "The installer is running. Keep this utility open until it has finished.",
    "installing": "Installing version ",
    "installed": "The update is complete. Installed version: ",
    "reopen": "This window is still running the previous version. Close this utility and open it again to use the new version.",
    "reboot": "Restart the computer to complete the update, then open this utility again.",
    "failed": "Update failed: "
  }
}})doc";

// Same key tree as english; a key missing here is not filled from English, lookup returns its
// not-found text instead.
constexpr std::string_view japanese = R"doc({"utility": {
  "title": "Orvane Center ユーティリティ",
  "eula": {
    "title": "使用許諾契約",
    "description": "続行するには使用許諾契約をお読みいただき、同意してください。",
    "accept": "同意する",
    "decline": "同意しない",
    "decline_confirm": "アプリケーションを終了しますか？",
    "decline_yes": "はい、終了する",
    "decline_cancel": "キャンセル"
  },
  "setup": {
    "title": "初期セットアップ",
    "description": "管理者ユーザーが見つかりません。最初の管理者アカウントを作成してください。",
    "login_id": "ログインID",
    "login_id_placeholder": "ログインIDを入力（4文字以上）",
    "password": "パスワード",
    "password_placeholder": "パスワードを入力（8文字以上）",
    "confirm_password": "パスワード（確認）",
    "confirm_password_placeholder": "パスワードを再入力",
    "submit": "管理者ユーザーを作成",
    "success": "管理者ユーザーが正常に作成されました。ポータルにログインできます。",
    "error_password_mismatch": "パスワードが一致しません",
    "error_password_short": "パスワードは8文字以上必要です",
    "error_login_id_short": "ログインIDは4文字以上必要です",
    "error_required": "すべての項目を入力してください"
  },
  "daemon": {
    "title": "デーモン管理",
    "status_label": "状態",
    "running": "実行中",
    "stopped": "停止中",
    "not_installed": "未インストール",
    "unknown": "不明",
    "start": "開始",
    "stop": "停止",
    "refresh": "再読み込み",
    "detail": "詳細",
    "start_success": "デーモンが正常に開始されました",
    "stop_success": "デーモンが正常に停止されました"
  },
  "server": {
    "title": "サーバーポートと証明書",
    "port_number": "ポート番号",
    "port_number_help": "HTTPS の待ち受けポート（1–65535）。変更を反映するにはデーモンの再起動が必要です。",
    "server_cert": "サーバー証明書",
    "server_cert_placeholder": "PEM 形式のサーバー証明書を貼り付けてください",
    "server_key": "秘密鍵",
    "server_key_placeholder": "PEM 形式の秘密鍵を貼り付けてください",
    "configured": "設定済み",
    "not_configured": "未設定",
    "pem_help": "BEGIN 行と END 行を含む PEM テキスト全体を貼り付けてください。",
    "retention_label": "ログ保存期間",
    "retention_days": "日",
    "retention_help": "アクセスログを保存する日数（1–3650）。変更を反映するにはデーモンの再起動が必要です。",
    "save": "保存",
    "save_success": "サーバー設定が正常に保存されました。変更を反映するにはデーモンの再起動が必要です。",
    "cert_valid_from": "有効期間の開始",
    "cert_valid_to": "有効期間の終了",
    "cert_algorithm": "アルゴリズム",
    "update_cert_button": "証明書を更新",
    "cancel_cert_button": "キャンセル",
    "login_allowed_ips_label": "ポータルログインを許可する送信元アドレス",
    "login_allowed_ips_help": "1 行に 1 つの IP アドレスまたは CIDR ブロックを入力します。変更を反映するにはデーモンの再起動が必要です。"
  },
  "version": {
    "title": "バージョン情報",
    "app_version": "アプリバージョン",
    "os": "オペレーティングシステム",
    "arch": "アーキテクチャ",
    "user_manual": "ユーザーマニュアルを開く",
    "software_license": "ソフトウェアモジュールとライセンス"
  },
  "update": {
    "title": "ソフトウェア更新",
    "available": "新しいバージョンがあります: ",
    "current": "現在",
    "security": "セキュリティ更新",
    "latest": "最新バージョンです。",
    "check_failed": "更新を確認できませんでした: ",
    "notes": "リリースノート: ",
    "button": "更新",
    "confirm": "更新をインストールします。更新中はポータルと、End・Edge の認証が利用できなくなります。事前にデータベースと設定をバックアップしてください。続行しますか？",
    "install": "インストール",
    "cancel": "キャンセル",
    "busy": "ダウンロードして検証しています…",
    "started": "インストーラーを実行しています。完了するまでこのユーティリティを開いたままにしてください。",
    "installing": "インストール中のバージョン: ",
    "installed": "更新が完了しました。インストールしたバージョン: ",
    "reopen": "このウィンドウではまだ以前のバージョンが動作しています。新しいバージョンを使うには、このユーティリティを閉じてから開き直してください。",
    "reboot": "更新を完了するにはコンピューターを再起動し、その後このユーティリティを開き直してください。",
    "failed": "更新に失敗しました: "
  }
}})doc";

// Function-local statics: each document is parsed on the first call and kept; the parse result is
// dereferenced without a check, so both literals must stay valid JSON.
const json::Json& document(std::string_view language) {
  static const json::Json en = *json::parse(english);
  static const json::Json ja = *json::parse(japanese);
  // Any language other than "ja", including an unknown stored value, gets the English document.
  return language == "ja" ? ja : en;
}

}  // namespace

// Walks the key one dot-separated part at a time from the document root. Example:
// "utility.server.save" looks up "utility", then "server", then "save", ending at the string
// "Save" in English.
std::string lookup(std::string_view language, std::string_view key) {
  const json::Json* at = &document(language);
  std::size_t start = 0;
  while (at) {
    const std::size_t dot = key.find('.', start);
    const std::string part(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    // A part applied to a non-object, such as a string reached too early, or a name that is
    // missing sets at to null, which ends the walk.
    auto it = at->is_object() ? at->find(part) : at->end();
    at = it == at->end() ? nullptr : &*it;
    // After the last part the loop stops with at on the final node; a key that names an object,
    // such as "utility.server", ends on a node that is not a string.
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Only a string leaf counts as found; anything else gives a readable not-found text naming the
  // key and the requested language, never an empty string.
  if (at && at->is_string()) return at->get<std::string>();
  return "Key '" + std::string(key) + "' not found for language '" + std::string(language) + "'";
}

namespace {
// Function-local static, so it is initialized on first use by any caller; it holds "en" until
// set_current_language runs.
std::string& current() {
  static std::string language = "en";
  return language;
}
}  // namespace

const std::string& current_language() { return current(); }
void set_current_language(std::string language) { current() = std::move(language); }
// Each call resolves against the language current at that moment; texts already built keep the
// language they were made in.
std::string tr(std::string_view key) { return lookup(current(), key); }

// A stored "lang" wins even when it is neither "en" nor "ja"; otherwise a browser language
// beginning with "ja", such as "ja-JP", gives Japanese and every other one English.
std::string start_language() {
  if (auto stored = browser::storage_get("lang")) return *stored;
  return browser::language().starts_with("ja") ? "ja" : "en";
}

// Stored under the same "lang" key that start_language reads.
void remember_language(const std::string& language) { browser::storage_set("lang", language); }

}  // namespace lumenpane::translations

#include <emscripten/bind.h>

// Makes lookup callable from JavaScript with a language and a key, returning the same text or
// not-found message as from C++.
EMSCRIPTEN_BINDINGS(lumenpane_translations) {
  // The unary plus turns the captureless lambda into a plain function pointer for
  // emscripten::function.
  emscripten::function("lumenpane_lookup", +[](std::string language, std::string key) {
    return lumenpane::translations::lookup(language, key);
  });
}
