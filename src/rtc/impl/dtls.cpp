/*
 * Runs one DTLS 1.2 session on OpenSSL without touching a socket. Received datagrams enter a
 * memory BIO through Input, and each OpenSSL write leaves through a custom BIO as one call of the
 * send callback. Start, Input and a retransmission timer on the network thread move the handshake
 * on; after it, Input delivers decrypted data and Write sends it. The peer's certificate is
 * matched against the fingerprints given to Start. Once dead_ is set the session stays unusable,
 * and alive_ tells the read loop and the timer that the object is gone.
 */
#include "rtc/impl/dtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/log.h"
#include "rtc/constants.h"
#include "rtc/impl/net_thread.h"

namespace tovi::rtc::impl {
namespace {

constexpr const char* kCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384";
// The largest record payload on a 1200-byte path; SCTP packets are no larger.
constexpr long kDtlsMtu = 1200;

// Returns the oldest queued error and drops the rest, because SSL_get_error also looks at the
// queue and a leftover entry would make a later harmless result look fatal.
std::string sslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

const EVP_MD* digestFor(const std::string& alg) {
  if (alg == "sha-256") return EVP_sha256();
  if (alg == "sha-384") return EVP_sha384();
  if (alg == "sha-512") return EVP_sha512();
  if (alg == "sha-1") return EVP_sha1();
  return nullptr;
}

}  // namespace

// The datagram BIO: each write from OpenSSL is one datagram, so records of a flight are
// never merged or split.
struct DtlsGlue {
  static int write(BIO* b, const char* in, int n) {
    auto* s = static_cast<DtlsSession*>(BIO_get_data(b));
    if (s && s->ev_.send && n > 0)
      s->ev_.send({reinterpret_cast<const std::uint8_t*>(in), static_cast<std::size_t>(n)});
    // All n bytes count as written even with no send callback, so to OpenSSL an undelivered
    // datagram looks like network loss.
    return n;
  }
  static long ctrl(BIO*, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        // OpenSSL flushes after writing a handshake flight and would take 0 as a failed flush.
        return 1;
      case BIO_CTRL_DGRAM_QUERY_MTU:
        return kDtlsMtu;
      default:
        return 0;
    }
  }
  static int create(BIO* b) {
    // BIO_write refuses a BIO that is not marked as initialised.
    BIO_set_init(b, 1);
    return 1;
  }
  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* mm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tovi-dgram");
      BIO_meth_set_write(mm, write);
      BIO_meth_set_ctrl(mm, ctrl);
      BIO_meth_set_create(mm, create);
      return mm;
    }();
    return m;
  }
  // Self-signed certificates are expected; the peer is checked by the fingerprint it
  // announced in its SDP, during the handshake, so nothing flows before the check.
  static int verify(int, X509_STORE_CTX* store) {
    // Only the peer's own certificate, at depth 0, is compared with the fingerprint; nothing
    // relies on a CA above it.
    if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* s = ssl ? static_cast<DtlsSession*>(SSL_get_app_data(ssl)) : nullptr;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    return s && cert && s->verifyPeer(cert) ? 1 : 0;
  }
};

base::Result<std::shared_ptr<Certificate>> Certificate::Generate() {
  std::shared_ptr<Certificate> c(new Certificate());
  c->key_ = EVP_EC_gen("P-256");
  if (!c->key_) return base::Err("dtls: key: " + sslError());
  c->x509_ = X509_new();
  X509* x = c->x509_;
  std::uint32_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // Version value 2 means X.509 v3. The shift keeps the serial non-negative where long has 32
  // bits: 0xffffffff becomes 0x7fffffff. Validity starts a day back, so a peer whose clock is slow
  // by less than that still sees a valid certificate, and it ends after 30 days.
  bool ok = x && X509_set_version(x, 2) &&
            ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(serial >> 1)) &&
            X509_gmtime_adj(X509_getm_notBefore(x), -86400) &&
            X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
  if (ok) {
    // Using the subject as issuer and signing with the certificate's own key makes it self-signed.
    // Signing comes last because the signature covers the fields set before it.
    X509_NAME* name = X509_get_subject_name(x);
    ok = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("tovi"), -1, -1, 0) &&
         X509_set_issuer_name(x, name) && X509_set_pubkey(x, c->key_) &&
         X509_sign(x, c->key_, EVP_sha256()) > 0;
  }
  if (!ok) return base::Err("dtls: certificate: " + sslError());
  c->fp_ = {"sha-256", CertFingerprint(x, "sha-256")};
  return c;
}

Certificate::~Certificate() {
  X509_free(x509_);
  EVP_PKEY_free(key_);
}

std::string CertFingerprint(X509* x, const std::string& algorithm) {
  const EVP_MD* md = digestFor(algorithm);
  if (!md) return {};
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!X509_digest(x, md, buf, &n)) return {};
  return FingerprintHex(buf, n);
}

DtlsSession::DtlsSession(std::shared_ptr<Certificate> cert, Events ev)
    : cert_(std::move(cert)), ev_(std::move(ev)) {}

// Clearing the flag stops an Input loop whose data callback destroyed this session; that loop
// holds its own reference to the flag. SSL_free also frees both BIOs, which ssl_ owns.
DtlsSession::~DtlsSession() {
  *alive_ = false;
  NetThread::Get().RemoveSource(timer_);
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
}

