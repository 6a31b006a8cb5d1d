// Start-up: settings, database, command line, then seeding or serving.
#include <csignal>
#include <string>
#include <vector>

#include "Api/Routes.hpp"
#include "Database/Database.hpp"
#include "Database/Seeder/Seeder.hpp"
#include "Platform/Flags.hpp"
#include "Platform/Log.hpp"
#include "Util/Settings.hpp"
#include "Util/Strings.hpp"

int main(int argc, char** argv) {
  // A client that goes away in the middle of a reply must not end the
  // process: writes to its socket then fail with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  auto [settings, settingsErr] = Util::LoadSettings();
  if (settingsErr) Platform::Log::Fatal(settingsErr.message());
  Util::SetCurrentSettings(settings);

  Database::Init();

  bool seed = false;
  Platform::FlagSet flags(argc > 0 ? argv[0] : "quorvel");
  flags.Bool(&seed, "seed", "Seed database for development");
  std::string diagnostics;
  auto outcome = flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
                             diagnostics);
  if (!diagnostics.empty()) Platform::Log::WriteAll(2, diagnostics);
  if (outcome == Platform::FlagSet::Outcome::Help) return 0;
  if (outcome == Platform::FlagSet::Outcome::Error) return 2;

  if (seed) {
    Seeder::Seed();
    return 0;
  }
  return Api::Serve();
}
