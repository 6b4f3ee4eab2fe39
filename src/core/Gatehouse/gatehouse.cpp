#include "Gatehouse/gatehouse.h"

#include <cstdio>
#include <cstdlib>

#include "common/dotenv.h"

namespace orvane::gatehouse {

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(AUTHORITY_STARTUP_EXIT_CODE);
}

}  // namespace

std::shared_ptr<const Gatehouse> Gatehouse::create(std::string_view database_address) {
  // Settings from a ".env" file never replace variables already set.
  load_dotenv();
  auto pool = db::Pool::open(database_address);
  if (!pool) die(pool.error().message);
  auto cert_manager = CertificateManager::create(database_address);
  if (!cert_manager) die(cert_manager.error().message);
  auto ca = load_or_create_authority(**pool, *cert_manager);
  if (!ca) die(ca.error().message);
  return std::make_shared<const Gatehouse>(std::move(*pool), std::move(*cert_manager),
                                           std::move(ca->current_authority), std::move(ca->ca_bundle));
}

Result<Page<User>> Gatehouse::listup_users(const QueryParams& params) const {
  const UserListQuery q = compose_user_list_query(params);
  std::vector<db::Value> row_values = q.filter_values;
  row_values.insert(row_values.end(), q.page_values.begin(), q.page_values.end());
  return fetch_page<User>(*pool, {q.count_statement, q.filter_values, "Error fetching Users count: ",
                                  q.row_statement, row_values, "Error fetching Users: "});
}

Result<std::optional<User>> Gatehouse::get_user_by_uuid(std::string_view uuid) const {
  return fetch_optional<User>(*pool, "Error fetching user: ", "SELECT * FROM user WHERE uuid = ?", {db::bind(uuid)});
}

}  // namespace orvane::gatehouse
