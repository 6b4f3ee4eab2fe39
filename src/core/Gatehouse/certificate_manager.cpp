/*
 * Implements the certificate authority with OpenSSL. build_certificate assembles and signs X.509
 * v3 certificates from a CertificateProfile, and new_key_and_certificate pairs one with a fresh
 * P-256 key as PEM. issue_certificate and create_authority then wrap the result in a row record.
 * Signing goes through get_ca_cert, which keeps the last parsed issuer in a process-wide cache
 * under a mutex and hands out reference-counted copies. Storing is separate from issuing:
 * certificate_insert and certificate_values feed either a direct execute on a pool or lease, or
 * the awaited write in issue_and_store. load_or_create_authority finds or makes the active
 * authority and assembles the CA bundle.
 */
#include "Gatehouse/certificate_manager.h"

#include <fmt/format.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "Gatehouse/records.h"
#include "Gatehouse/register_statements.h"
#include "common/crypto.h"
#include "common/identifiers.h"
#include "common/text.h"

namespace orvane::gatehouse {

namespace {

// Turns the validity constants into seconds: 365 days are 31,536,000 s and 3650 days are
// 315,360,000 s.
constexpr std::int64_t SECONDS_PER_DAY = 86400;

// What a new certificate says about itself; the same shape serves the
// authority's own certificate and the certificates it issues.
struct CertificateProfile {
  // Written both as the subject common name and as the single DNS alternative name.
  std::string common_name;
  std::uint64_t serial = 0;
  DateTime not_before;
  DateTime not_after;
  // Only true adds the critical basic constraints and the keyCertSign/cRLSign key usage.
  bool is_ca = false;
};

// X509_add1_ext_i2d encodes `value` into a new extension and leaves `value` with the caller, so
// each caller frees its own structure afterwards.
Status add_extension(X509* cert, int nid, void* value, bool critical) {
  if (X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1) {
    return fail(crypto::last_error("cannot add a certificate extension"));
  }
  return {};
}

Status add_dns_name(X509* cert, const std::string& name) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  GENERAL_NAME* entry = GENERAL_NAME_new();
  ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
  // Any failed allocation or copy frees all three pieces (OpenSSL's free functions accept null)
  // and reports the OpenSSL error.
  if (names == nullptr || entry == nullptr || dns == nullptr ||
      ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size())) != 1) {
    ASN1_IA5STRING_free(dns);
    GENERAL_NAME_free(entry);
    sk_GENERAL_NAME_free(names);
    return fail(crypto::last_error("cannot build the alternative name"));
  }
  // After set0 the entry owns `dns`, and after the push the stack owns the entry, so freeing the
  // stack below releases all of them.
  GENERAL_NAME_set0_value(entry, GEN_DNS, dns);
  sk_GENERAL_NAME_push(names, entry);
  Status status = add_extension(cert, NID_subject_alt_name, names, false);
  GENERAL_NAMES_free(names);
  return status;
}

Status add_ca_constraint(X509* cert) {
  BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
  if (bc == nullptr) return fail(crypto::last_error("cannot build the basic constraints"));
  // Setting only `ca` leaves the path length field empty.
  bc->ca = 0xFF;  // no path length limit
  Status status = add_extension(cert, NID_basic_constraints, bc, true);
  BASIC_CONSTRAINTS_free(bc);
  if (!status) return status;
  // Strict verifiers refuse what an authority without keyCertSign has signed.
  X509_EXTENSION* usage = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, "critical,keyCertSign,cRLSign");
  // X509_add_ext stores a copy, so the built extension is freed whether adding it worked or not.
  if (usage == nullptr || X509_add_ext(cert, usage, -1) != 1) status = fail(crypto::last_error("cannot add the key usage"));
  X509_EXTENSION_free(usage);
  return status;
}

