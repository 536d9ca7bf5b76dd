// The sandbox program: serves until Ctrl-C or SIGTERM.
#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "core/clock.h"
#include "sandbox/sandbox.h"
#include "sandbox/sandbox_flags.h"

int main(int argc, char** argv) {
  using namespace kvitra;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    fmt::print("{}", sandbox::FlagsHelp());
    return 0;
  }
  auto options = sandbox::ParseFlags(args);
  if (!options) {
    fmt::print(stderr, "kvitra-sandbox: {}\n\n{}", options.error().message, sandbox::FlagsHelp());
    return 2;
  }

  boost::asio::io_context io;
  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  SystemClock clock;
  auto box = sandbox::Sandbox::Open(*options, clock);
  if (!box) {
    fmt::print(stderr, "kvitra-sandbox: {}\n", box.error().message);
    return 1;
  }
  if (auto started = (*box)->Start(); !started) {
    fmt::print(stderr, "kvitra-sandbox: {}\n", started.error().message);
    return 1;
  }
  const auto& o = (*box)->Options();
  fmt::print(
      "Kvitra sandbox\n"
      "  central server:  {} (veskoUrl)\n"
      "  identity server: {} realm {} (section auth)\n"
      "  demo operator:   user {} password {}\n"
      "  shop data:       {}\n"
      "  transport key:   {}\n"
      "  rejects sales whose total ends with: {}\n"
      "  received receipts: {}sandbox/receipts\n"
      "Sandbox ready\n",
      (*box)->CentralUrl(), (*box)->IdentityUrl(), o.realm, (*box)->Operator().user,
      (*box)->Operator().password, o.shop_data_file,
      o.transport_key_file.empty() ? "(not written)" : o.transport_key_file,
      o.reject_total_suffix.empty() ? "(rule off)" : o.reject_total_suffix, (*box)->CentralUrl());
  std::fflush(stdout);

  signals.async_wait([](const boost::system::error_code&, int) {});
  io.run();
  (*box)->Stop();
  return 0;
}
