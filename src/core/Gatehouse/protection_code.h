// The enrollment code: a 32-character code that nodes present in the header
// X-Protection-Code when they register with a client certificate. One
// manager per process keeps the code and its generation time under one mutex
// and mirrors both into the `ProtectionCode` mapping of the shared
// configuration file, so the code survives restarts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "Gatehouse/session.h"
#include "common/datetime.h"

namespace orvane::gatehouse {

inline constexpr std::size_t ENROLLMENT_CODE_LENGTH = 32;
// A-Z without I, L, O; a-z without i, l, o; 2-9.
inline constexpr std::string_view ENROLLMENT_CODE_ALPHABET =
    "ABCDEFGHJKMNPQRSTUVWXYZabcdefghjkmnpqrstuvwxyz23456789";
inline constexpr std::int64_t ENROLLMENT_CODE_MAX_AGE = 604800;  // seconds
// The request header that carries the enrollment code.
inline constexpr std::string_view PROTECTION_CODE_HEADER = "X-Protection-Code";
// The 500 text when the server has no manager to ask.
inline constexpr std::string_view PROTECTION_CODE_MANAGER_UNAVAILABLE = "Protection code manager unavailable";

// A fresh code: ENROLLMENT_CODE_LENGTH characters, each drawn uniformly from
// ENROLLMENT_CODE_ALPHABET with the CSPRNG; fails only when the system's
// random source does.
Result<std::string> generate_code();

// Whether a code generated at `generated_at` is too old at `now`: more than
// ENROLLMENT_CODE_MAX_AGE seconds (any fraction more counts). A time in the
// future is never too old.
bool code_expired(const DateTime& generated_at, const DateTime& now);

// RFC 3339 date-time text with any offset (or Z), converted to UTC.
std::optional<DateTime> parse_rfc3339(std::string_view text);

// Replaces the top-level `ProtectionCode` of the configuration file at
// `config_path` with {Code: code, GeneratedAt: RFC 3339 with "+00:00"}; every
// other key keeps its place. The file is replaced atomically. Fails with
// "Failed to read config: {}", "Failed to parse config: {}",
// "Failed to serialize config: {}" or "Failed to write config: {}" and leaves
// the file untouched.
Status persist(const std::filesystem::path& config_path, std::string_view code, const DateTime& generated_at);

class ProtectionCodeManager {
 public:
  using Clock = std::function<DateTime()>;

  // Takes over a usable code from the file at `config_path` (a non-empty
  // string `Code` with an RFC 3339 `GeneratedAt` at most
  // ENROLLMENT_CODE_MAX_AGE seconds old); otherwise generates one and writes it
  // with persist (a failure is ignored: the code then lives in memory only).
  // Never fails: without a working random source no code is in force until a
  // later call can make one. `clock` gives the current UTC time.
  explicit ProtectionCodeManager(std::string config_path, Clock clock = now_utc);
  static ProtectionCodeManager create(std::string config_path) { return ProtectionCodeManager(std::move(config_path)); }

  ProtectionCodeManager(ProtectionCodeManager&& other) noexcept;
  ProtectionCodeManager(const ProtectionCodeManager&) = delete;
  ProtectionCodeManager& operator=(const ProtectionCodeManager&) = delete;

  // The code in force; a code older than ENROLLMENT_CODE_MAX_AGE is first
  // replaced (and written to the file). Fails when a new code is needed and
  // the random source fails.
  Result<std::string> current_code();
  // Replaces the code at once, writes it to the file and gives the new code;
  // the old code stays in force when the random source fails.
  Result<std::string> regenerate();
  // When the code in force was generated (UTC).
  DateTime generated_at() const;
  // Whether `presented` equals current_code() (after any rotation): same
  // length and bytes, compared in constant time.
  bool verify(std::string_view presented);

  const std::string& config_path() const { return config_path_; }

 private:
  struct State {
    std::string code;  // empty: no code in force
    DateTime generated_at;
  };
  // Sets a new code and time in `state_` and writes them; mutex_ held.
  Status replace_locked(const DateTime& now);

  std::string config_path_;
  Clock clock_;
  mutable std::mutex mutex_;
  State state_;
};

// The enrollment-code check of the registration routes for callers that
// identified themselves by a client certificate. `header` is the first
// X-Protection-Code value (nullopt when absent). No manager: 500
// "Protection code manager unavailable"; a header that is absent, empty or
// holds a byte other than tab or visible ASCII: 401 "X-Protection-Code header
// is required"; a value other than the code in force (after any rotation,
// compared in constant time): 401 "Invalid X-Protection-Code". Logs nothing.
AuthResult<void> check_protection_code(ProtectionCodeManager* manager, std::optional<std::string_view> header);

}  // namespace orvane::gatehouse