// Adds a hashed subject key identifier. For an issued certificate it also adds an authority key
// identifier taken from the issuer's own. The context names the issuer so that "keyid" can find
// the issuer's identifier.
Status add_key_identifiers(X509* cert, X509* issuer) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ski = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_key_identifier, "hash");
  if (ski == nullptr || X509_add_ext(cert, ski, -1) != 1) {
    X509_EXTENSION_free(ski);
    return fail(crypto::last_error("cannot add the subject key identifier"));
  }
  X509_EXTENSION_free(ski);
  // A self-signed certificate is passed as its own issuer and gets no authority key identifier.
  if (issuer == cert) return {};
  // An authority without a subject key identifier of its own gives its
  // certificates none to refer to; they are still found by issuer name.
  X509_EXTENSION* aki = X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid");
  if (aki == nullptr) {
    // The error of the failed build is fetched and dropped, and the certificate goes on without
    // the extension.
    crypto::last_error();
    return {};
  }
  const int added = X509_add_ext(cert, aki, -1);
  X509_EXTENSION_free(aki);
  if (added != 1) return fail(crypto::last_error("cannot add the authority key identifier"));
  return {};
}

// Builds and signs a version 3 certificate for `subject_key`. With no
// `issuer` the certificate is self-signed (its issuer name is its subject).
Result<crypto::X509Ptr> build_certificate(const CertificateProfile& profile, EVP_PKEY* subject_key, X509* issuer,
                                          EVP_PKEY* signing_key) {
  crypto::X509Ptr cert(X509_new());
  // `cert` owns the certificate, so each early return below releases it.
  if (!cert) return fail(crypto::last_error("cannot allocate a certificate"));
  X509* x = cert.get();
  ASN1_INTEGER* serial = X509_get_serialNumber(x);
  X509_NAME* subject = X509_get_subject_name(x);
  // The length -1 passed below makes OpenSSL read the name up to its terminating NUL.
  const auto* cn = reinterpret_cast<const unsigned char*>(profile.common_name.c_str());
  // A single chained test: the first call that fails skips the rest and gives one generic error.
  // The common name goes in before the issuer name is set, because a self-signed certificate
  // copies its own subject as issuer.
  if (X509_set_version(x, X509_VERSION_3) != 1 || ASN1_INTEGER_set_uint64(serial, profile.serial) != 1 ||
      X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8, cn, -1, -1, 0) != 1 ||
      X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : subject) != 1 ||
      ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(profile.not_before.seconds)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(profile.not_after.seconds)) == nullptr ||
      X509_set_pubkey(x, subject_key) != 1) {
    return fail(crypto::last_error("cannot fill the certificate"));
  }
  if (auto s = add_dns_name(x, profile.common_name); !s) return std::unexpected(s.error());
  if (profile.is_ca) {
    if (auto s = add_ca_constraint(x); !s) return std::unexpected(s.error());
  }
  // Needs the public key set above, because the subject identifier is a hash of it.
  if (auto s = add_key_identifiers(x, issuer != nullptr ? issuer : x); !s) return std::unexpected(s.error());
  // Signing comes last because any change made to the certificate afterwards would not be covered
  // by the signature; X509_sign returns 0 or less on failure.
  if (X509_sign(x, signing_key, EVP_sha256()) <= 0) return fail(crypto::last_error("cannot sign the certificate"));
  return cert;
}


// A new P-256 key and its certificate for `profile`, signed by `issuer` with
// `issuer_key` (self-signed when `issuer` is null), both as PEM text.
struct KeyAndCertificatePem {
  std::string key;
  std::string certificate;
};
Result<KeyAndCertificatePem> new_key_and_certificate(const CertificateProfile& profile, X509* issuer,
                                                     EVP_PKEY* issuer_key) {
  auto key = crypto::generate_p256_key();
  if (!key) return std::unexpected(key.error());
  // The fresh key is always the subject key; with no issuer it also signs, and `issuer_key` is not
  // used.
  auto cert = build_certificate(profile, key->get(), issuer, issuer ? issuer_key : key->get());
  if (!cert) return std::unexpected(cert.error());
  // Both texts come back as PEM with OpenSSL's line ends; the callers convert them to CR LF.
  auto key_pem = crypto::private_key_pkcs8_pem(key->get());
  if (!key_pem) return std::unexpected(key_pem.error());
  auto cert_pem = crypto::certificate_pem(cert->get());
  if (!cert_pem) return std::unexpected(cert_pem.error());
  return KeyAndCertificatePem{std::move(*key_pem), std::move(*cert_pem)};
}

}  // namespace

