// The Lua scripts a node runs in Redis, each one atomic there. Keys (prefix "tovi:"):
//   nodes          sorted set: node name -> end of its lease (ms, Redis's clock)
//   host:<id>      hash: node, conn, kind, key (SHA-256 of the device key, Base64; "" if none)
//   hosts:<node>   set: the IDs that node claimed
//   inbox:<node>   stream: batches for that node, field "b"
//   dead:<node>    string: the node was declared gone; it must not come back under that name
// Whatever is found in Redis may be malformed: a key of the wrong type is deleted and counted
// in the `bad` member of the reply, so the node can log it.
#pragma once

#include <string_view>

namespace tovi::cluster::scripts {

inline constexpr std::string_view kPrelude = R"lua(
local P = 'tovi:'
local bad = 0
local function now()
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end
local function typed(key, ty)
  local t = redis.call('TYPE', key)['ok']
  if t == 'none' or t == ty then return t == ty end
  redis.call('DEL', key)
  bad = bad + 1
  return false
end
local function alive(node, t)
  if not typed(P .. 'nodes', 'zset') then return false end
  local s = redis.call('ZSCORE', P .. 'nodes', node)
  return s ~= false and s ~= nil and tonumber(s) >= t
end
local function owner(hk)
  if not typed(hk, 'hash') then return false, false, false end
  local cur = redis.call('HMGET', hk, 'node', 'conn', 'key')
  return cur[1], cur[2], cur[3]
end
local function put(hk, me, conn, kind, key)
  redis.call('DEL', hk)
  redis.call('HSET', hk, 'node', me, 'conn', conn, 'kind', kind, 'key', key)
end
)lua";

// ARGV: me, id, conn, kind, key. {1, bad} held; {1, bad, node, conn} held, taken from that
// node's connection (the same device); {0, bad} another device holds it.
inline constexpr std::string_view kClaim = R"lua(
local me, id, conn, kind, key = ARGV[1], ARGV[2], ARGV[3], ARGV[4], ARGV[5]
local hk = P .. 'host:' .. id
local o, oconn, okey = owner(hk)
local from = false
if o and o ~= me and alive(o, now()) then
  if key == '' or okey ~= key then return {0, bad} end
  from = o
end
put(hk, me, conn, kind, key)
local sk = P .. 'hosts:' .. me
typed(sk, 'set')
redis.call('SADD', sk, id)
if from then return {1, bad, from, oconn or ''} end
return {1, bad}
)lua";

// ARGV: me, id, conn. Forgets the ID if that connection still holds it. Returns bad.
inline constexpr std::string_view kRelease = R"lua(
local me, id, conn = ARGV[1], ARGV[2], ARGV[3]
local hk = P .. 'host:' .. id
local o, oconn = owner(hk)
if o == me and oconn == conn then redis.call('DEL', hk) end
local sk = P .. 'hosts:' .. me
if typed(sk, 'set') then redis.call('SREM', sk, id) end
return bad
)lua";

// ARGV: id. {node, bad}: the live node that holds it, or "".
inline constexpr std::string_view kLookup = R"lua(
local o = owner(P .. 'host:' .. ARGV[1])
if not o or not alive(o, now()) then return {'', bad} end
return {o, bad}
)lua";

// KEYS: the inbox. ARGV: max length, time to live (ms), batch. Returns bad.
inline constexpr std::string_view kSend = R"lua(
typed(KEYS[1], 'stream')
redis.call('XADD', KEYS[1], 'MAXLEN', '~', ARGV[1], '*', 'b', ARGV[3])
redis.call('PEXPIRE', KEYS[1], ARGV[2])
return bad
)lua";

// ARGV: me, lease, tombstone, inbox time to live (all ms), then pairs of (peer, "1" to declare
// it gone if it has no lease at all, else "0"). Renews this node's lease, reaps up to four
// nodes whose lease ran out (their hosts go), and tells which peers are gone or without a
// lease. {"dead"} when this node was declared gone; else {"ok", reaped IDs, gone peers,
// peers without a lease, bad}.
inline constexpr std::string_view kHeartbeat = R"lua(
local me = ARGV[1]
local t = now()
if redis.call('EXISTS', P .. 'dead:' .. me) == 1 then return {'dead'} end
local nk = P .. 'nodes'
typed(nk, 'zset')
redis.call('ZADD', nk, t + tonumber(ARGV[2]), me)
redis.call('PEXPIRE', P .. 'inbox:' .. me, ARGV[4])
local reaped = {}
for _, n in ipairs(redis.call('ZRANGEBYSCORE', nk, '-inf', '(' .. t, 'LIMIT', 0, 4)) do
  redis.call('SET', P .. 'dead:' .. n, '1', 'PX', ARGV[3])
  local sk = P .. 'hosts:' .. n
  if typed(sk, 'set') then
    for _, id in ipairs(redis.call('SMEMBERS', sk)) do
      local hk = P .. 'host:' .. id
      if owner(hk) == n then
        redis.call('DEL', hk)
        reaped[#reaped + 1] = id
      end
    end
  end
  redis.call('DEL', sk, P .. 'inbox:' .. n)
  redis.call('ZREM', nk, n)
end
local gone, absent = {}, {}
for i = 5, #ARGV - 1, 2 do
  local n = ARGV[i]
  if redis.call('EXISTS', P .. 'dead:' .. n) == 1 then
    gone[#gone + 1] = n
  elseif not redis.call('ZSCORE', nk, n) then
    if ARGV[i + 1] == '1' then
      redis.call('SET', P .. 'dead:' .. n, '1', 'PX', ARGV[3])
      gone[#gone + 1] = n
    else
      absent[#absent + 1] = n
    end
  end
end
return {'ok', reaped, gone, absent, bad}
)lua";

// ARGV: me, then (id, conn, kind, key) for each local host. Claims them again after the
// link to Redis returned, never from a live node that holds one now. {lost IDs, IDs that
// were not there, bad}.
inline constexpr std::string_view kResync = R"lua(
local me = ARGV[1]
local t = now()
local lost, made = {}, {}
local sk = P .. 'hosts:' .. me
typed(sk, 'set')
for i = 2, #ARGV - 3, 4 do
  local id = ARGV[i]
  local hk = P .. 'host:' .. id
  local o = owner(hk)
  if o and o ~= me and alive(o, t) then
    lost[#lost + 1] = id
  else
    if not o then made[#made + 1] = id end
    put(hk, me, ARGV[i + 1], ARGV[i + 2], ARGV[i + 3])
    redis.call('SADD', sk, id)
  end
end
return {lost, made, bad}
)lua";

}  // namespace tovi::cluster::scripts
