// DTLS 1.2 over ICE with OpenSSL: a per-connection self-signed ECDSA P-256 certificate, the
// handshake driven by datagrams in and a datagram-per-write callback out, and the peer's
// certificate checked against the fingerprint from its SDP. Network thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "rtc/impl/sdp.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace tovi::rtc::impl {

// A key pair and its self-signed certificate, made once per peer connection.
class Certificate {
 public:
  static base::Result<std::shared_ptr<Certificate>> Generate();
  ~Certificate();
  const Fingerprint& fingerprint() const { return fp_; }
  EVP_PKEY* key() const { return key_; }
  X509* cert() const { return x509_; }

 private:
  Certificate() = default;
  EVP_PKEY* key_ = nullptr;
  X509* x509_ = nullptr;
  Fingerprint fp_;
};

// The certificate's digest by an SDP algorithm name ("sha-256"); empty when unknown.
std::string CertFingerprint(X509* x, const std::string& algorithm);

class DtlsSession {
 public:
  struct Events {
    std::function<void(std::span<const std::uint8_t>)> send;  // one datagram to the peer
    std::function<void()> connected;                          // handshake done, peer checked
    std::function<void(std::string why)> failed;              // fatal alert, bad fingerprint
    std::function<void()> closed;                             // close_notify from the peer
    std::function<void(std::span<const std::uint8_t>)> data;  // application data (SCTP)
  };

  DtlsSession(std::shared_ptr<Certificate> cert, Events ev);
  ~DtlsSession();
  DtlsSession(const DtlsSession&) = delete;
  DtlsSession& operator=(const DtlsSession&) = delete;

  // `client` is the "active" setup role. `remote` lists the fingerprints from the peer's SDP.
  base::Status Start(bool client, std::vector<Fingerprint> remote);
  void Input(std::span<const std::uint8_t> datagram);
  bool Write(std::span<const std::uint8_t> data);
  // Sends close_notify.
  void Shutdown();
  bool connected() const { return connected_; }
  bool client() const { return client_; }

 private:
  friend struct DtlsGlue;
  void progress();
  void armTimer();
  void fail(std::string why);
  bool verifyPeer(X509* cert);

  std::shared_ptr<Certificate> cert_;
  Events ev_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::vector<Fingerprint> remote_;
  bool client_ = false;
  bool connected_ = false;
  bool dead_ = false;
  unsigned timer_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tovi::rtc::impl
