// The process entry: the flag table, the environment, run and shutdown.
#include "cmd/dovand/entry.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/text.h"
#include "cmd/dovand/dial_client.h"
#include "cmd/dovand/stop_signals.h"
#include "control/socket_file.h"
#include "drain/drain.h"

namespace dovand::cmd {

// Turns the command line into either the dial client or a running daemon, and the outcome into an
// exit code. On the daemon path Main calls Run, which parses flags and environment into options,
// hooks up the stop conditions, starts the daemon and blocks on one context until a signal or the
// end of standard input cancels it. Shutdown then closes the daemon on a separate thread and waits
// no longer than the drain budget. The order matters: the stop signals are caught before the
// daemon exists, and the drain window is set before Shutdown reads the budget.
extern const char kBuildStamp[];  // written by the build (build_stamp.cc)

namespace {

// An unset variable and one set to nothing both come back as an empty string, so later code cannot
// tell them apart.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Writes all of text to fd, unbuffered, so nothing waits in a buffer when
// the process ends.
void WriteAll(int fd, std::string_view text) {
  // A write may take only part of the text, so the loop drops what was accepted and goes on; EINTR
  // retries the same bytes. Any other error ends the output silently, since this is itself the
  // channel errors are printed on.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The one-slot hand-over of Close's result: the closing task never waits
// for a reader.
struct CloseResult {
  // Held through a shared_ptr by both Shutdown and the closing thread, so the slot outlives
  // Shutdown when the wait is given up and the thread stores its result later.
  std::mutex mu;
  std::condition_variable cv;
  // Empty means Close has not returned yet; a failed Close still fills it, so the waiter can tell
  // a failure from a timeout.
  std::optional<base::Status> result;
};

}  // namespace

std::string BuildLabel() {
  std::string_view stamp = kBuildStamp;
  return stamp.empty() ? "(unstamped)" : std::string(stamp);
}

// Collects the flags in locals first, then copies them into Options, and lets WithDefaults
// complete the set. Help, version and real mistakes all leave as errors; Run sorts them out.
base::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args,
                                           const Writer& out) {
  base::FlagSet fs("dovand", out);
  bool version = false;
  std::string data_dir, socket, device_name, keeper_url, announce;
  int64_t backend_port = 0, listen_port = 0, lan_door_port = 0, front_door_port = 0,
          keeper_port = 0, queue_port = 0;
  bool client_only = false, exit_on_eof = false, no_portmap = false;
  base::Duration poll_interval{}, stop_drain{};
  std::vector<std::string> stun, deny, fence, prefixes;
  std::vector<int64_t> ingress;

  fs.Bool("version", &version, false,
          "print the build this binary was stamped with and exit — takes nothing else");
  fs.String("data-dir", &data_dir, "",
            "directory holding this device's identity, keys and offline cache (required)");
  fs.String("socket", &socket, "", "path of the control socket (default <data-dir>/coravel.sock)");
  fs.Int("backend-port", &backend_port, 0,
         "TCP port the local Wendle backend listens on (required)");
  fs.String("device-name", &device_name, "",
            "label this device is known by in the network (default this host's name)");
  fs.Bool("client-only", &client_only, false,
          "join the network only to reach peers; publishes no service, so -backend-port and "
          "-ingress-port are refused");
  fs.Int("listen-port", &listen_port, 0,
         "the station's home UDP port (a port the owner's router forwards); 0 keeps the one this "
         "network's slot remembers, or chooses one outside the OS's ephemeral range");
  fs.Int("lan-door-port", &lan_door_port, 0,
         "TCP port for the LAN lane's door (peers on this LAN reach the Wendle through it over "
         "kernel TCP); 0 keeps the remembered port or takes a fresh one");
  // The one port flag with a non-zero default: leaving it out gives 3737, which frees an explicit
  // 0 to mean off.
  fs.Int("front-door-port", &front_door_port, 3737,
         "loopback port of the Wendle front door — http://localhost:<port> lists this network's "
         "Wendles, http://<station>.wendle.localhost:<port> opens one by name; 0 disables");
  fs.Int("keeper-port", &keeper_port, 0,
         "loopback port of the network's book keeper when THIS station hosts it (the hub); "
         "published as keeper_port and opened to members over their tunnel; 0 hosts none");
  fs.Int("queue-port", &queue_port, 0,
         "loopback port of the test queue's own process (the hub): requests on the backend's "
         "overlay and LAN doors under a -queue-prefix go there, stamped, and to the backend "
         "while it refuses; never listened on or published; 0 is none");
  fs.String("keeper-url", &keeper_url, "",
            "public address of the book keeper -keeper-port serves (the one the account "
            "published); members front the port only when it is the keeper they enrolled at; "
            "required with -keeper-port");
  fs.String("announce-endpoint", &announce, "",
            "literal ip:port ([v6]:port) to publish for peers to dial, instead of asking a STUN "
            "server — for a host whose public address is its own, like a cloud VM (default: ask)");
  fs.Duration("poll-interval", &poll_interval, base::Duration{},
              "one cadence for the control plane's idle and active polls, not the 30m watched gap "
              "(test seam; 0 keeps the shipped ladders)");
  fs.Duration("stop-drain", &stop_drain, base::Duration{},
              "how long a stop lets the requests in flight through this daemon's doors finish — "
              "the serving chain's drain window; whatever stops this process must wait this plus "
              "500ms before it kills (0 keeps 4.5s)");
  fs.Bool("exit-on-stdin-eof", &exit_on_eof, false,
          "stop, as on SIGTERM, when stdin reaches end of file — the parent holds the other end, "
          "so the daemon dies with it");
  fs.Bool("no-portmap", &no_portmap, false,
          "do not ask the router to hold the WireGuard port open (default: ask via NAT-PMP/UPnP "
          "— one open port lets a peer behind any NAT connect direct)");
  // Runs once per occurrence, so repeated flags append in command-line order. An error returned
  // from such a callback refuses the value.
  fs.Func("stun-server",
          "STUN server as host:port to ask where this device is seen from; repeatable (default: "
          "the built-in public servers)",
          [&stun](std::string_view v) -> base::Status {
            if (v.empty()) return base::Failf("a STUN server is an address, not an empty string");
            stun.emplace_back(v);
            return base::Ok();
          });
  fs.Func("deny-peer",
          "device id whose inbound overlay connections this device refuses on every door; "
          "repeatable",
          [&deny](std::string_view v) -> base::Status {
            // Trimmed before the check, so an id of blanks alone is refused, and " abc " is stored
            // as "abc".
            std::string id(base::TrimSpace(v));
            if (id.empty()) return base::Failf("-deny-peer needs a device id");
            deny.push_back(std::move(id));
            return base::Ok();
          });
  fs.Func("fence-peer",
          "device id refused at this device's Wendle backend and front doors (not its extra "
          "ports); repeatable",
          [&fence](std::string_view v) -> base::Status {
            std::string id(base::TrimSpace(v));
            if (id.empty()) return base::Failf("-fence-peer needs a device id");
            fence.push_back(std::move(id));
            return base::Ok();
          });
  fs.Func("queue-prefix",
          "path prefix whose requests go to -queue-port (whole segments; starts with /); "
          "repeatable",
          [&prefixes](std::string_view v) -> base::Status {
            prefixes.emplace_back(v);
            return base::Ok();
          });
  fs.Func("ingress-port",
          "extra overlay port to expose to peers besides the Wendle, e.g. 22 for SSH; repeatable "
          "(default: none — the daemon exposes only the Wendle)",
          [&ingress](std::string_view v) -> base::Status {
            auto n = base::ParseGoInt(v, 10);
            // Accepts 1 to 65535: 22 passes, while 0, 65536 and text that is no number get the
            // same message.
            if (!n || *n < 1 || *n > 65535)
              return base::Failf("{} is not a TCP port", base::Quote(v));
            ingress.push_back(*n);
            return base::Ok();
          });

  if (auto st = fs.Parse(args); !st) return base::Fail(st.error());
  // Checked ahead of the version flag, so "-version extra" is an error and prints no version.
  if (!fs.Args().empty())
    return base::Failf("{} is not an argument this command takes", base::Quote(fs.Args()[0]));
  // Comes before the -data-dir check so that -version works on its own.
  if (version) return base::Fail(ErrVersion);
  if (data_dir.empty())
    return base::Failf(
        "-data-dir is required: there is no directory this process may claim for "
        "itself");

  Options o;
  o.PathWatch = kPathWatchInterval;
  o.Build = kBuildStamp;
  o.DataDir = data_dir;
  o.SocketPath = socket;
  o.BackendPort = backend_port;
  o.ClientOnly = client_only;
  o.DeviceName = device_name;
  o.ListenPort = listen_port;
  o.AnnounceEndpoint = announce;
  o.FrontDoorPort = front_door_port;
  o.LANDoorPort = lan_door_port;
  o.KeeperPort = keeper_port;
  o.KeeperURL = keeper_url;
  o.QueuePort = queue_port;
  // The flag is negative and the option positive: the port mapping is on unless -no-portmap was
  // given.
  o.Portmap = !no_portmap;
  // These six settings come from the environment alone; no flag in this table sets them.
  o.BaseURL = Env("CORAVEL_GITHUB_URL");
  o.AccountWorkerURL = Env("CORAVEL_ACCOUNT_WORKER_URL");
  o.AccountsURL = Env("CORAVEL_ACCOUNTS_URL");
  o.HTTPSZone = Env("CORAVEL_HTTPS_ZONE");
  o.ACMEDirectory = Env("CORAVEL_ACME_DIRECTORY");
  o.ACMECAFile = Env("CORAVEL_ACME_CA_FILE");
  o.STUNServers = std::move(stun);
  o.DeniedPeers = std::move(deny);
  o.FencedPeers = std::move(fence);
  o.QueuePrefixes = std::move(prefixes);
  o.IngressPorts = std::move(ingress);
  // The single -poll-interval value fills both cadences, so an idle and an active daemon poll
  // alike; left at zero, both fields stay zero.
  o.IdleInterval = poll_interval;
  o.ActiveInterval = poll_interval;

  // Runs last, on the fully filled struct, and can still refuse it; Run takes its logger from the
  // completed options.
  auto completed = WithDefaults(std::move(o));
  if (!completed) return base::Fail(completed.error());
  return CommandLine{std::move(*completed), ProcessOptions{exit_on_eof, stop_drain}};
}

// A zero or negative duration leaves the window as it was. Must run before Shutdown, whose budget
// depends on the window: by the header's rule, -stop-drain 10s makes the budget 10.5 s.
void ApplyStopDrain(const ProcessOptions& proc) {
  if (proc.stopDrain > base::Duration::zero()) drain::SetWindow(proc.stopDrain);
}

// Close runs on its own thread because it cannot be interrupted from here; the caller waits on the
// slot with a deadline instead. The lambda holds its own reference to the daemon, so a late Close
// still has a live object to work on.
Ending Shutdown(std::shared_ptr<Daemon> d, const logsink::LogFunc& log, const Hooks& hooks) {
  auto slot = std::make_shared<CloseResult>();
  // On the heap because destroying a std::thread that is still joinable terminates the process; on
  // the abandoned path the object is deliberately left alone.
  std::thread* closer = nullptr;
  try {
    closer = new std::thread([d, slot, before = hooks.before_close] {
      if (before) before();
      base::Status st = d->Close();
      std::lock_guard lock(slot->mu);
      slot->result = std::move(st);
      slot->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    // No thread to close on: close here, without a budget.
    log(fmt::format("shutdown: {}; closing on the main thread", e.what()));
    // A failing Close is logged but still counts as a clean ending, here and on the normal path,
    // so it does not change the exit code.
    if (auto st = d->Close(); !st) log(fmt::format("shutdown: {}", st.error()));
    return Ending::kClean;
  }
  const base::Duration budget = drain::Budget();
  std::unique_lock lock(slot->mu);
  // The predicate covers both a Close that finished before the wait began and a spurious wake-up.
  if (slot->cv.wait_for(lock, budget, [&] { return slot->result.has_value(); })) {
    base::Status st = std::move(*slot->result);
    lock.unlock();
    closer->join();
    delete closer;
    if (!st) log(fmt::format("shutdown: {}", st.error()));
    return Ending::kClean;
  }
  lock.unlock();
  log(fmt::format("shutdown did not finish within {}; exiting anyway",
                  base::FormatDuration(budget)));
  // Close may not have got as far as removing the socket file, so it is dealt with here before the
  // process leaves.
  if (auto st = control::RemoveUnansweredSocket(d->SocketPath()); !st)
    log(fmt::format("remove {}: {}", d->SocketPath(), st.error()));
  // The closing task still runs; the process ends under it (Main leaves
  // through _exit), so the thread is neither joined nor destroyed.
  return Ending::kAbandoned;
}

base::Result<Ending> Run(const std::vector<std::string>& args, const Writer& out,
                         const Hooks& hooks) {
  auto cl = ParseCommandLine(args, out);
  if (!cl) {
    // Help and version arrive as errors but are successful endings, so they yield exit code 0
    // without starting anything.
    if (base::Is(cl.error(), base::ErrFlagHelp)) return Ending::kClean;
    if (base::Is(cl.error(), ErrVersion)) {
      out(fmt::format("dovand {}\n", BuildLabel()));
      return Ending::kClean;
    }
    return base::Fail(cl.error());
  }
  const logsink::LogFunc log = cl->opts.Logger;

  // Caught before the daemon is built, so a signal during New or Start does not kill the process
  // midway: it cancels the context, and the wait below then returns at once.
  auto stop = StopSignals::Catch(base::Context::Background());
  if (!stop) return base::Fail(stop.error());
  ApplyStopDrain(cl->proc);
  base::Context stop_ctx = (*stop)->context();
  // Declared after stop and before the daemon, so on return the daemon goes first, then the
  // standard input watcher, then the signal watcher.
  std::unique_ptr<StdinTie> tie;
  if (cl->proc.exitOnStdinEOF) {
    auto t = StdinTie::Start(stop_ctx, 0, log);
    if (!t) return base::Fail(t.error());
    tie = std::move(*t);
    // The tie's context is a child of the signal context, so waiting on this one covers both stop
    // conditions.
    stop_ctx = tie->context();
  }

  auto d = Daemon::New(cl->opts);
  if (!d) return base::Fail(d.error());
  // On failure the default signal actions come back before the daemon is destroyed, so a signal
  // can end the process if that joining takes long.
  if (auto st = (*d)->Start(); !st) {
    (*stop)->Release();
    // The process ends with exit 1; what Start began is joined as the
    // daemon goes.
    return base::Fail(st.error());
  }
  log(fmt::format("serving {}; the local Wendle is on port {}", (*d)->SocketPath(),
                  cl->opts.BackendPort));

  // The main thread does no serving itself; it stays here for the daemon's whole working life.
  stop_ctx.Wait();
  // From here a second SIGINT or SIGTERM takes the default action.
  (*stop)->Release();
  log("stopping");
  // After an abandoned shutdown the closing task keeps its own reference
  // to the daemon until the process leaves through _exit.
  return Shutdown(*d, log, hooks);
}

int Main(int argc, char** argv, const Hooks& hooks) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "dial") {
    // A reader gone from standard output ends the copy with an error.
    ::signal(SIGPIPE, SIG_IGN);
    auto st =
        runDial({args.begin() + 1, args.end()}, 0, 1, [](std::string_view s) { WriteAll(2, s); });
    if (!st) {
      WriteAll(2, fmt::format("dovand dial: {}\n", st.error()));
      return 1;
    }
    return 0;
  }
  // Only the first argument is looked at: "-version" in front prints to standard output, while in
  // a later position its text goes to standard error, as usage does.
  const int out_fd = (!args.empty() && (args[0] == "-version" || args[0] == "--version")) ? 1 : 2;
  Writer out = [out_fd](std::string_view s) { WriteAll(out_fd, s); };
  auto r = Run(args, out, hooks);
  if (!r) {
    WriteAll(2, fmt::format("dovand: {}\n", r.error()));
    return 1;
  }
  if (*r == Ending::kAbandoned) {
    // _exit does not flush stdio buffers, so they are flushed by hand first.
    std::fflush(nullptr);
    ::_exit(0);
  }
  return 0;
}

}  // namespace dovand::cmd