// Ok means only that the setup worked. The first handshake step runs in here, so send or failed
// may be called before this returns. After an error return, the destructor frees whatever was
// created.
base::Status DtlsSession::Start(bool client, std::vector<Fingerprint> remote) {
  client_ = client;
  remote_ = std::move(remote);
  ctx_ = SSL_CTX_new(DTLS_method());
  if (!ctx_) return base::Err("dtls: context: " + sslError());
  SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(ctx_, cert_->cert()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_, cert_->key()) != 1 ||
      SSL_CTX_set_cipher_list(ctx_, kCiphers) != 1) {
    return base::Err("dtls: context: " + sslError());
  }
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &DtlsGlue::verify);
  ssl_ = SSL_new(ctx_);
  if (!ssl_) return base::Err("dtls: session: " + sslError());
  SSL_set_app_data(ssl_, this);
  BIO* rbio = BIO_new(BIO_s_mem());
  // An empty memory BIO has to read as "try again" instead of end of file, so that SSL_read
  // reports WANT_READ when the input is used up.
  BIO_set_mem_eof_return(rbio, -1);
  BIO* wbio = BIO_new(DtlsGlue::method());
  BIO_set_data(wbio, this);
  SSL_set_bio(ssl_, rbio, wbio);
  SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
  DTLS_set_link_mtu(ssl_, kDtlsMtu);
  if (client_)
    SSL_set_connect_state(ssl_);
  else
    SSL_set_accept_state(ssl_);
  progress();
  return base::Ok();
}

// The first entry with a supported algorithm decides alone; entries with unknown algorithms are
// skipped. With an unknown name followed by sha-256, the sha-256 value counts. If no entry is
// usable, the peer is refused.
bool DtlsSession::verifyPeer(X509* cert) {
  for (const auto& f : remote_) {
    std::string got = CertFingerprint(cert, f.algorithm);
    if (!got.empty()) return SameFingerprint(got, f.value);
  }
  return false;
}

void DtlsSession::Input(std::span<const std::uint8_t> datagram) {
  if (!ssl_ || dead_) return;
  BIO_write(SSL_get_rbio(ssl_), datagram.data(), static_cast<int>(datagram.size()));
  if (!connected_) {
    progress();
    if (!connected_) return;
  }
  auto alive = alive_;
  // Sessions on the same thread share this buffer of at most 65536 bytes, so the span passed to
  // data holds only until the next read and must be copied to be kept.
  static thread_local std::uint8_t buf[kMaxMessageSize > 65536 ? 65536 : kMaxMessageSize];
  while (*alive && !dead_) {
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) {
      if (ev_.data) ev_.data({buf, static_cast<std::size_t>(n)});
      continue;
    }
    int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
    if (e == SSL_ERROR_ZERO_RETURN) {
      // Set before the callback, so a Shutdown called from it sends nothing.
      dead_ = true;
      if (ev_.closed) ev_.closed();
      return;
    }
    fail("read: " + sslError());
    return;
  }
}

bool DtlsSession::Write(std::span<const std::uint8_t> data) {
  if (!ssl_ || !connected_ || dead_) return false;
  int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
  if (n <= 0) {
    // A failed write leaves the session alive; clearing the queue keeps its error out of the next
    // SSL_get_error.
    ERR_clear_error();
    return false;
  }
  return true;
}

// Does not wait for the peer's own close_notify and raises no closed event. Afterwards Input
// ignores datagrams and Write returns false.
void DtlsSession::Shutdown() {
  if (ssl_ && connected_ && !dead_) SSL_shutdown(ssl_);
  dead_ = true;
  NetThread::Get().RemoveSource(timer_);
  timer_ = 0;
}

// Runs the handshake until it completes, fails or needs another datagram; in the last case the
// timer is set again from OpenSSL's current deadline.
void DtlsSession::progress() {
  if (connected_ || dead_) return;
  int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    connected_ = true;
    NetThread::Get().RemoveSource(timer_);
    timer_ = 0;
    // The verify callback has checked the certificate; this catches a peer that sent none.
    X509* peer = SSL_get1_peer_certificate(ssl_);
    bool ok = peer && verifyPeer(peer);
    X509_free(peer);
    if (!ok) return fail("peer certificate does not match its fingerprint");
    if (ev_.connected) ev_.connected();
    return;
  }
  int e = SSL_get_error(ssl_, r);
  if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
    long verify = SSL_get_verify_result(ssl_);
    std::string why = sslError();
    if (verify != X509_V_OK || why.find("certificate") != std::string::npos)
      why = "peer certificate does not match its fingerprint (" + why + ")";
    return fail("handshake: " + why);
  }
  armTimer();
}

void DtlsSession::armTimer() {
  NetThread::Get().RemoveSource(timer_);
  timer_ = 0;
  struct timeval tv {};
  if (!ssl_ || connected_ || dead_ || DTLSv1_get_timeout(ssl_, &tv) != 1) return;
  // The division drops part of a millisecond, so 1 is added to avoid firing early: 0 s and 999500
  // us give 999 + 1 = 1000 ms.
  auto ms = static_cast<guint>(tv.tv_sec * 1000 + tv.tv_usec / 1000 + 1);
  timer_ = NetThread::Get().AddTimeout(ms, [this, alive = std::weak_ptr<bool>(alive_)] {
    auto a = alive.lock();
    if (!a || !*a) return false;
    // This source ends when the callback returns false, so its id is forgotten first; armTimer
    // then creates a new source for the next interval.
    timer_ = 0;
    if (DTLSv1_handle_timeout(ssl_) < 0) {
      fail("handshake timed out");
      return false;
    }
    armTimer();
    return false;
  });
}

// Reports at most once, because dead_ is checked on entry and set before the callback runs.
void DtlsSession::fail(std::string why) {
  if (dead_) return;
  dead_ = true;
  NetThread::Get().RemoveSource(timer_);
  timer_ = 0;
  if (ev_.failed) ev_.failed("dtls: " + why);
}

}  // namespace tovi::rtc::impl
