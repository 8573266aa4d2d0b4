// Our TURN relay and coturn's turnserver side by side on loopback, under the same loads:
//  1. turnutils_uclient (coturn's test client) against turnutils_peer, rounds alternating
//     between the two servers: relayed packets per second, Mbit/s, loss, server CPU;
//  2. an open-loop ChannelData load at fixed offered rates against an echo peer, to find
//     where each server starts to lose packets;
//  3. resident memory per allocation.
// Each server runs as a process of its own (ours: this program with --serve).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "relay/relay.h"
#include "relay/testing/coturn_tools.h"
#include "relay/testing/process.h"
#include "relay/testing/turn_client.h"

namespace {

using namespace std::chrono_literals;
using tovi::relay::testing::kLoopback;
using tovi::relay::testing::Process;
using tovi::relay::testing::TurnClient;
using tovi::relay::testing::UdpSocket;
namespace stun = tovi::relay::stun;

// Both servers are started with this secret and realm, so the one pair of credentials made in main
// works on either.
constexpr char kSecret[] = "bench-secret";
constexpr char kRealm[] = "tovi";

// Defaults for the options main reads. Rates are packets per second over all flows together and
// size is payload bytes; ten clients with 2000 messages each make 20,000 messages per uclient
// round.
struct Settings {
  int rounds = 3;
  int clients = 10;
  int size = 1000;
  int messages = 2000;
  int intervalMs = 1;
  int allocations = 400;
  std::vector<int> rates = {20000, 40000, 80000};
  std::chrono::milliseconds blast = 3000ms;
};

double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The second field of stat is the program name in brackets, which may itself hold spaces or
  // brackets. Reading starts after the last closing bracket, so the first word taken is field 3.
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string f;
  long utime = 0, stime = 0;
  // Fields 14 and 15 are user and system time in clock ticks: at 100 ticks a second, 250 and 50
  // give 3.0 seconds.
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // For a line such as "VmRSS:   5120 kB", stol skips the blanks after the six-character label
    // and stops at the unit, giving 5120. If no such line can be read, the result is 0.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Borrows the number of a short-lived socket, which is gone by the time the caller has the port,
// so startCoturn can pass it to turnserver as the listening port.
std::uint16_t freeUdpPort() {
  UdpSocket s;
  return s.addr().port;
}

// Polls with a new client each time, up to 100 tries with a 50 ms pause after each failure, so a
// starting server gets at least 5 seconds before this gives up.
bool answersBinding(std::uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    TurnClient c(port);
    auto r = c.Once(stun::Method::kBinding, {}, false, std::nullopt, false);
    if (r.ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Owns its process, so it can be moved but not copied. For our own relay dir stays empty.
struct Server {
  std::string name;
  std::unique_ptr<Process> proc;
  std::uint16_t port = 0;
  std::string dir;  // coturn's files
};

std::optional<Server> startOurs(const std::string& self) {
  Server s{.name = "tovi"};
  // The relay port range ends just below coturn's 50000 to 50999, so the two servers, which run at
  // the same time, never compete for a relay port. Each range has 1000 ports, which bounds how
  // many allocations can be held.
  s.proc = Process::Spawn({self, "--serve", "49000", "49999"});
  if (!s.proc) return std::nullopt;
  // The child picks its own listening port and prints it, so the number is fished out of its
  // output: up to 200 looks, 10 ms apart, about 2 seconds in all.
  for (int i = 0; i < 200 && s.port == 0; ++i) {
    std::smatch m;
    std::string out = s.proc->Output();
    static const std::regex port(R"(port (\d+))");
    if (std::regex_search(out, m, port)) s.port = static_cast<std::uint16_t>(std::stoi(m[1]));
    std::this_thread::sleep_for(10ms);
  }
  if (s.port == 0 || !answersBinding(s.port)) return std::nullopt;
  return s;
}

std::optional<Server> startCoturn() {
  Server s{.name = "coturn"};
  char tmpl[] = "/tmp/tovi-relay-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return std::nullopt;
  s.dir = tmpl;
  s.port = freeUdpPort();
  // The database, log and pid file all go into s.dir, so main can remove them in one go. Loopback
  // peers must be allowed because the echo peers of this benchmark sit on 127.0.0.1.
  s.proc = Process::Spawn({"turnserver",
                           "-n",
                           "--listening-ip=127.0.0.1",
                           "--relay-ip=127.0.0.1",
                           "--listening-port=" + std::to_string(s.port),
                           "--min-port=50000",
                           "--max-port=50999",
                           "--use-auth-secret",
                           std::string("--static-auth-secret=") + kSecret,
                           std::string("--realm=") + kRealm,
                           "--no-tls",
                           "--no-dtls",
                           "--no-tcp",
                           "--no-cli",
                           "--allow-loopback-peers",
                           "--no-tcp-relay",
                           "--no-software-attribute",
                           "--userdb=" + s.dir + "/turndb",
                           "--log-file=" + s.dir + "/turn.log",
                           "--simple-log",
                           "--no-stdout-log",
                           "--pidfile=" + s.dir + "/turn.pid"});
  if (!s.proc || !answersBinding(s.port)) return std::nullopt;
  return s;
}

struct UclientRun {
  std::string server;
  int sent = 0, received = 0, lost = 0;
  double wall = 0, cpu = 0;
};

UclientRun runUclient(const Server& srv, const Settings& st, std::uint16_t peerPort,
                      const tovi::relay::Creds& cr) {
  UclientRun r{.server = srv.name};
  // Only the server's own processor time is wanted, so it is read before the client starts and
  // again after it ends; the client's work does not enter the difference.
  double cpu0 = cpuSeconds(srv.proc->pid());
  auto t0 = std::chrono::steady_clock::now();
  auto p = Process::Spawn({"turnutils_uclient",
                           "-c",
                           "-p",
                           std::to_string(srv.port),
                           "-u",
                           cr.Username,
                           "-w",
                           cr.Password,
                           "-e",
                           "127.0.0.1",
                           "-r",
                           std::to_string(peerPort),
                           "-m",
                           std::to_string(st.clients),
                           "-l",
                           std::to_string(st.size),
                           "-n",
                           std::to_string(st.messages),
                           "-z",
                           std::to_string(st.intervalMs),
                           "127.0.0.1"});
  // If the client does not start or is not done within 300 seconds, the result keeps its zero
  // counts and times.
  if (!p || !p->Wait(300s)) return r;
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu = cpuSeconds(srv.proc->pid()) - cpu0;
  auto t = tovi::relay::testing::ParseUclientTotals(p->Output());
  r.sent = std::max(t.sent, 0);
  r.received = std::max(t.received, 0);
  r.lost = std::max(t.lost, 0);
  return r;
}

// An echo peer on its own thread: every datagram goes back to its sender.
class EchoPeer {
 public:
  EchoPeer() {
    th_ = std::jthread([this](std::stop_token st) {
      std::vector<std::uint8_t> buf(65536);
      while (!st.stop_requested()) {
        stun::Addr from;
        // The 20 ms limit on the wait lets the loop look at the stop token even when no traffic
        // comes, so the destructor is not held up for long.
        if (auto n = sock_.ReceiveInto(buf, 20ms, &from))
          sock_.SendTo(from, std::span(buf.data(), *n));
      }
    });
  }
  stun::Addr addr() const { return sock_.addr(); }

 private:
  // The socket must stand before the thread: members are destroyed in reverse order, so th_ is
  // stopped and joined while the socket it uses still exists.
  UdpSocket sock_;
  std::jthread th_;
};

// offered is the rate asked for; sent divided by seconds is the rate the sending loop really
// reached, which can be lower.
struct BlastRun {
  std::string server;
  int offered = 0;
  long sent = 0, received = 0;
  double cpu = 0, seconds = 0;
};

// ChannelData from several allocations at a fixed total rate, echoed by `peer` and counted
// when it comes back through the relay.
BlastRun blast(const Server& srv, int rate, const Settings& st, const EchoPeer& peer,
               const tovi::relay::Creds& cr) {
  constexpr int kFlows = 8;
  BlastRun r{.server = srv.name, .offered = rate};
  std::vector<std::unique_ptr<TurnClient>> flows;
  for (int i = 0; i < kFlows; ++i) {
    auto c = std::make_unique<TurnClient>(srv.port);
    c->SetUser(cr.Username, cr.Password);
    // Channel numbers belong to an allocation, so every flow can use 0x4000. If a flow cannot be
    // set up the run ends at once with zero counts.
    if (!c->Allocate().ok() || !c->ChannelBind(0x4000, peer.addr()).ok()) return r;
    flows.push_back(std::move(c));
  }
  std::atomic<long> received{0};
  std::atomic<bool> done{false};
  std::vector<std::jthread> readers;
  for (auto& f : flows) {
    // The reader borrows its client through a plain pointer. That holds because flows is declared
    // before readers and so outlives the threads.
    readers.emplace_back([&, c = f.get()] {
      std::vector<std::uint8_t> buf(65536);
      while (!done.load()) {
        if (c->socket().ReceiveInto(buf, 20ms)) received.fetch_add(1);
      }
    });
  }
  std::string payload(static_cast<std::size_t>(st.size), 'x');
  double cpu0 = cpuSeconds(srv.proc->pid());
  auto t0 = std::chrono::steady_clock::now();
  // The time between two sends over all flows: 20,000 a second gives 50,000 ns, 80,000 gives
  // 12,500 ns. The rate must not be zero.
  const auto gap = std::chrono::nanoseconds(1'000'000'000LL / rate);
  auto next = t0;
  while (std::chrono::steady_clock::now() - t0 < st.blast) {
    // Sends go round the flows in turn, so each carries an eighth of the rate: 2,500 a second out
    // of 20,000.
    flows[static_cast<std::size_t>(r.sent % kFlows)]->SendChannelData(0x4000, payload);
    ++r.sent;
    // The schedule advances by a fixed gap and not from the current time, so a late send is
    // followed by others without a pause until the loop has caught up. Echoes are never waited
    // for, which keeps the load independent of the server's speed.
    next += gap;
    auto now = std::chrono::steady_clock::now();
    if (next > now) std::this_thread::sleep_until(next);
  }
  // Taken before the wait for stragglers, so the rates refer to the sending period alone, while
  // echoes that arrive during the wait still count as received.
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::this_thread::sleep_for(500ms);  // the last echoes
  // The readers watch this flag and not their stop tokens, so it must be set before clear() joins
  // them, or the join would never end. The count is final only after that join.
  done = true;
  readers.clear();
  r.received = received.load();
  r.cpu = cpuSeconds(srv.proc->pid()) - cpu0;
  // A refresh with lifetime zero gives the allocation up, so its relay port is free again for the
  // next run.
  for (auto& f : flows)
    f->Refresh(0);
  return r;
}

// Resident memory added by `n` allocations (each with a permission), per allocation.
double kibPerAllocation(const Server& srv, int n, const tovi::relay::Creds& cr) {
  std::this_thread::sleep_for(300ms);
  long before = rssKiB(srv.proc->pid());
  std::vector<std::unique_ptr<TurnClient>> held;
  for (int i = 0; i < n; ++i) {
    auto c = std::make_unique<TurnClient>(srv.port);
    c->SetUser(cr.Username, cr.Password);
    auto a = c->Allocate();
    // A port of an earlier flow whose allocation lingers: take another socket.
    if (a.code == 437) continue;
    // If the allocation failed, p takes over its result, so the message below reports the error
    // code of whichever step went wrong.
    auto p = a.ok() ? c->CreatePermission({{0x7F000001, 9}}) : a;
    if (!p.ok()) {
      std::fprintf(stderr, "%s: allocation %d failed: error %d\n", srv.name.c_str(), i, p.code);
      break;
    }
    held.push_back(std::move(c));
  }
  std::this_thread::sleep_for(300ms);
  long after = rssKiB(srv.proc->pid());
  // Divides by the flows really held, since skipped or failed ones add none: growth of 8,000 KiB
  // over 400 flows gives 20 KiB each.
  double per =
      held.empty() ? 0 : static_cast<double>(after - before) / static_cast<double>(held.size());
  for (auto& c : held)
    c->Refresh(0);
  return per;
}

int serve(int argc, char** argv) {
  if (argc < 4) return 2;
  // All clients of the benchmark log in with the same credentials, so the limit per user has to be
  // as high as the total limit.
  auto s = tovi::relay::Start(
      "127.0.0.1:0", "127.0.0.1", kRealm, kSecret, static_cast<std::uint16_t>(std::stoi(argv[2])),
      static_cast<std::uint16_t>(std::stoi(argv[3])),
      {.AllowLocalPeers = true, .MaxAllocations = 5000, .MaxAllocationsPerUser = 5000});
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", std::string(s.err()).c_str());
    return 1;
  }
  // startOurs searches the output for this line. Output that does not go to a terminal is normally
  // held in a buffer, so without the flush the parent could wait in vain.
  std::printf("port %u\n", (*s)->LocalPort());
  std::fflush(stdout);
  // pause returns after a handled signal, hence the loop; the relay in s lives until the process
  // is ended from outside.
  for (;;)
    pause();
}

// Lifts the soft limit on open files to the hard one, since every held client has a socket of its
// own. Child processes inherit the limit, so main calls this before it starts the servers.
void raiseFileLimit() {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) == 0) {
    l.rlim_cur = l.rlim_max;
    setrlimit(RLIMIT_NOFILE, &l);
  }
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  // The branch for the child that startOurs spawns; it comes first because the arguments after
  // --serve are bare port numbers and not option pairs.
  if (argc > 1 && std::string(argv[1]) == "--serve") return serve(argc, argv);
  Settings st;
  // Options are read in pairs of name and value. A last name without a value is ignored, and so is
  // an unknown name together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--rounds")
      st.rounds = v;
    else if (k == "--clients")
      st.clients = v;
    else if (k == "--size")
      st.size = v;
    else if (k == "--messages")
      st.messages = v;
    else if (k == "--interval-ms")
      st.intervalMs = v;
    else if (k == "--allocations")
      st.allocations = v;
    else if (k == "--blast-ms")
      st.blast = std::chrono::milliseconds(v);
    else if (k == "--rates") {
      // A given list replaces the default rates. It is split from the raw text because v holds
      // only the number before the first comma.
      st.rates.clear();
      std::stringstream ss(argv[i + 1]);
      for (std::string x; std::getline(ss, x, ',');)
        st.rates.push_back(std::stoi(x));
    }
  }
  raiseFileLimit();
  for (const char* tool : {"turnserver", "turnutils_uclient", "turnutils_peer"}) {
    if (!tovi::relay::testing::HaveProgram(tool)) {
      std::fprintf(stderr, "%s is missing (Debian package coturn)\n", tool);
      return 1;
    }
  }
  // The resolved path of the running program lets the child be started whatever the working
  // directory or argv[0].
  const std::string self = std::filesystem::canonical("/proc/self/exe");
  auto ours = startOurs(self);
  auto coturn = startCoturn();
  if (!ours || !coturn) {
    std::fprintf(stderr, "a server did not start\n");
    return 1;
  }
  auto peer = tovi::relay::testing::StartTurnutilsPeer();
  if (!peer.proc) {
    std::fprintf(stderr, "turnutils_peer did not start\n");
    return 1;
  }
  const std::uint16_t peerPort = peer.port;
  // Made once and used for every client, so the hour of validity has to cover the whole benchmark.
  auto cr = *tovi::relay::Credentials(kSecret, 3600s);

