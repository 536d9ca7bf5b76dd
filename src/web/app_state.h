// The process's shared state, created once at start-up and handed to every handler.
#pragma once

#include <string>

#include "core/clock.h"
#include "core/settings.h"

namespace kvitra::web {

struct AppState {
  const Clock& clock;
  SettingsSource settings;     // finds and reads kvitra.ini anew on every call
  Result<std::string> appDir;  // directory of the program file
};

}  // namespace kvitra::web
