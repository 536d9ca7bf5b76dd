// The process's shared state, created once at start-up and handed to every handler.
#pragma once

#include <string>

#include "config/condition.h"
#include "config/config_record.h"
#include "core/clock.h"
#include "core/settings.h"
#include "crypto/db_config_rows.h"
#include "crypto/key_holder.h"
#include "db/database.h"

namespace kvitra::web {

// Members are built in declaration order: each one only needs those above it.
struct AppState {
  AppState(const Clock& c, Result<std::string> app_dir)
      : clock(c),
        settings(app_dir),
        appDir(std::move(app_dir)),
        database(settings),
        configRows(database),
        keys(settings, configRows),
        config(settings, configRows, keys),
        condition(configRows, keys) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const Clock& clock;
  SettingsSource settings;     // finds and reads kvitra.ini anew on every call
  Result<std::string> appDir;  // directory of the program file
  db::DatabaseHolder database;  // opened on first use
  DbConfigRows configRows;      // the program's own rows of the config table
  KeyHolder keys;
  ConfigHolder config;
  ConditionStore condition;
};

}  // namespace kvitra::web
