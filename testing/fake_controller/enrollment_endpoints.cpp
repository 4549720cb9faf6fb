/*
 * Plays the controller's enrollment endpoints: enrolling by token, by discovery with a later
 * claim, and renewing. Each POST is parsed and checked against what its path expects, and faults
 * are noted as problems rather than refused. The next scripted answer for the path, or a default
 * that issues or renews a certificate, then builds the reply. Answers run with the mutex released,
 * because they call back to sign CSRs and set the claim secret. A claim builds on earlier steps:
 * its secret comes from pending() and its key from the last discovery request.
 */
#include "fake_controller/enrollment_endpoints.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace tlvn::testing {
namespace {

using Json = nlohmann::ordered_json;

// Frees an OpenSSL object at the end of its scope, so early returns and throws release it too.
// Null is allowed and tests false. Copying is deleted because two owners would free the same
// pointer.
template <class T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  explicit Owned(T* q) : p(q) {}
  ~Owned() {
    if (p) Free(p);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  T* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};
using Bio = Owned<BIO, BIO_free_all>;
using Pkey = Owned<EVP_PKEY, EVP_PKEY_free>;
using Req = Owned<X509_REQ, X509_REQ_free>;
using Cert = Owned<X509, X509_free>;

// The BIO reads the caller's bytes in place without copying them, so the text must outlive it.
Bio mem_bio(std::string_view text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

std::string spki_der(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer itself, which is why it is copied and freed
  // here.
  const int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

// Writes no padding characters. Six bits leave at a time, and a remainder is filled with zero bits
// on the right: the single byte 0xff gives "_w", and 32 bytes give 43 characters. Old bits shifted
// out of acc have already been written.
std::string base64url(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    acc = (acc << 8) | data[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3f];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3f];
  return out;
}

// The pin covers the public key alone, so a certificate reissued for the same key keeps its pin.
std::string pin_of_spki(const std::string& der) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha256(), nullptr);
  return base64url(digest, len);
}

std::string reason_phrase(unsigned status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    default:
      return "";
  }
}

std::size_t decimal_digits(std::size_t n) {
  std::size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

// The body length whose whole reply the node counts as `total` bytes: a head
// of 17 + reason + (name + value + 4) per header, Content-Length included.
std::size_t body_length_for(std::size_t total, const HttpReply& reply) {
  std::size_t fixed = 17 + reason_phrase(reply.status).size() + 12 + 4 + reply.content_type.size() + 14 + 4;
  for (const auto& [k, v] : reply.headers) fixed += k.size() + v.size() + 4;
  // The length's own digits are part of the head, so each digit count is tried until the body it
  // leaves has just that many. For status 200, application/json and no extra headers, fixed is 69:
  // a total of 1000 gives 928, as 1000 - 69 - 3 has three digits. A total of 171 has no solution,
  // since two digits leave 100 and three leave 99, and it throws.
  for (std::size_t digits = 1; digits < 12; ++digits) {
    if (total < fixed + digits) break;
    const std::size_t body = total - fixed - digits;
    if (decimal_digits(body) == digits) return body;
  }
  throw std::runtime_error("no body length gives that reply size");
}

std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  if (j.is_object())
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
  return out;
}

