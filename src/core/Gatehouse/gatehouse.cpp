#include "Gatehouse/gatehouse.h"

#include "common/dotenv.h"

namespace orvane::gatehouse {

Result<std::shared_ptr<const Gatehouse>> Gatehouse::create(std::string_view database_address) {
  // Settings from a ".env" file never replace variables already set.
  load_dotenv();
  auto pool = db::Pool::open(database_address);
  if (!pool) return std::unexpected(pool.error());
  auto cert_manager = CertificateManager::create(database_address);
  if (!cert_manager) return std::unexpected(cert_manager.error());
  auto ca = load_or_create_authority(**pool, *cert_manager);
  if (!ca) return fail(ca.error().message);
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
