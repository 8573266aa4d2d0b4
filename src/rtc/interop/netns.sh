#!/usr/bin/env bash
# The interop tests' private network namespace: "up NAME" makes it, "down NAME" removes it.
# A veth pair with both ends inside carries 10.77.0.1/24 and a default route (Chromium
# gathers no candidate without one); nothing links it to the host's network, and iptables
# additionally drops every packet not meant for loopback or 10.77.0.1.
set -euo pipefail
cmd=$1
ns=$2
case "$cmd" in
  up)
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    ip -n "$ns" link add v0 type veth peer name v1
    ip -n "$ns" link set v1 up
    ip -n "$ns" addr add 10.77.0.1/24 dev v0
    ip -n "$ns" link set v0 up
    ip -n "$ns" route add default dev v0
    if ! { ip netns exec "$ns" iptables -P OUTPUT DROP &&
           ip netns exec "$ns" iptables -A OUTPUT -d 127.0.0.0/8 -j ACCEPT &&
           ip netns exec "$ns" iptables -A OUTPUT -d 10.77.0.1 -j ACCEPT; }; then
      echo "netns.sh: iptables unavailable; the namespace has no outside link anyway" >&2
    fi
    ;;
  down)
    ip netns del "$ns"
    ;;
  *)
    echo "usage: netns.sh up|down NAME" >&2
    exit 2
    ;;
esac