// A missing key, a value that is not text and a non-object all read as empty, so callers can
// compare without checking the shape first.
std::string text_of(const Json& j, const char* key) {
  if (!j.is_object()) return {};
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Takes lower-case hex only. Index 14 is the version digit and index 19 the variant digit, which
// must be 8, 9, a or b.
bool is_uuid_v4(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

}  // namespace

struct FakeEnrollment::Impl {
  // Not owned: the TestPki given to the constructor must outlive this state.
  const TestPki* pki = nullptr;
  std::string request_id;
  std::string ca_pin;
  mutable std::mutex mu;
  std::map<std::string, std::deque<EnrollmentAnswer>, std::less<>> scripts;
  std::optional<std::string> token;
  std::optional<std::string> cluster;
  // Set when a pending() answer runs; claims are checked against it.
  std::string claim_secret;
  // The DER public keys sign_csr() has certified; mutable because that method is const.
  mutable std::set<std::string> issued_keys;
  std::vector<EnrollmentCall> calls;
};

FakeEnrollment::FakeEnrollment(FakeController& controller, const TestPki& pki, std::string request_id)
    : impl_(std::make_shared<Impl>()) {
  impl_->pki = &pki;
  impl_->request_id = std::move(request_id);
  impl_->ca_pin = spki_pin_of_cert_pem(pki.ca_pem());
  // claim_path() is built from request_id, so the id has to be stored before this line.
  const std::string paths[] = {std::string(kEnrollPath), std::string(kDiscoveryPath), claim_path(),
                               std::string(kRenewPath)};
  for (const auto& path : paths) {
    // The handler runs on the controller's thread; the fake outlives it only
    // as long as the test keeps both, so hold the state, not `this`.
    std::weak_ptr<Impl> weak = impl_;
    controller.on_http("POST", path, [this, weak, path](const HttpRequestRecord& request) -> HttpReply {
      auto impl = weak.lock();
      // The route can still be registered after the fake is gone; such a request gets 503.
      if (!impl) return {503, "{}"};
      EnrollmentCall call;
      call.path = path;
      call.request = request;
      // Parsing throws nothing here: text that is not JSON becomes null, the object check below
      // reports it, and the answer still runs.
      call.body = Json::parse(request.body, nullptr, false);
      if (call.body.is_discarded()) call.body = Json();
      call.keys = keys_of(call.body);
      if (call.body.is_object() && call.body.contains("csr") && call.body["csr"].is_string())
        call.csr_pem = call.body["csr"].get<std::string>();

      auto& problems = call.problems;
      bool json_type = false;
      // The value must match exactly, so "application/json; charset=utf-8" counts as a problem.
      for (const auto& [k, v] : request.headers)
        if (k == "Content-Type" || k == "content-type") json_type = v == "application/json";
      if (!json_type) problems.push_back("content-type is not application/json");
      if (!call.body.is_object()) problems.push_back("body is not a JSON object");
      for (const auto& k : call.keys)
        if (!call.body[k].is_string() && k != "metadata") problems.push_back("`" + k + "` is not a text");

      std::vector<std::string> want;
      EnrollmentAnswer answer;
      {
        std::lock_guard lock(impl->mu);
        if (path == kEnrollPath) {
          want = {"csr", "token", "installation_id"};
          if (impl->token && text_of(call.body, "token") != *impl->token) problems.push_back("token differs");
        } else if (path == kDiscoveryPath) {
          want = {"csr", "cluster", "installation_id", "metadata"};
          if (impl->cluster && text_of(call.body, "cluster") != *impl->cluster) problems.push_back("cluster differs");
          const auto meta = call.body.is_object() && call.body.contains("metadata") ? call.body["metadata"] : Json();
          if (keys_of(meta) != std::vector<std::string>{"hostname", "display_name", "gpu_summary"})
            problems.push_back("metadata keys " + join(keys_of(meta)));
        } else if (path == kRenewPath) {
          want = {"csr"};
        } else {
          want = {"claim_secret"};
          if (text_of(call.body, "claim_secret") != impl->claim_secret) problems.push_back("claim secret differs");
        }
        // Compared as ordered lists: ordered_json keeps the order in the request, so the right
        // keys in another order are a problem too.
        if (call.keys != want) problems.push_back("keys " + join(call.keys) + ", expected " + join(want));
        if (call.body.contains("installation_id") && !is_uuid_v4(text_of(call.body, "installation_id")))
          problems.push_back("installation_id is not a version-4 UUID");

        if (!call.csr_pem.empty()) {
          auto bio = mem_bio(call.csr_pem);
          Req req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
          EVP_PKEY* pub = req ? X509_REQ_get0_pubkey(req.get()) : nullptr;
          // A CSR is signed with the private half of the key it carries, so checking it against
          // its own public key shows that the sender holds that private key.
          if (!pub || X509_REQ_verify(req.get(), pub) != 1) {
            problems.push_back("CSR does not parse or its signature does not hold");
          } else {
            call.csr_public_key_der = spki_der(pub);
            if (path == kRenewPath && !impl->issued_keys.contains(call.csr_public_key_der))
              problems.push_back("renewal CSR is for a key that holds no certificate of this controller");
          }
        } else if (path != claim_path()) {
          problems.push_back("no CSR");
        }

        // Each scripted answer serves one request. Once the script is spent the defaults take
        // over, so an unscripted claim is issued at once.
        if (auto it = impl->scripts.find(path); it != impl->scripts.end() && !it->second.empty()) {
          answer = std::move(it->second.front());
          it->second.pop_front();
        } else if (path == kRenewPath) {
          answer = renew();
        } else {
          answer = issue();
        }
        // Recorded before the answer runs, so calls() already lists this request while its reply
        // is being built.
        impl->calls.push_back(call);
      }
      // Outside the lock: answers call back into the fake (signing, the claim secret).
      return answer(call, *this);
    });
  }
}

FakeEnrollment::~FakeEnrollment() = default;

std::string FakeEnrollment::claim_path() const { return "/enroll/requests/" + impl_->request_id + "/claim"; }

// Replaces the answers still queued for the path instead of adding to them. The path must equal a
// registered one, so use claim_path() for claims; answers under another path are never taken.
void FakeEnrollment::script(std::string_view path, std::vector<EnrollmentAnswer> answers) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[std::string(path)] = std::deque<EnrollmentAnswer>(answers.begin(), answers.end());
}

