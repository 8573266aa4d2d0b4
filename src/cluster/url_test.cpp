/*
 * Checks ParseRedisURL and Redacted with two tables, one of addresses that must parse into given
 * fields and one of addresses that must be refused for a given reason.
 */
#include "cluster/url.h"

#include <gtest/gtest.h>

namespace tovi::cluster {
namespace {

TEST(RedisURL, Table) {
  struct Case {
    std::string url;
    std::string host;
    int port;
    std::string user, password;
    int db;
    std::string redacted;
  };
  // Covers the defaults (port 6379, database 0), an escaped @ in a password, a password without a
  // colon, and IPv6 hosts with and without a port.
  const Case good[] = {
      {"redis://127.0.0.1", "127.0.0.1", 6379, "", "", 0, "redis://127.0.0.1:6379/0"},
      {"redis://r.example:7000/3", "r.example", 7000, "", "", 3, "redis://r.example:7000/3"},
      {"redis://:s3cr%40t@10.0.0.5:6380/0", "10.0.0.5", 6380, "", "s3cr@t", 0,
       "redis://:***@10.0.0.5:6380/0"},
      {"redis://tovi:pw@h/1", "h", 6379, "tovi", "pw", 1, "redis://tovi:***@h:6379/1"},
      {"redis://onlypass@h", "h", 6379, "", "onlypass", 0, "redis://:***@h:6379/0"},
      {"redis://[::1]:6390/", "::1", 6390, "", "", 0, "redis://[::1]:6390/0"},
      {"redis://[fd00::5]", "fd00::5", 6379, "", "", 0, "redis://[fd00::5]:6379/0"},
  };
  for (const auto& c : good) {
    auto u = ParseRedisURL(c.url);
    ASSERT_TRUE(u.ok()) << c.url << ": " << u.err();
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->user, c.user) << c.url;
    EXPECT_EQ(u->password, c.password) << c.url;
    EXPECT_EQ(u->db, c.db) << c.url;
    EXPECT_EQ(u->Redacted(), c.redacted) << c.url;
    // An empty needle is found in any string, so cases without a password look for a byte that no
    // URL here contains.
    EXPECT_EQ(u->Redacted().find(c.password.empty() ? "\x01" : c.password), std::string::npos);
  }

  // Each URL is paired with a piece of the message expected, so a refusal for another reason
  // fails. Ports 0 and 70000 lie on either side of 1..65535; "-1" parses as a number and fails
  // only the range check.
  const std::pair<std::string, std::string> bad[] = {
      {"rediss://h:6380/0", "TLS"},     {"http://h", "scheme"},
      {"redis://", "no host"},          {"redis://h:0", "bad port"},
      {"redis://h:70000", "bad port"},  {"redis://h:", "empty port"},
      {"redis://h:6379/x", "database"}, {"redis://h/-1", "database"},
      {"redis://h?db=2", "query"},      {"redis://[::1", "unclosed"},
      {"redis://:%zz@h", "escape"},     {"redis://user:@h", "needs a password"},
      {"redis://h o", "bad character"},
  };
  for (const auto& [url, why] : bad) {
    auto u = ParseRedisURL(url);
    ASSERT_FALSE(u.ok()) << url;
    EXPECT_NE(u.err().find(why), std::string::npos) << url << ": " << u.err();
    EXPECT_TRUE(u.err().starts_with("cluster: ")) << u.err();
  }
}

}  // namespace
}  // namespace tovi::cluster
