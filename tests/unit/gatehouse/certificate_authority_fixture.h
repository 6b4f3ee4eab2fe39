// A register database made from install/ with its active certificate
// authority, for the issuing and client-certificate tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Gatehouse/certificate_manager.h"
#include "common/sqlite_pool.h"
#include "support/paths.h"
#include "support/register_db.h"

namespace orvane::gatehouse::testing {

// The database, a pool on it and a certificate manager; no authority yet.
class CertificateManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    test::create_register_database(path_);
    auto pool = db::Pool::open(address());
    ASSERT_TRUE(pool) << pool.error().message;
    pool_ = *pool;
    auto manager = CertificateManager::create(address());
    ASSERT_TRUE(manager) << manager.error().message;
    manager_.emplace(std::move(*manager));
  }

  std::string address() const { return "sqlite:" + path_.string(); }

  void exec(std::string_view sql, const std::vector<db::Value>& params = {}) {
    auto r = pool_->execute(sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
  std::vector<db::Row> rows(std::string_view sql) {
    auto r = pool_->query(sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().message;
    return r ? *r : std::vector<db::Row>{};
  }
  static std::string text(const db::Row& row, std::string_view column) {
    const db::Value* v = row.get(column);
    return v != nullptr && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : "<not text>";
  }

  test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "register.db";
  std::shared_ptr<db::Pool> pool_;
  std::optional<CertificateManager> manager_;
};

// ... with the active authority loaded or created as start-up does.
class CertificateAuthorityFixture : public CertificateManagerFixture {
 protected:
  void SetUp() override {
    CertificateManagerFixture::SetUp();
    auto ca = load_or_create_authority(*pool_, *manager_);
    ASSERT_TRUE(ca) << ca.error().message;
    ca_ = std::move(*ca);
  }

  const Authority& authority() const { return ca_.current_authority; }

  // A certificate issued by the current authority (or `by`) at `now` and,
  // when `store`, stored as a client certificate row.
  IssuedCertificate issue(std::string_view common_name, bool store = true, const DateTime& now = now_utc(),
                          const Authority* by = nullptr) {
    auto issued = issue_certificate(CertificateKind::Client, by ? *by : authority(), common_name, SERVER_ACCOUNT,
                                    std::nullopt, now);
    EXPECT_TRUE(issued) << issued.error().message;
    if (!issued) return {};
    if (store) {
      auto stored = store_certificate(*pool_, *issued);
      EXPECT_TRUE(stored) << stored.error().message;
    }
    return std::move(*issued);
  }

  CaState ca_;
};

}  // namespace orvane::gatehouse::testing
