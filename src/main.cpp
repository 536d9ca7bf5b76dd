// Start-up and command line.
#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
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
#include "web/origin_guard.h"
#include "web/routes.h"

namespace {

// How long requests already taken in may take to be answered once a stop is asked for.
constexpr std::chrono::seconds kRequestGrace{20};

// SIGTERM (service manager) and SIGINT (Ctrl-C) ask for an orderly stop. Caught from
// construction on; Wait blocks until one arrives.
class StopSignals {
 public:
  StopSignals() : signals_(io_, SIGTERM, SIGINT) {}
  int Wait() {
    int received = 0;
    signals_.async_wait([&](const boost::system::error_code&, int number) { received = number; });
    io_.run();
    return received;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::signal_set signals_;
};

}  // namespace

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

  StopSignals stop;
  SystemClock clock;
  // Ended before the last log line: its end closes the database.
  std::optional<web::AppState> shared(std::in_place, clock, GetAppDir(argv[0]));
  web::AppState& state = *shared;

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

  {
    web::ServerOptions options;
    options.clock = &clock;
    if (settings->Http.MaxConnections > 0) options.max_connections = settings->Http.MaxConnections;
    if (settings->Http.ClientTimeout > 0) {
      options.client_timeout = std::chrono::seconds(settings->Http.ClientTimeout);
    }
    web::HttpServer server(options);
    server.Use(web::BodyDump(web::HandleErrorDump));
    server.Use(web::OriginGuard(state.settings, {.listen_host = settings->Http.Host}));
    server.Use(web::Recover());
    web::InitRoute(server, state);

    if (auto listening = server.Listen(address); !listening) {
      log::Fatal("{}", listening.error().message);
    }
    // The port actually taken (port 0 in the settings: any free one), for launchers to read.
    log::Info("Kvitra listening on port {}", server.Port());
    server.Start();

    const int signal = stop.Wait();
    log::Info("Kvitra stopping: signal {}", signal);
    if (!server.Shutdown(kRequestGrace)) {
      log::Warning("Kvitra stopping: requests still running after {} s get no answer",
                   kRequestGrace.count());
    }
  }  // handlers still running finish here
  state.StopBackground();
  shared.reset();
  log::Info("Kvitra stopped");
  return 0;
}
