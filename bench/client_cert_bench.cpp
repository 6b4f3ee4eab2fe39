// Client-certificate costs: the raw signature check of an issued P-256
// certificate (X509_verify with the authority's key), the whole in-process
// check validate_client_cert on a register of 10,000 ends, and issuing a
// certificate without storing it.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "Gatehouse/bootstrap_certificates.h"
#include "Gatehouse/certificate_manager.h"
#include "Gatehouse/client_cert.h"
#include "common/base64.h"
#include "common/crypto.h"
#include "register_file.h"
#include "support/await.h"

namespace {

using namespace orvane;
using namespace orvane::gatehouse;

constexpr const char* NODE = "6f1c2b9e-4d3a-4c1e-9b7a-2e5d8c0f1a34.end.orvane.local";
constexpr int OTHER_ENDS = 10000;

// A register made from install/ with its authority, 10,000 ends with one
// certificate row each, and the benchmark's own end with `renewals` + 1
// certificates, the newest of which it presents.
struct CertificateRegister {
  bench::RegisterFile file;
  std::shared_ptr<db::Pool> pool;
  Authority authority;
  std::string presented;  // PEM of the newest certificate of NODE

  explicit CertificateRegister(int renewals) {
    const std::string address = file.address();
    pool = *db::Pool::open(address);
    auto manager = *CertificateManager::create(address);
    authority = load_or_create_authority(*pool, manager)->current_authority;
    for (int i = 0; i <= renewals; ++i) {
      presented = test::await(manager.create_client_certificate(authority, NODE, SERVER_ACCOUNT, std::nullopt))->certificate;
    }
    // Other ends' rows: their common names differ, so their certificate text does not matter here.
    auto lease = *pool->acquire();
    (void)lease.execute("BEGIN");
    for (int i = 0; i < OTHER_ENDS; ++i) {
      (void)lease.execute(
          "INSERT INTO client_certificate (uuid, authority_uuid, common_name, algorithm, certificate, serial_number, "
          "valid_from, valid_to, revoked, created_at, created_by) SELECT ?, authority_uuid, ?, algorithm, "
          "certificate, serial_number, valid_from, valid_to, revoked, created_at, created_by FROM client_certificate "
          "WHERE common_name = ? LIMIT 1",
          {db::bind(fmt::format("row-{}", i)), db::bind(fmt::format("{:08}-0000-4000-8000-000000000000.end.orvane.local", i)),
           db::bind(NODE)});
    }
    (void)lease.execute("COMMIT");
  }
};

CertificateRegister& register_with(int renewals) {
  static CertificateRegister one(0);
  static CertificateRegister five(4);
  return renewals == 0 ? one : five;
}

void BM_RawX509VerifyP256(benchmark::State& state) {
  CertificateRegister& reg = register_with(0);
  auto cert = crypto::read_certificate_pem(reg.presented);
  auto ca = crypto::read_certificate_pem(reg.authority.certificate);
  EVP_PKEY* ca_key = X509_get0_pubkey(ca->get());
  for (auto _ : state) {
    if (X509_verify(cert->get(), ca_key) != 1) state.SkipWithError("does not verify");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawX509VerifyP256)->Threads(1)->Threads(4)->UseRealTime();

// Header to identity: decoding, bootstrap comparison, name, the two table
// queries, the row checks and the signature. Arg: earlier certificates of the
// same end (rows that hold another certificate).
void BM_ValidateClientCert(benchmark::State& state) {
  CertificateRegister& reg = register_with(static_cast<int>(state.range(0)));
  const std::string header = base64_encode(reg.presented);
  const std::string expected = std::string("cert:") + NODE;
  for (auto _ : state) {
    auto identity = validate_client_cert(header, false, *reg.pool);
    if (!identity || *identity != expected) state.SkipWithError("refused");
    benchmark::DoNotOptimize(identity);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateClientCert)->Arg(0)->Arg(4)->Threads(1)->Threads(4)->UseRealTime();

// A bootstrap certificate: no database and no signature.
void BM_ValidateBootstrapCert(benchmark::State& state) {
  CertificateRegister& reg = register_with(0);
  const std::string bootstrap = base64_encode(EMBEDDED_END_CERTIFICATE);
  for (auto _ : state) {
    auto identity = validate_client_cert(bootstrap, true, *reg.pool);
    if (!identity) state.SkipWithError("refused");
    benchmark::DoNotOptimize(identity);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateBootstrapCert);

// Key pair, authority rebuilt from its texts, signed certificate and PEM texts; nothing stored.
void BM_IssueCertificate(benchmark::State& state) {
  CertificateRegister& reg = register_with(0);
  for (auto _ : state) {
    auto issued = issue_certificate(CertificateKind::Client, reg.authority, NODE, SERVER_ACCOUNT, std::nullopt);
    if (!issued) state.SkipWithError("issue failed");
    benchmark::DoNotOptimize(issued);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IssueCertificate);

}  // namespace

BENCHMARK_MAIN();