// Takes the first ten characters of format_json, read as YYYY-MM-DD, and drops the dashes at
// positions 4 and 7, leaving eight digits after the prefix.
std::string authority_common_name(const DateTime& now) {
  const std::string date = format_json(now).substr(0, 10);  // YYYY-MM-DD
  return "Orvane Center CA " + date.substr(0, 4) + date.substr(5, 2) + date.substr(8, 2);
}

// Always eight pairs: shifts 56, 48, …, 0 take each byte from the top, so 0x0102 gives
// "00:00:00:00:00:00:01:02", 23 characters in all.
std::string serial_text(std::uint64_t serial) {
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8) {
    if (!out.empty()) out += ':';
    out += fmt::format("{:02x}", (serial >> shift) & 0xFF);
  }
  return out;
}

// Packs eight random bytes big-endian into 64 bits and clears the top bit. It draws again only
// when the result is zero, for example when the bytes are 0x80 followed by seven zero bytes. A
// failure of the random source is returned at once.
Result<std::uint64_t> new_serial_number() {
  for (;;) {
    auto bytes = crypto::random_bytes(8);
    if (!bytes) return std::unexpected(bytes.error());
    std::uint64_t serial = 0;
    for (unsigned char b : *bytes) serial = (serial << 8) | b;
    serial &= 0x7FFF'FFFF'FFFF'FFFFULL;  // positive in DER and in a signed 64-bit reading
    if (serial != 0) return serial;
  }
}

namespace {

// The issuer last read, by its exact texts. Reading a key or a certificate
// runs OpenSSL's decoder lookups, whose locks every issuing thread contends
// for; the same texts always give the same issuer, which signing only reads.
struct ReadIssuer {
  // The exact texts the cached objects were parsed from; a hit needs both to match.
  std::string certificate_pem;
  std::string private_key_pem;
  // Owned by the cache; callers receive extra references through shared_copy.
  crypto::X509Ptr certificate;
  crypto::PkeyPtr key;
};

// Never destroyed: at exit OpenSSL's own cleanup may already have run.
std::mutex& read_issuer_mutex = *new std::mutex;
// Every read and write of it happens with read_issuer_mutex held.
ReadIssuer& read_issuer = *new ReadIssuer;

// Raises the reference count of the cached certificate and key once each. The returned owning
// pointers and the cache then each release their own reference, so a caller's copy stays valid
// after the cache is replaced. Called only with the mutex held.
Issuer shared_copy(const ReadIssuer& read) {
  X509_up_ref(read.certificate.get());
  EVP_PKEY_up_ref(read.key.get());
  return Issuer{crypto::X509Ptr(read.certificate.get()), crypto::PkeyPtr(read.key.get())};
}

}  // namespace

Result<Issuer> CertificateManager::get_ca_cert(std::string_view ca_certificate_pem,
                                               std::string_view ca_private_key_pem) {
  {
    std::lock_guard lock(read_issuer_mutex);
    // An empty cache has a null certificate and never matches.
    if (read_issuer.certificate && read_issuer.certificate_pem == ca_certificate_pem &&
        read_issuer.private_key_pem == ca_private_key_pem) {
      return shared_copy(read_issuer);
    }
  }
  // Parsing runs outside the lock so other threads are not held up. Two threads that miss at once
  // may both parse, and the later store replaces the earlier one.
  auto issuer = read_ca_cert(ca_certificate_pem, ca_private_key_pem);
  // A failed read leaves the cache as it was.
  if (!issuer) return issuer;
  std::lock_guard lock(read_issuer_mutex);
  // Assigning drops the cache's references to the previous issuer; copies already handed out keep
  // theirs.
  read_issuer = ReadIssuer{std::string(ca_certificate_pem), std::string(ca_private_key_pem),
                           std::move(issuer->certificate), std::move(issuer->key)};
  return shared_copy(read_issuer);
}