void FakeEnrollment::expect_token(std::string token) {
  std::lock_guard lock(impl_->mu);
  impl_->token = std::move(token);
}

void FakeEnrollment::expect_cluster(std::string cluster) {
  std::lock_guard lock(impl_->mu);
  impl_->cluster = std::move(cluster);
}

// The lifetime counts from the moment the reply is built, not from when the answer was scripted.
// The options are copied into the answer, which may run long after the caller has returned.
EnrollmentAnswer FakeEnrollment::issue(IssueOptions options) {
  return [options](const EnrollmentCall& call, FakeEnrollment& fake) {
    const auto not_after = static_cast<std::int64_t>(std::time(nullptr)) + options.valid_for_secs;
    std::string csr = call.csr_pem;
    if (call.path == fake.claim_path()) {
      // The certificate of a claim is for the key of the discovery request.
      const auto requests = fake.calls(kDiscoveryPath);
      if (!requests.empty()) csr = requests.back().csr_pem;
    }
    Json j;
    j["certificate"] = csr.empty() ? std::string() : fake.sign_csr(csr, options.worker_id, not_after);
    j["worker_id"] = options.worker_id;
    j["org_id"] = "org-1";
    // Overriding only one of ca and spki_pin gives a record whose pin does not match its CA.
    j["ca"] = options.ca_pem.value_or(fake.pki().ca_pem());
    j["not_after"] = format_not_after(not_after);
    j["role"] = "worker";
    j["spki_pin"] = options.spki_pin.value_or(fake.pin());
    HttpReply reply{options.status, {}, "application/json", options.headers};
    if (options.reply_size) {
      j["padding"] = "";
      // base already counts the empty padding field, and each x adds one byte with no escaping.
      // With base 700 and want 928, 228 of them bring the body to 928 bytes.
      const std::size_t base = j.dump().size();
      const std::size_t want = body_length_for(*options.reply_size, reply);
      if (want < base) throw std::runtime_error("reply size too small for the record");
      j["padding"] = std::string(want - base, 'x');
    }
    reply.body = j.dump();
    return reply;
  };
}

EnrollmentAnswer FakeEnrollment::reply(unsigned status, std::string body, HeaderList headers) {
  return [status, body = std::move(body), headers = std::move(headers)](const EnrollmentCall&, FakeEnrollment&) {
    return HttpReply{status, body, "application/json", headers};
  };
}

// The secret is stored when the answer runs, not when it is scripted, so claims are checked
// against the last one handed out. It takes mu itself, which works only because the handler has
// released it.
EnrollmentAnswer FakeEnrollment::pending(PendingOptions options) {
  return [options](const EnrollmentCall&, FakeEnrollment& fake) {
    {
      std::lock_guard lock(fake.impl_->mu);
      fake.impl_->claim_secret = options.claim_secret;
    }
    Json j;
    j["request_id"] = fake.impl_->request_id;
    j["claim_secret"] = options.claim_secret;
    j["status"] = options.status;
    // The unreadable option works by leaving out this one field.
    if (!options.unreadable) j["expires_at"] = options.expires_at;
    j["spki_pin"] = options.spki_pin.value_or(fake.pin());
    return HttpReply{202, j.dump()};
  };
}

// Replies 202 whatever the status text says, so the outcome shows only in the body.
EnrollmentAnswer FakeEnrollment::claim_status(std::string status, std::optional<std::string> reason) {
  return [status = std::move(status), reason = std::move(reason)](const EnrollmentCall&, FakeEnrollment&) {
    Json j;
    j["status"] = status;
    if (reason) j["reason"] = *reason;
    return HttpReply{202, j.dump()};
  };
}

// Signs the certificate and records its key even when the status given is an error. The subject is
// the fixed text "renewed", not the worker id.
EnrollmentAnswer FakeEnrollment::renew(unsigned status, std::int64_t valid_for_secs) {
  return [status, valid_for_secs](const EnrollmentCall& call, FakeEnrollment& fake) {
    const auto not_after = static_cast<std::int64_t>(std::time(nullptr)) + valid_for_secs;
    Json j;
    j["certificate"] = fake.sign_csr(call.csr_pem, "renewed", not_after);
    j["not_after"] = format_not_after(not_after);
    return HttpReply{status, j.dump()};
  };
}

std::vector<EnrollmentCall> FakeEnrollment::calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

std::vector<EnrollmentCall> FakeEnrollment::calls(std::string_view path) const {
  std::vector<EnrollmentCall> out;
  // calls() returns a copy made under the lock, so moving entries out of it leaves the record
  // whole.
  for (auto& c : calls())
    if (c.path == path) out.push_back(std::move(c));
  return out;
}

