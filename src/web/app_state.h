// The process's shared state, created once at start-up and handed to every
// handler.
#pragma once

#include <string>

#include "config/condition.h"
#include "config/config_record.h"
#include "config/lottery_pool.h"
#include "config/merchants.h"
#include "config/random_source.h"
#include "config/reference_data.h"
#include "config/task_group.h"
#include "config/terminal_setup.h"
#include "core/clock.h"
#include "core/http_client.h"
#include "core/settings.h"
#include "core/token_client.h"
#include "crypto/db_config_rows.h"
#include "crypto/key_holder.h"
#include "db/database.h"
#include "db/sequence.h"
#include "exchange/background_sends.h"
#include "exchange/exchange_calls.h"
#include "exchange/exchange_registry.h"
#include "receipt/pipeline.h"
#include "receipt/receipt_id.h"
#include "receipt/receipt_return.h"
#include "receipt/retry_keys.h"
#include "receipt/validation.h"
#include "transmit/transmission.h"
#include "web/metrics.h"

namespace kvitra::web {

// Background sends to SEND_ONLY services run on at most this many threads; beyond this many
// waiting, a notice is dropped and logged.
inline constexpr size_t kExchangeSendWorkers = 8;
inline constexpr size_t kExchangeSendsQueued = 1000;

struct AppOptions {
  // The default client, for the identity server and the configuration requests.
  HttpClientOptions standard_client = DefaultClientOptions();
  // The client of the receipt endpoints (5 s per request).
  HttpClientOptions transmission_client = TransmissionClientOptions();
  HttpClientOptions exchange_client = ExchangeClientOptions();
  transmit::TransmissionOptions transmission;
};

// Members are built in declaration order: each one only needs those above it.
// When the state goes away the hourly loop ends and the background tasks are
// waited for first, while everything they use still exists.
struct AppState {
  AppState(const Clock& c, Result<std::string> app_dir)
      : AppState(c, SettingsSource(app_dir), app_dir) {}
  AppState(const Clock& c, SettingsSource s, Result<std::string> app_dir, AppOptions options = {})
      : clock(c),
        started_at(c.Now()),
        settings(std::move(s)),
        app_dir(std::move(app_dir)),
        http{.standard = HttpClient(options.standard_client),
             .transmission = HttpClient(options.transmission_client),
             .exchange = HttpClient(options.exchange_client)},
        tokens(settings, http.standard, clock),
        database(settings),
        sequences(database, clock),
        config_rows(database),
        keys(settings, config_rows),
        config(settings, config_rows, keys),
        condition(config_rows, keys),
        random(clock),
        lottery(config, clock, random),
        receipt_ids(sequences, config, clock),
        merchants(database, keys, http.standard),
        reference(settings, http.standard, tokens, config, database),
        setup(settings, {clock, http.standard, tokens, config, keys, condition, lottery, merchants,
                         tasks, database}),
        transmit(settings,
                 {clock, http.transmission, tokens, config, database, condition, reference, setup,
                  tasks},
                 options.transmission),
        exchanges(database, clock),
        exchange_sends(kExchangeSendWorkers, kExchangeSendsQueued),
        exchange_calls({.registry = exchanges,
                        .settings = settings,
                        .client = http.exchange,
                        .background = exchange_sends,
                        .ip_address = exchange::SystemIpAddress(settings),
                        .mac_address = exchange::SystemMacAddress()}),
        returns({.clock = clock,
                 .keys = keys,
                 .database = database,
                 .merchants = merchants,
                 .tell_exchangers =
                     [this](std::string_view id, const JsonDate& date) {
                       exchange_calls.CallReturnProcessExchangers(id, date);
                     }}),
        validator({.clock = clock,
                   .settings = settings,
                   .config = config,
                   .database = database,
                   .merchants = merchants,
                   .condition = condition}),
        pipeline(
            {.clock = clock,
             .config = config,
             .keys = keys,
             .database = database,
             .ids = receipt_ids,
             .validator = validator,
             .lottery = lottery,
             .random = random,
             .tasks = tasks,
             .sending = {
                 .sendEasy = [this](const db::ReceiptEntity& row,
                                    bool bank) { return transmit.sendEasy(row, bank); },
                 .directSend = [this](std::string_view id) { return transmit.directSend(id); }},
             .call_process_exchangers =
                 [this](Receipt& r, const std::function<Status()>& before_services) {
                   return exchange_calls.CallProcessExchangers(r, before_services);
                 }}),
        retry_keys({.clock = clock, .database = database, .keys = keys}) {}
  ~AppState() { StopBackground(); }
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The stop hook of the background work: every loop ends at its next safe point and the
  // tasks already started are waited for. Called at shut-down once the HTTP server no longer
  // takes requests, before the database is closed; harmless to call twice.
  void StopBackground() {
    transmit.StopReceiptSchedule();
    tasks.Wait();
  }

  const Clock& clock;
  const TimePoint started_at;
  Metrics metrics;              // the figures of GET /metrics counted as they happen
  SettingsSource settings;      // finds and reads kvitra.ini anew on every call
  Result<std::string> app_dir;  // directory of the program file
  HttpClients http;
  TokenClient tokens;
  db::DatabaseHolder database;  // opened on first use
  db::Sequences sequences;      // the daily counters, with the sequence lock
  DbConfigRows config_rows;     // the program's own rows of the config table
  KeyHolder keys;
  ConfigHolder config;
  ConditionStore condition;
  SeededRandom random;
  LotteryPool lottery;
  receipt::ReceiptIds receipt_ids;  // the receipt id lock and the recent ids
  MerchantStore merchants;
  ReferenceData reference;
  TaskGroup tasks;
  TerminalSetup setup;
  transmit::Transmission transmit;  // the receipt schedule, send passes and resends
  exchange::ExchangeRegistry exchanges;
  // SEND_ONLY calls; each ends within its service's time limit.
  exchange::BackgroundSends exchange_sends;
  exchange::ExchangeCaller exchange_calls;
  receipt::ReceiptReturns returns;  // returns of issued receipts
  receipt::ReceiptValidator validator;
  receipt::ReceiptPipeline pipeline;  // the road of a posted receipt
  receipt::RetryKeys retry_keys;      // kept answers of posts with an Idempotency-Key
};

}  // namespace kvitra::web
