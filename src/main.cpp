// The composition root: settings, database, command line, then seeding or
// serving the route table.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Api/Admin/Listener.hpp"
#include "Api/Events/Hub.hpp"
#include "Api/Routes.hpp"
#include "Config/Constants.hpp"
#include "Config/Settings.hpp"
#include "Database/Database.hpp"
#include "Database/Operations.hpp"
#include "Platform/Flags.hpp"
#include "Platform/Http/Server.hpp"
#include "Platform/Log.hpp"
#include "Platform/Metrics.hpp"
#include "Platform/Passwords.hpp"
#include "Platform/PeriodicTask.hpp"
#include "Platform/Router/Router.hpp"
#include "Platform/ServiceNotify.hpp"
#include "Seeder/Seeder.hpp"

namespace {

// Tells a service manager (systemd with Type=notify) the server's state;
// a failure is logged, and serving goes on.
void notifyServiceManager(std::string_view state) {
  if (auto err = Platform::NotifyServiceManager(state)) Platform::Log::Print(err.message());
}

void sweepExpiredSessions() {
  if (auto [deleted, err] = Database::DeleteExpiredSessions(Config::kSessionSweepLimit); err)
    Platform::Log::Print("deleting expired sessions failed: " + err.message());
}

// The operations listener on QUORVEL_ADMIN_ADDR until the process ends;
// none when the setting is empty. A bind failure ends the process with
// "panic: ".
std::unique_ptr<Admin::Listener> startAdminListener(Admin::Watched watched) {
  const auto& settings = Config::CurrentSettings();
  if (settings.AdminAddr.empty()) return nullptr;
  auto [address, port] = settings.AdminEndpoint();
  auto [listener, err] = Admin::Listener::Start(watched, address, port);
  if (err) Platform::Log::Panic(err.message());
  Platform::Log::Print("Operations listener on " + settings.AdminAddr);
  return std::move(listener);
}

// Logs "Listening on port :8080", binds and serves until SIGTERM or SIGINT,
// deleting expired sessions in the background meanwhile (logged only when
// that fails). A bind or fatal accept failure ends the process with
// "panic: ". The service manager hears "READY=1" once the port is bound (the
// database was migrated before), and "STOPPING=1" when a stop begins.
[[noreturn]] void serve() {
  // Outlives the servers: the process ends without destroying either.
  static Events::Hub events(Config::CurrentSettings().DatabaseParams(),
                            {.Health = Config::CurrentSettings().DbLiveness()});
  Platform::Router router;
  Api::InitAPIEndpoints(router, &events);
  if (auto err = router.Err()) Platform::Log::Panic(err.message());

  const auto& settings = Config::CurrentSettings();
  Platform::Http::ServerOptions options = settings.ServerOptions();
  options.HandleSignals = true;
  options.OnStopping = [] { notifyServiceManager("STOPPING=1"); };
  options.OnLoopStart = [] { Database::DB->Warm(); };
  static Platform::Metrics::RequestMetrics requests(router.Templates());
  options.OnReply = [](std::string_view route, int status, std::chrono::nanoseconds took) {
    requests.Observe(route, status, took);
  };
  Platform::Http::Server server(options, router.AsHandler());

  Platform::Log::Print("Listening on port :" + std::to_string(Config::kPort));
  if (auto err = server.Listen()) Platform::Log::Panic(err.message());
  // Serves until the process ends, answering /readyz with 503 while the API
  // server stops.
  static auto admin = startAdminListener({&server, Database::DB.get(), &requests, &events});
  notifyServiceManager("READY=1");
  {
    Platform::PeriodicTask sweep(Config::kSessionSweepPeriod, sweepExpiredSessions);
    if (auto err = server.Serve()) Platform::Log::Panic(err.message());
  }  // a sweep in progress ends first
  // The stop waited ShutdownTimeout for requests in progress; a handler that
  // is still running after that must not keep the process alive.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // A client that goes away in the middle of a reply must not end the
  // process: writes to its socket then fail with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  auto [settings, settingsErr] = Config::LoadSettings();
  if (settingsErr) Platform::Log::Fatal(settingsErr.message());
  Config::SetCurrentSettings(settings);
  Platform::SetHashQueueLimit(settings.HashQueuePerCore);

  Database::Init();

  bool seed = false;
  Platform::FlagSet flags(argc > 0 ? argv[0] : "quorvel");
  flags.Bool(&seed, "seed", "Seed database for development");
  std::string diagnostics;
  auto outcome =
      flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), diagnostics);
  if (!diagnostics.empty()) Platform::Log::WriteAll(2, diagnostics);
  if (outcome == Platform::FlagSet::Outcome::Help) return 0;
  if (outcome == Platform::FlagSet::Outcome::Error) return 2;

  if (seed) {
    Seeder::Seed();
    return 0;
  }
  serve();
}
