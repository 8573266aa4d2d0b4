#include "rtc/testing/turn_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/strings.h"

extern char** environ;

namespace tovi::rtc::testing {
namespace {

int freeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

// A STUN binding request answered means the server listens.
bool answersStun(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::uint8_t req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  RAND_bytes(req + 8, 12);
  sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::uint8_t resp[512];
  ssize_t n = recv(fd, resp, sizeof resp, 0);
  close(fd);
  return n >= 20 && resp[0] == 0x01 && resp[1] == 0x01;
}

}  // namespace

std::unique_ptr<TurnServer> TurnServer::Start(std::string* why) {
  const char* bin = "/usr/bin/turnserver";
  if (access(bin, X_OK) != 0) {
    *why = "turnserver (Debian package coturn) is not installed";
    return nullptr;
  }
  std::unique_ptr<TurnServer> t(new TurnServer());
  char tmpl[] = "/tmp/tovi-turn-XXXXXX";
  if (!mkdtemp(tmpl)) {
    *why = "no temporary folder";
    return nullptr;
  }
  t->dir_ = tmpl;
  std::uint8_t rnd[16];
  RAND_bytes(rnd, sizeof rnd);
  t->secret_ = base::Base64Encode(std::span<const std::uint8_t>(rnd, sizeof rnd));
  for (int attempt = 0; attempt < 3 && t->pid_ < 0; ++attempt) {
    t->port_ = freeUdpPort();
    // Relay ports below the kernel's ephemeral range (32768 and up), so they never collide
    // with the sockets other tests bind to port 0.
    int relayMin = 20000 + (t->port_ % 12000);
    std::vector<std::string> args = {bin,
                                     "-n",
                                     "--listening-ip=127.0.0.1",
                                     "--relay-ip=127.0.0.1",
                                     "--listening-port=" + std::to_string(t->port_),
                                     "--min-port=" + std::to_string(relayMin),
                                     "--max-port=" + std::to_string(relayMin + 200),
                                     "--use-auth-secret",
                                     "--static-auth-secret=" + t->secret_,
                                     "--realm=tovi.test",
                                     "--no-tls",
                                     "--no-dtls",
                                     "--no-cli",
                                     "--allow-loopback-peers",
                                     "--no-multicast-peers",
                                     "--no-tcp-relay",
                                     "--no-software-attribute",
                                     "--userdb=" + t->dir_ + "/turndb",
                                     "--log-file=" + t->dir_ + "/turn.log",
                                     "--simple-log",
                                     "--no-stdout-log",
                                     "-v",
                                     "--pidfile=" + t->dir_ + "/turn.pid"};
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid, bin, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      *why = "turnserver could not be started";
      return nullptr;
    }
    for (int i = 0; i < 50; ++i) {
      if (answersStun(t->port_)) {
        t->pid_ = pid;
        break;
      }
      if (waitpid(pid, nullptr, WNOHANG) == pid) break;
    }
    if (t->pid_ < 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  if (t->pid_ < 0) {
    *why = "turnserver did not answer on loopback (see " + t->dir_ + "/turn.log)";
    return nullptr;
  }
  return t;
}

TurnServer::~TurnServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string TurnServer::url() const {
  return "turn:127.0.0.1:" + std::to_string(port_);
}

std::string TurnServer::username() const {
  return std::to_string(std::time(nullptr) + 3600) + ":tovi-test";
}

std::string TurnServer::password() const {
  std::string user = username();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(user.data()), user.size(), md, &n);
  return base::Base64Encode(std::span<const std::uint8_t>(md, n));
}

int TurnServer::allocations() const {
  std::ifstream in(dir_ + "/turn.log");
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (line.find("ALLOCATE processed, success") != std::string::npos) ++n;
  return n;
}

}  // namespace tovi::rtc::testing