Result<Issuer> CertificateManager::read_ca_cert(std::string_view ca_certificate_pem,
                                                std::string_view ca_private_key_pem) {
  // Checks run in order: the certificate parses and is signed with ECDSA and SHA-256, the key
  // parses, is EC on prime256v1 and matches the certificate. The first failure gives its own
  // message.
  auto cert = crypto::read_certificate_pem(ca_certificate_pem);
  if (!cert) return fail("Cannot read the authority certificate: " + cert.error().message);
  if (X509_get_signature_nid(cert->get()) != NID_ecdsa_with_SHA256) {
    return fail("The authority certificate is not signed with ECDSA and SHA-256");
  }
  auto key = crypto::read_private_key_pem(ca_private_key_pem);
  if (!key) return fail("Cannot read the authority key: " + key.error().message);
  char group[32] = {};
  if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_EC ||
      EVP_PKEY_get_group_name(key->get(), group, sizeof group, nullptr) != 1 || std::string_view(group) != "prime256v1") {
    // The OpenSSL error is fetched and dropped so the fixed message stands alone.
    crypto::last_error();
    return fail("The authority key is not a P-256 key");
  }
  if (X509_check_private_key(cert->get(), key->get()) != 1) {
    crypto::last_error();
    return fail("The authority key does not belong to the authority certificate");
  }
  return Issuer{std::move(*cert), std::move(*key)};
}

Result<IssuedCertificate> issue_certificate(CertificateKind kind, const Authority& authority,
                                            std::string_view common_name, std::string_view created_by,
                                            std::optional<std::string> previous_uuid, const DateTime& now) {
  // Drops the fraction of `now`, so validity and creation times are whole seconds, as stored.
  const DateTime start{now.seconds, 0};
  // Parsed or taken from the cache; a failure here comes before any serial or key is made.
  auto issuer = CertificateManager::get_ca_cert(authority.certificate, authority.private_key);
  if (!issuer) return std::unexpected(issuer.error());
  auto serial = new_serial_number();
  if (!serial) return std::unexpected(serial.error());
  const CertificateProfile profile{
      .common_name = std::string(common_name),
      .serial = *serial,
      .not_before = start,
      .not_after = {start.seconds + ISSUED_VALIDITY_DAYS * SECONDS_PER_DAY, 0},
      .is_ca = false,
  };
  // Signed with the authority's key, with the authority's subject as issuer name.
  auto pems = new_key_and_certificate(profile, issuer->certificate.get(), issuer->key.get());
  if (!pems) return std::unexpected(pems.error());

  // The row's UUID is drawn only after the key and certificate exist.
  auto uuid = new_uuid_v4();
  if (!uuid) return std::unexpected(uuid.error());

  // Both PEM texts are converted to CR LF. The private key rides along in the record, but
  // certificate_values never binds it. created_at equals valid_from.
  return IssuedCertificate{
      .kind = kind,
      .certificate =
          ClientCertificate{
              .uuid = std::move(*uuid),
              .authority_uuid = authority.uuid,
              .common_name = profile.common_name,
              .private_key = crypto::to_crlf(pems->key),
              .certificate = crypto::to_crlf(pems->certificate),
              .algorithm = std::string(CERTIFICATE_ALGORITHM),
              .valid_from = profile.not_before,
              .valid_to = profile.not_after,
              .created_at = start,
              .revoked = false,
              .created_by = std::string(created_by),
              .revoked_at = std::nullopt,
              .revoked_by = std::nullopt,
              .previous_uuid = std::move(previous_uuid),
          },
      .serial_number = serial_text(profile.serial),
  };
}

Result<IssuedCertificate> issue_certificate(CertificateKind kind, const Authority& authority,
                                            std::string_view common_name, std::string_view created_by,
                                            std::optional<std::string> previous_uuid) {
  // The same issue, with the current UTC time as `now`.
  return issue_certificate(kind, authority, common_name, created_by, std::move(previous_uuid), now_utc());
}

// Picks the word by kind: a server certificate failing with text X gives "Error storing server
// certificate in database: X".
Error storing_error(const IssuedCertificate& issued, const Error& error) {
  return Error{fmt::format("Error storing {} certificate in database: {}",
                           issued.kind == CertificateKind::Client ? "client" : "server", error.message)};
}

