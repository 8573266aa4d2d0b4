#include "access/access.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <thread>

#include "access/constants.h"
#include "base/json.h"

namespace tovi::access {
namespace json = boost::json;
namespace {

// The lanes are fixed by the format; threads only change the speed. More threads than
// cores just take turns, so match the machine.
std::uint32_t argonThreads() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min<std::uint32_t>(kArgonLanes, cores);
}

base::Result<base::Bytes> randomBytes(std::size_t n) {
  base::Bytes b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) return base::Err("random source failed");
  return b;
}

// Non-null even for empty input: some library calls read a null pointer as "none given".
const std::uint8_t* dataOrEmpty(std::span<const std::uint8_t> s) {
  static const std::uint8_t kEmpty = 0;
  return s.empty() ? &kEmpty : s.data();
}

void putBytes(json::object& o, std::string_view key, const base::Bytes& b) {
  if (b.empty())
    o.emplace(key, nullptr);
  else
    o.emplace(key, base::Base64Encode(b));
}

void readBytes(base::JSONFields& f, std::string_view key, base::Bytes& out) {
  const json::value* v = f.Raw(key);
  if (!v) return;
  if (!v->is_string()) return f.Fail(key);
  auto decoded = base::Base64Decode(v->get_string());
  if (!decoded) return f.Fail(key);
  out = std::move(*decoded);
}

}  // namespace

base::Result<base::Bytes> Verifier(std::string_view password, std::span<const std::uint8_t> salt) {
  base::Bytes out(kVerifierBytes);
  // argon2_context wants mutable pointers but only reads password and salt.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  const auto* pwd = reinterpret_cast<const std::uint8_t*>(password.data());
  ctx.pwd = const_cast<std::uint8_t*>(dataOrEmpty({pwd, password.size()}));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(dataOrEmpty(salt));
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = kArgonPasses;
  ctx.m_cost = kArgonMemoryKiB;
  ctx.lanes = kArgonLanes;
  ctx.threads = argonThreads();
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    return base::Err(std::string("argon2: ") + argon2_error_message(rc));
  }
  return out;
}

base::Result<base::Bytes> Nonce() {
  auto n = randomBytes(kNonceBytes);
  if (!n.ok()) return n.error().Wrap("nonce: ");
  return n;
}

base::Bytes Response(std::span<const std::uint8_t> verifier, std::span<const std::uint8_t> nonce) {
  base::Bytes mac(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  HMAC(EVP_sha256(), dataOrEmpty(verifier), static_cast<int>(verifier.size()), dataOrEmpty(nonce),
       nonce.size(), mac.data(), &len);
  mac.resize(len);
  return mac;
}

base::Result<Policy> NewPolicy(std::string_view password, bool control, bool clipboard) {
  auto salt = randomBytes(kSaltBytes);
  if (!salt.ok()) return salt.error().Wrap("policy: ");
  auto verifier = Verifier(password, *salt);
  if (!verifier.ok()) return verifier.error().Wrap("policy: ");
  return Policy{.Salt = std::move(*salt),
                .Verifier = std::move(*verifier),
                .Control = control,
                .Clipboard = clipboard};
}

bool Policy::Verify(std::span<const std::uint8_t> nonce,
                    std::span<const std::uint8_t> response) const {
  if (response.empty()) return false;
  // A policy whose verifier was lost (a damaged config.json) would otherwise accept the
  // HMAC under an empty key, which anyone can compute.
  if (Verifier.size() != kVerifierBytes) return false;
  const base::Bytes expected = Response(Verifier, nonce);
  if (response.size() != expected.size()) return false;
  return CRYPTO_memcmp(expected.data(), response.data(), expected.size()) == 0;
}

proto::Permissions Policy::Rights() const {
  return {.View = true, .Control = Control, .Clipboard = Clipboard, .Files = false};
}

json::object ToJSON(const Policy& p) {
  json::object o;
  putBytes(o, "salt", p.Salt);
  putBytes(o, "verifier", p.Verifier);
  o.emplace("control", p.Control);
  o.emplace("clipboard", p.Clipboard);
  return o;
}

Policy PolicyFromJSON(const json::object& o) {
  Policy p;
  base::JSONFields f(o);
  readBytes(f, "salt", p.Salt);
  readBytes(f, "verifier", p.Verifier);
  f.Bool("control", p.Control);
  f.Bool("clipboard", p.Clipboard);
  return p;
}

}  // namespace tovi::access
