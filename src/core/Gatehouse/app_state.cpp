/*
 * Builds the shared application state from settings. It opens the gatehouse on the database
 * address first and returns its error if that fails; otherwise it adds the session key, protection
 * codes, certificate pool, OAuth login and access log.
 */
#include "Gatehouse/app.h"

namespace orvane::gatehouse {

Result<std::shared_ptr<AppState>> make_app_state(AppSettings settings) {
  auto state = std::make_shared<AppState>();
  auto gatehouse = Gatehouse::create(settings.database_address);
  // On failure nothing below runs, so no other member is built.
  if (!gatehouse) return std::unexpected(gatehouse.error());
  state->gatehouse = std::move(*gatehouse);
  state->session_key = std::move(settings.session_key);
  state->protection_codes = std::make_shared<ProtectionCodeManager>(settings.config_path);
  state->cert_auth_pool = std::move(settings.cert_auth_pool);
  // After Gatehouse::create: the client secret may come from the ".env" file.
  state->oauth = std::make_shared<OAuthLogin>(settings.oauth ? std::move(*settings.oauth)
                                                             : OAuthSettings::from_environment());
  state->access_log = std::move(settings.access_log);
  return state;
}

}  // namespace orvane::gatehouse