std::string certificate_insert(const IssuedCertificate& issued) {
  // The table follows the kind; both tables take the same CERTIFICATE_COLUMNS.
  return insert_statement(issued.kind == CertificateKind::Client ? "client_certificate" : "server_certificate",
                          CERTIFICATE_COLUMNS);
}

// Twelve values whose positions must line up with CERTIFICATE_COLUMNS. The private key is left
// out, revoked is always false, the three times are bound as format_json text, and previous_uuid
// is bound as given, present or absent.
std::vector<db::Value> certificate_values(const IssuedCertificate& issued) {
  const ClientCertificate& c = issued.certificate;
  return {db::bind(c.uuid),         db::bind(c.authority_uuid),         db::bind(c.common_name),
          db::bind(c.algorithm),    db::bind(c.certificate),            db::bind(issued.serial_number),
          db::bind(format_json(c.valid_from)), db::bind(format_json(c.valid_to)), db::bind(false),
          db::bind(format_json(c.created_at)), db::bind(c.created_by), db::bind(c.previous_uuid)};
}

namespace {

// Shared by both store_certificate forms; Connection only needs an execute that takes a statement
// and values.
template <class Connection>
Status insert_certificate_row(Connection& db, const IssuedCertificate& issued) {
  auto inserted = db.execute(certificate_insert(issued), certificate_values(issued));
  if (!inserted) return std::unexpected(storing_error(issued, inserted.error()));
  return {};
}

}  // namespace

Status store_certificate(db::Pool& pool, const IssuedCertificate& issued) {
  return insert_certificate_row(pool, issued);
}

Status store_certificate(db::Pool::Lease& connection, const IssuedCertificate& issued) {
  return insert_certificate_row(connection, issued);
}

namespace {

// Issues first, so a failed issue returns before any write is queued.
db::Task<Result<ClientCertificate>> issue_and_store(db::Pool& pool, CertificateKind kind,
                                                    const Authority& authority, std::string_view common_name,
                                                    std::string_view created_by,
                                                    std::optional<std::string> previous_uuid) {
  auto issued = issue_certificate(kind, authority, common_name, created_by, std::move(previous_uuid));
  if (!issued) co_return std::unexpected(issued.error());
  // One write of its own on the pool's write queue.
  const std::string statement = certificate_insert(*issued);
  const std::vector<db::Value> values = certificate_values(*issued);
  auto stored = co_await pool.co_execute(statement, values);
  if (!stored) co_return std::unexpected(storing_error(*issued, stored.error()));
  // Hands back the row record together with the new private key.
  co_return std::move(issued->certificate);
}

}  // namespace

db::Task<Result<ClientCertificate>> CertificateManager::create_client_certificate(
    const Authority& authority, std::string_view common_name, std::string_view created_by,
    std::optional<std::string> previous_uuid) const {
  co_return co_await issue_and_store(*pool_, CertificateKind::Client, authority, common_name, created_by,
                                     std::move(previous_uuid));
}

// Differs from the client form only in kind, which picks the table and the error wording.
db::Task<Result<ClientCertificate>> CertificateManager::create_server_certificate(
    const Authority& authority, std::string_view common_name, std::string_view created_by,
    std::optional<std::string> previous_uuid) const {
  co_return co_await issue_and_store(*pool_, CertificateKind::Server, authority, common_name, created_by,
                                     std::move(previous_uuid));
}

// Each manager opens a pool of its own on the address.
Result<CertificateManager> CertificateManager::create(std::string_view database_address) {
  auto pool = db::Pool::open(database_address);
  if (!pool) return std::unexpected(pool.error());
  return CertificateManager(std::move(*pool));
}

