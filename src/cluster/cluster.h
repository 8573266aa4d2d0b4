// The cluster backplane: any number of rendezvous servers, on one machine or many, act as
// one service through a shared Redis. Host IDs, their device keys and owning nodes live in
// Redis under leases the nodes renew; messages between nodes travel in one Redis stream per
// node. See README.md for the keys and the threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"
#include "signal/backplane.h"

namespace tovi::cluster {

// How long things may take; the defaults suit a service, tests shorten them.
struct Options {
  std::chrono::milliseconds lease{5'000};           // a node that stops renewing is gone after this
  std::chrono::milliseconds heartbeat{1'000};       // how often a node renews its lease
  std::chrono::milliseconds commandTimeout{3'000};  // an unanswered command breaks the link
  std::chrono::milliseconds requestTimeout{5'000};  // the other node's answer to a request
  std::chrono::milliseconds retryMin{100};          // reconnection backoff, doubling...
  std::chrono::milliseconds retryMax{2'000};        // ...up to this (keep it below the lease)
  std::chrono::milliseconds readBlock{1'000};       // one blocking read of the inbox
  std::chrono::milliseconds tombstone{3'600'000};   // how long a gone node's name stays gone
  std::size_t outboxCap = 8u << 20;  // bytes waiting for one other node before its pairs end
  std::string node;                  // this node's name; empty: a random one
  // The password when the URL carries none, so that it need not show in the process list.
  std::string password;
};

// A backplane for signal::Options::Cluster that joins the Redis at `url`
// ("redis://[[user]:password@]host[:port][/db]"). Fails only on a bad URL: an unreachable
// Redis is retried while the server serves alone.
base::Result<std::shared_ptr<signal::Backplane>> New(const std::string& url,
                                                     const Options& opts = {});

}  // namespace tovi::cluster
