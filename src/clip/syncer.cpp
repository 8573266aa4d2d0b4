#include "clip/syncer.h"

#include <openssl/sha.h>

#include <array>
#include <mutex>

#include "base/log.h"
#include "clip/constants.h"
#include "clip/frame.h"

namespace tovi::clip {
namespace {

using Digest = std::array<std::uint8_t, SHA256_DIGEST_LENGTH>;

// "текст, 12 байт" / "изображение, 4.2 МБ": what a log line says about a frame.
std::string describe(const base::Bytes& frame) {
  const std::size_t n = frame.empty() ? 0 : frame.size() - 1;
  const char* what = !frame.empty() && frame[0] == kFrameText ? "текст" : "изображение";
  if (n < 1024 * 1024) return base::Sprintf("%s, %zu байт", what, n);
  return base::Sprintf("%s, %.1f МБ", what, static_cast<double>(n) / (1024 * 1024));
}

class PollingSyncer final : public Syncer {
 public:
  PollingSyncer(std::shared_ptr<Clipboard> cb, FrameSender send, base::Clock& clock)
      : cb_(std::move(cb)), send_(std::move(send)), clock_(clock) {}

  void Run(std::stop_token st) override {
    std::uint64_t since;
    {
      std::lock_guard lk(mu_);
      since = applied_;
    }
    if (auto c = cb_->Read()) remember(Encode(*c), &since);
    base::Ticker tick(clock_, kPollInterval);
    while (tick.Wait(st))
      pollOnce();
  }

  void Apply(const base::Bytes& frame) override {
    auto c = Decode(frame);
    if (!c) return;
    // Remembered first: the next poll reads this content back and must not send it.
    remember(frame, nullptr);
    cb_->Write(c->text, c->image);
  }

 private:
  // Records the frame's digest; true when it equals the last frame seen either way. With
  // `since` (a poll's read), nothing is recorded and true returned when a frame was applied
  // after that read began: what it read may be older than that frame.
  bool remember(const base::Bytes& frame, const std::uint64_t* since) {
    Digest d;
    SHA256(frame.data(), frame.size(), d.data());
    std::lock_guard lk(mu_);
    if (since && *since != applied_) return true;
    if (!since) ++applied_;
    const bool same = have_ && d == last_;
    last_ = d;
    have_ = true;
    return same;
  }

  void pollOnce() {
    std::uint64_t since;
    {
      std::lock_guard lk(mu_);
      since = applied_;
    }
    auto c = cb_->Read();
    if (!c) return;
    base::Bytes frame = Encode(*c);
    // A read that overlapped an Apply may hold the content from before it; sending that
    // would put the old content back on the other side over the new.
    if (remember(frame, &since)) return;
    if (auto st = send_(frame); !st.ok()) {
      base::Logf("[clip] буфер обмена не передан (%s): %s", describe(frame).c_str(),
                 st.error().text.c_str());
    }
  }

  const std::shared_ptr<Clipboard> cb_;
  const FrameSender send_;
  base::Clock& clock_;

  std::mutex mu_;
  Digest last_{};              // guarded by mu_
  bool have_ = false;          // guarded by mu_
  std::uint64_t applied_ = 0;  // guarded by mu_: frames applied so far
};

}  // namespace

std::shared_ptr<Syncer> NewSyncer(std::shared_ptr<Clipboard> cb, FrameSender send,
                                  base::Clock* clock) {
  return std::make_shared<PollingSyncer>(std::move(cb), std::move(send),
                                         clock ? *clock : base::SystemClock());
}

}  // namespace tovi::clip