  std::printf("load average at start: %s\n\n", loadAverage().c_str());
  std::printf("turnutils_uclient: %d clients, %d-byte messages, %d each, every %d ms (-c)\n",
              st.clients, st.size, st.messages, st.intervalMs);
  std::printf("%-7s %5s %8s %8s %7s %7s %9s %8s %8s %10s\n", "server", "round", "sent", "recv",
              "loss%", "wall s", "pkts/s", "Mbit/s", "cpu s", "cpu us/pkt");
  std::map<std::string, std::vector<UclientRun>> all;
  for (int round = 1; round <= st.rounds; ++round) {
    std::vector<const Server*> order = {&*ours, &*coturn};
    // Even rounds start with the other server, so drift in the machine's load does not always fall
    // on the same one.
    if (round % 2 == 0) std::swap(order[0], order[1]);
    for (const Server* srv : order) {
      auto r = runUclient(*srv, st, peerPort, cr);
      all[r.server].push_back(r);
      double relayed = r.sent + r.received;  // each message crosses the relay twice
      // Example: 20,000 sent and 20,000 received are 40,000 relayed packets; over 4 seconds that
      // is 10,000 a second and, at 1000 bytes, 80 Mbit/s of payload.
      std::printf("%-7s %5d %8d %8d %7.3f %7.2f %9.0f %8.2f %8.2f %10.2f\n", r.server.c_str(),
                  round, r.sent, r.received, r.sent ? 100.0 * r.lost / r.sent : 0, r.wall,
                  relayed / r.wall, relayed * st.size * 8 / r.wall / 1e6, r.cpu,
                  relayed > 0 ? r.cpu * 1e6 / relayed : 0);
      std::fflush(stdout);
    }
  }
  std::printf("\ntotals over all rounds:\n");
  for (auto& [name, runs] : all) {
    long sent = 0, recv = 0, lost = 0;
    double wall = 0, cpu = 0;
    // Summing first and dividing afterwards weights each round by its packets and duration, which
    // an average of the rounds' rates would not do.
    for (auto& r : runs)
      sent += r.sent, recv += r.received, lost += r.lost, wall += r.wall, cpu += r.cpu;
    double relayed = static_cast<double>(sent + recv);
    std::printf("%-7s loss %.3f%%, %.0f pkts/s, %.2f Mbit/s, %.2f cpu us/pkt\n", name.c_str(),
                sent ? 100.0 * static_cast<double>(lost) / static_cast<double>(sent) : 0,
                relayed / wall, relayed * st.size * 8 / wall / 1e6, cpu * 1e6 / relayed);
  }