// Empty when each request so far passed its checks, but also when no request has come in.
std::vector<std::string> FakeEnrollment::problems() const {
  std::vector<std::string> out;
  for (const auto& c : calls())
    for (const auto& p : c.problems) out.push_back(c.path + ": " + p);
  return out;
}

// Read without the lock, as the pin and the PKI pointer do not change after construction.
std::string FakeEnrollment::pin() const { return impl_->ca_pin; }
const TestPki& FakeEnrollment::pki() const { return *impl_->pki; }

std::string FakeEnrollment::claim_secret() const {
  std::lock_guard lock(impl_->mu);
  return impl_->claim_secret;
}

// Issues a client certificate from the test CA. Only the public key is taken from the CSR; the
// subject comes from cn. Returns an empty text when the CSR does not parse and throws when the CA
// cannot be loaded. Do not call it with mu held, since it locks mu near the end.
std::string FakeEnrollment::sign_csr(std::string_view csr_pem, const std::string& cn, std::int64_t not_after) const {
  auto csr_bio = mem_bio(csr_pem);
  Req req(PEM_read_bio_X509_REQ(csr_bio.get(), nullptr, nullptr, nullptr));
  if (!req) return {};
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  auto ca_bio = mem_bio(impl_->pki->ca_pem());
  Cert ca(PEM_read_bio_X509(ca_bio.get(), nullptr, nullptr, nullptr));
  const auto ca_key_pem = impl_->pki->ca_key_pem();
  auto key_bio = mem_bio(ca_key_pem);
  Pkey ca_key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!ca || !ca_key || !pub) throw std::runtime_error("test CA unusable");

  Cert cert(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, which the extensions below need.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit set, the DER integer would need a leading zero byte and grow to 17 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_pubkey(cert.get(), pub);
  // Starting an hour back tolerates a peer whose clock runs behind. It also keeps the start before
  // the end for a certificate that has just expired: a lifetime of -60 seconds leaves a window of
  // 3540 seconds, already over.
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), std::time(nullptr) - 3600);
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<std::time_t>(not_after));
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, ca.get(), cert.get(), nullptr, nullptr, 0);
  const char* exts[][2] = {{"basicConstraints", "critical,CA:FALSE"},
                           {"keyUsage", "critical,digitalSignature,keyEncipherment"},
                           {"extendedKeyUsage", "clientAuth"}};
  for (const auto& [k, v] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf(nullptr, &ctx, k, v);
    X509_add_ext(cert.get(), ext, -1);
    // X509_add_ext stores a copy, so this one still has to be freed here.
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  X509_sign(cert.get(), ca_key.get(), EVP_sha256());

  Bio out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), cert.get());
  char* data = nullptr;
  // data points into the BIO's own buffer and has no terminating zero, so it is copied by length
  // while out is alive.
  const long n = BIO_get_mem_data(out.get(), &data);
  {
    // From here on the handler takes a renewal CSR for this key without noting a problem.
    std::lock_guard lock(impl_->mu);
    impl_->issued_keys.insert(spki_der(pub));
  }
  return std::string(data, static_cast<std::size_t>(n));
}

// Gives UTC in whole seconds: 0 becomes 1970-01-01T00:00:00Z. gmtime_r fills a local struct, so
// the controller's thread and the test can both call this.
std::string format_not_after(std::int64_t unix_secs) {
  const auto t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Uses the same encoding as public_key_der_of_cert_pem(), so equal, non-empty results show that a
// key and a certificate belong together. Empty when the PEM does not parse.
std::string public_key_der_of_private_key_pem(std::string_view key_pem) {
  auto bio = mem_bio(key_pem);
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  return key ? spki_der(key.get()) : std::string();
}

std::string public_key_der_of_cert_pem(std::string_view cert_pem) {
  auto bio = mem_bio(cert_pem);
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  return cert ? spki_der(X509_get0_pubkey(cert.get())) : std::string();
}

std::string spki_pin_of_cert_pem(std::string_view cert_pem) {
  const auto der = public_key_der_of_cert_pem(cert_pem);
  // An unreadable certificate stays empty instead of becoming the digest of no bytes, which would
  // look like a real pin.
  return der.empty() ? std::string() : pin_of_spki(der);
}

// The secret is fresh for each call. Secret and pin may contain underscores themselves, so the
// token cannot be split at them: the prefix has 10 characters and the secret 43, which puts the
// pin at offset 54.
std::string make_enrollment_token(const std::string& pin) {
  unsigned char secret[32];
  RAND_bytes(secret, sizeof secret);
  return "tv_enroll_" + base64url(secret, sizeof secret) + "_" + pin;
}

}  // namespace tlvn::testing
