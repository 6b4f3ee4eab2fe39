// In-process costs of a register request: session token check (a token seen
// before, one seen for the first time, and the raw RSA-2048 verify under both), list query
// composition, the user list's two statements on a register of 10,000 users,
// and writing a page of 50 users as a list answer.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>


#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "Gatehouse/gatehouse.h"
#include "Gatehouse/list_answer.h"
#include "Gatehouse/query_compose.h"
#include "Gatehouse/records.h"
#include "Gatehouse/session.h"
#include "common/base64.h"
#include "register_file.h"
#include "support/await.h"

namespace {

using namespace orvane;
using namespace orvane::gatehouse;

// A fresh RSA key pair: the token is signed with it and checked against its public half.
struct Keys {
  std::shared_ptr<EVP_PKEY> pair{EVP_RSA_gen(2048), EVP_PKEY_free};
  std::string token;
  Keys() {
    const std::int64_t now = 1'750'000'000;
    const std::string input =
        base64url_encode(R"({"alg":"RS256","typ":"JWT"})") + "." +
        base64url_encode(R"({"sub":"u.user.orvane.local","aud":["orvane"],"roles":["console-access","user-operation"],"exp":)" +
                         std::to_string(now + 3600) + R"(,"iat":)" + std::to_string(now) + "}");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t len = 0;
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pair.get());
    EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    sig.resize(len);
    token = input + "." + base64url_encode(sig);
  }
};

void BM_TokenCheck(benchmark::State& state) {
  static Keys keys;
  const std::string cookie = "orvane_session=" + keys.token;
  const SessionRequest request{{cookie}, std::nullopt};
  for (auto _ : state) {
    auto claims = validate_session_token(request, keys.pair, 1'750'000'000);
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_TokenCheck);

// The full check of a token not seen before: parse, RS256 signature, claims.
void BM_TokenVerifyUncached(benchmark::State& state) {
  static Keys keys;
  for (auto _ : state) {
    auto claims = verify_session_token(keys.token, keys.pair.get(), 1'750'000'000);
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_TokenVerifyUncached);

// The floor of an uncached check: one RSA-2048 PKCS#1 v1.5 SHA-256 verify of
// the token's signature over its first two parts.
void BM_RawRsa2048Verify(benchmark::State& state) {
  static Keys keys;
  const std::string_view token = keys.token;
  const std::string_view signed_part = token.substr(0, token.rfind('.'));
  const std::string signature = *base64url_decode(token.substr(token.rfind('.') + 1));
  for (auto _ : state) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, keys.pair.get());
    const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                    signature.size(), reinterpret_cast<const unsigned char*>(signed_part.data()),
                                    signed_part.size());
    if (ok != 1) state.SkipWithError("the signature does not verify");
  }
}
BENCHMARK(BM_RawRsa2048Verify);

void BM_Composer(benchmark::State& state) {
  const QueryParams params = {{"end_name", "%gw%"}, {"revoked", "false"}, {"valid", "true"},
                              {"order_by", "end_name:asc,bad,uuid:desc"}, {"limit", "20"}, {"offset", "40"}};
  for (auto _ : state) {
    auto q = compose_where_order_limit(params, list_columns::END);
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_Composer);

void BM_UserListAnswer50(benchmark::State& state) {
  std::vector<User> users(50);
  for (int i = 0; i < 50; ++i) {
    users[i].uuid = "0b0e2c55-2d7a-4e61-9a0c-3f1e8c9d7b" + std::to_string(10 + i) + ".user.orvane.local";
    users[i].login_id = "user" + std::to_string(i);
    users[i].user_name = "User Number " + std::to_string(i);
    users[i].password_hash = std::string(64, 'a');
    users[i].created_at = DateTime::from_civil(2025, 3, 1, 10, 0, 0, 123'456'000);
    users[i].revoked = false;
  }
  for (auto _ : state) {
    nlohmann::json answer = {{"total_count", 50}, {"users", to_json_array(users)}};
    std::string text = dump(answer);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_UserListAnswer50);

// The same answer from the list writer (the bytes are the same).
void BM_UserListAnswer50Direct(benchmark::State& state) {
  std::vector<User> users(50);
  for (int i = 0; i < 50; ++i) {
    users[i].uuid = "0b0e2c55-2d7a-4e61-9a0c-3f1e8c9d7b" + std::to_string(10 + i) + ".user.orvane.local";
    users[i].login_id = "user" + std::to_string(i);
    users[i].user_name = "User Number " + std::to_string(i);
    users[i].password_hash = std::string(64, 'a');
    users[i].created_at = DateTime::from_civil(2025, 3, 1, 10, 0, 0, 123'456'000);
    users[i].revoked = false;
  }
  for (auto _ : state) {
    std::string text = list_body("users", 50, users);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_UserListAnswer50Direct);

// A register of 10,000 users in a temporary file, made from install/.
struct UserRegister {
  bench::RegisterFile file{user_rows()};
  std::filesystem::path dir = file.dir;
  std::shared_ptr<db::Pool> pool = *db::Pool::open(file.address());

  static std::string user_rows() {
    std::string script = "BEGIN;";
    for (int i = 1; i <= 10000; ++i) {
      script += fmt::format(
          "INSERT INTO user (uuid, login_id, user_name, password_hash, created_at, valid_from, valid_to, revoked) "
          "VALUES ('{:08}-0000-4000-8000-000000000000.user.orvane.local', 'user{:05}', 'User {:05}', 'hash', "
          "'2025-01-01 10:00:00.123', '2025-01-01 00:00:00', '2030-01-01 00:00:00', {});",
          i, i, i, i % 10 == 0 ? 1 : 0);
    }
    return script + "COMMIT;";
  }
};

// The work of GET /user between the session check and the answer: compose,
// count, read the page of 50 rows.
void BM_UserListQuery10k(benchmark::State& state) {
  static UserRegister reg;
  const Gatehouse gatehouse(reg.pool, *CertificateManager::create("sqlite:" + (reg.dir / "register.db").string()),
                            Authority{}, "");
  const QueryParams params = {{"limit", "50"}};
  for (auto _ : state) {
    auto page = test::await(gatehouse.listup_users(params));
    if (!page || page->rows.size() != 50) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_UserListQuery10k);

// The same with a pattern filter and a sort over the whole table.
void BM_UserListFilteredSorted10k(benchmark::State& state) {
  static UserRegister reg;
  const Gatehouse gatehouse(reg.pool, *CertificateManager::create("sqlite:" + (reg.dir / "register.db").string()),
                            Authority{}, "");
  const QueryParams params = {{"login_id", "user0%"}, {"revoked", "false"}, {"order_by", "user_name:desc"},
                              {"limit", "50"}, {"offset", "100"}};
  for (auto _ : state) {
    auto page = test::await(gatehouse.listup_users(params));
    if (!page) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_UserListFilteredSorted10k);

}  // namespace

BENCHMARK_MAIN();