  std::printf(
      "\nopen-loop ChannelData, 8 allocations, %d-byte payloads, %lld ms per rate, echoed\n",
      st.size, static_cast<long long>(st.blast.count()));
  std::printf("%-7s %9s %9s %9s %9s %8s %8s %10s\n", "server", "offered", "sent/s", "echoed/s",
              "loss%", "Mbit/s", "cpu s", "cpu us/pkt");
  {
    // One peer serves every rate and both servers; the block ends its thread before memory is
    // measured.
    EchoPeer echo;
    for (int rate : st.rates) {
      for (const Server* srv : {&*ours, &*coturn}) {
        auto b = blast(*srv, rate, st, echo, cr);
        double relayed = static_cast<double>(b.sent + b.received);
        // Loss covers the whole trip out and back: 60,000 sent with 59,400 echoed is 1%.
        std::printf("%-7s %9d %9.0f %9.0f %9.3f %8.1f %8.2f %10.2f\n", b.server.c_str(), b.offered,
                    b.sent / b.seconds, b.received / b.seconds,
                    b.sent ? 100.0 * static_cast<double>(b.sent - b.received) / b.sent : 0,
                    relayed * st.size * 8 / b.seconds / 1e6, b.cpu,
                    relayed > 0 ? b.cpu * 1e6 / relayed : 0);
        std::fflush(stdout);
      }
    }
  }

  std::printf("\nresident memory per allocation (%d allocations with one permission each)\n",
              st.allocations);
  for (const Server* srv : {&*ours, &*coturn}) {
    std::printf("%-7s %.2f KiB (RSS %ld KiB after)\n", srv->name.c_str(),
                kibPerAllocation(*srv, st.allocations, cr), rssKiB(srv->proc->pid()));
  }
  std::printf("\nload average at end: %s\n", loadAverage().c_str());
  if (!coturn->dir.empty()) std::filesystem::remove_all(coturn->dir);
  return 0;
}