Result<Authority> CertificateManager::create_authority(std::string_view common_name, std::string_view created_by,
                                                        std::optional<std::string> previous_uuid) {
  // Whole seconds, as with issued certificates.
  const DateTime now{now_utc().seconds, 0};
  CertificateProfile profile{
      .common_name = std::string(common_name),
      .serial = 0,
      .not_before = now,
      .not_after = {now.seconds + AUTHORITY_VALIDITY_DAYS * SECONDS_PER_DAY, 0},
      .is_ca = true,
  };
  // The serial is drawn after the profile is set; a failure here creates nothing.
  auto serial = new_serial_number();
  if (!serial) return std::unexpected(serial.error());
  profile.serial = *serial;

  // A null issuer and key make new_key_and_certificate sign with the fresh key, giving a
  // self-signed CA certificate.
  auto pems = new_key_and_certificate(profile, nullptr, nullptr);
  if (!pems) return std::unexpected(pems.error());

  auto uuid = new_uuid_v4();
  if (!uuid) return std::unexpected(uuid.error());

  // Unlike the issued certificates, the authority row keeps its private key, in CR LF PEM.
  Authority a{
      .uuid = std::move(*uuid),
      .common_name = profile.common_name,
      .algorithm = std::string(CERTIFICATE_ALGORITHM),
      .private_key = crypto::to_crlf(pems->key),
      .certificate = crypto::to_crlf(pems->certificate),
      .valid_from = profile.not_before,
      .valid_to = profile.not_after,
      .revoked = false,
      .created_at = now,
      .created_by = std::string(created_by),
      .revoked_at = std::nullopt,
      .revoked_by = std::nullopt,
      .previous_uuid = std::move(previous_uuid),
  };
  // Runs directly on the manager's pool with twelve values in the order of AUTHORITY_COLUMNS,
  // revoked bound as false. If the insert fails, the key and certificate made above are discarded.
  auto inserted = pool_->execute(
      insert_statement("authority", AUTHORITY_COLUMNS),
      {db::bind(a.uuid), db::bind(a.common_name), db::bind(a.algorithm), db::bind(a.private_key),
       db::bind(a.certificate), db::bind(serial_text(profile.serial)), db::bind(format_json(a.valid_from)),
       db::bind(format_json(a.valid_to)), db::bind(false), db::bind(format_json(a.created_at)),
       db::bind(a.created_by), db::bind(a.previous_uuid)});
  if (!inserted) return fail("Error storing authority in database: " + inserted.error().message);
  return a;
}

std::expected<CaState, CaStartupError> load_or_create_authority(db::Pool& main_pool, CertificateManager& manager) {
  using Kind = CaStartupError::Kind;
  // Zero or one row; an error here ends start-up before anything is created.
  auto row = main_pool.query_optional(SELECT_CURRENT_AUTHORITY);
  if (!row) return std::unexpected(CaStartupError{Kind::Database, row.error().message});

  CaState state;
  // A found row is only read into the record; nothing here parses it as a signer.
  if (*row) {
    auto current = read_row<Authority>(**row);
    if (!current) return std::unexpected(CaStartupError{Kind::Database, current.error().message});
    state.current_authority = std::move(*current);
  } else {
    // Reached only when the query succeeded and found no row.
    auto created = manager.create_authority(authority_common_name(now_utc()), SERVER_ACCOUNT, std::nullopt);
    if (!created) {
      return std::unexpected(CaStartupError{Kind::Creation, "Failed to create CA certificate: " + created.error().message});
    }
    state.current_authority = std::move(*created);
  }

  // Fallback bundle: the current certificate, untrimmed. It is kept when the active-authority
  // query fails or any of its rows cannot be read.
  state.ca_bundle = state.current_authority.certificate;
  if (auto rows = main_pool.query(SELECT_ACTIVE_AUTHORITIES)) {
    std::string bundle;
    bool readable = true;
    // Each certificate is trimmed of surrounding whitespace, including its CR LF ends, and the
    // certificates are joined with one newline, so rows A and B give "A\nB". With zero rows the
    // bundle becomes empty.
    for (std::size_t i = 0; i < rows->size(); ++i) {
      auto a = read_row<Authority>((*rows)[i]);
      // One unreadable row discards the whole rebuilt bundle.
      if (!a) {
        readable = false;
        break;
      }
      if (i > 0) bundle += '\n';
      bundle += trim(a->certificate, " \t\r\n\f\v");
    }
    if (readable) state.ca_bundle = std::move(bundle);
  }
  return state;
}

}  // namespace orvane::gatehouse
