#include "signal/turn.h"

#include "base/log.h"

namespace tovi::signal {
namespace {

constexpr auto kDefaultTURNTTL = std::chrono::minutes(10);

}  // namespace

base::Status turnHandout::start(const TURNOptions& opts) {
  auto r = relay::Start(opts.ListenAddr, opts.PublicIP, opts.Realm, opts.Secret, opts.MinPort,
                        opts.MaxPort, opts.Limits);
  if (!r.ok()) return std::move(r).error();
  relay_ = std::move(r).value();
  turnURL_ = opts.PublicURL;
  turnSecret_ = opts.Secret;
  turnTTL_ =
      opts.TTL > opts.TTL.zero() ? base::Duration(opts.TTL) : base::Duration(kDefaultTURNTTL);
  base::Logf("[signal] TURN-relay включён: %s (relay-ip %s, порты %d-%d)", opts.PublicURL.c_str(),
             opts.PublicIP.c_str(), opts.MinPort, opts.MaxPort);
  return base::Ok();
}

std::optional<proto::ICEServer> turnHandout::entry() const {
  if (turnURL_.empty() || turnSecret_.empty()) return std::nullopt;
  // Fresh for every list, so each set expires turnTTL after it was handed out.
  auto c = relay::Credentials(turnSecret_, turnTTL_);
  if (!c.ok()) return std::nullopt;
  return proto::ICEServer{{turnURL_}, std::move(c->Username), std::move(c->Password)};
}

void turnHandout::close() {
  if (relay_) (void)relay_->Close();
}

}  // namespace tovi::signal
