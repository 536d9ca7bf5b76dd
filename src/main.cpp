// Start-up and command line.
#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>

#include "core/ascii.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/log_setup.h"
#include "core/settings.h"
#include "core/version.h"
#include "web/app_state.h"
#include "web/error_answer.h"
#include "web/http_server.h"
#include "web/middleware.h"
#include "web/routes.h"

int main(int argc, char** argv) {
  using namespace kvitra;

  // Only the first argument counts: "version" answers the version query, anything else
  // exits at once without touching settings or logs.
  if (argc > 1) {
    if (AsciiLower(argv[1]) == "version") {
      std::fwrite(kVersion.data(), 1, kVersion.size(), stdout);
    }
    return 0;
  }

  SystemClock clock;
  web::AppState state(clock, GetAppDir(argv[0]));

  if (auto ready = log::initLog(state.settings, kBuildMode); !ready) {
    log::Fatal("Kvitra Error: {}", ready.error().message);
  }
  log::Info("Kvitra Start");
  log::Info("Kvitra Version: {}", kVersion);

  // The hourly receipt transmission starts before the HTTP server, whether or not it serves.
  state.transmit.StartReceiptSchedule();

  auto settings = state.settings.GetSettings();
  if (!settings) log::Fatal("Kvitra Error: {}", settings.error().message);
  const std::string address = fmt::format("{}:{}", settings->Http.Host, settings->Http.Port);
  log::Info("Kvitra bound address: {}", address);

  web::ServerOptions options;
  options.clock = &clock;
  if (settings->Http.MaxConnections > 0) options.maxConnections = settings->Http.MaxConnections;
  if (settings->Http.ClientTimeout > 0) {
    options.clientTimeout = std::chrono::seconds(settings->Http.ClientTimeout);
  }
  web::HttpServer server(options);
  server.Use(web::BodyDump(web::HandleErrorDump));
  server.Use(web::Cors());
  server.Use(web::Recover());
  web::InitRoute(server, state);

  auto served = server.Run(address);
  log::Fatal("{}", served ? "server stopped" : served.error().message);
}
