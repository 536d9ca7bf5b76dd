// The built program as a shop runs it: on SQLite in a working folder of its own, against fake
// central and identity servers in this process. It can be killed and started again on the same
// folder, and the folder's state can be opened in this process while the program is stopped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "support/fake_central_server.h"
#include "support/fake_identity_server.h"
#include "support/key_material.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "web/app_state.h"

namespace kvitra::testing {

struct ServiceOptions {
  std::string work_dir{};  // the working folder (database, logs); empty: a folder of its own
  std::vector<std::string> env{};   // NAME=value for the program's environment
  bool output_in_work_dir = false;  // its console output to files in the working folder too
  // The settings' [db] section, lines after the header; empty: SQLite in the working folder.
  std::string db_section{};
};

class ServiceProcess {
 public:
  // `binary`: the built program. The central server answers registration with two lottery
  // ranges, the payment types CASH and CARD, and the merchants of SampleMerchantsJson.
  explicit ServiceProcess(std::string binary, ServiceOptions options = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Starts the program on a free port and waits until it accepts connections; the error
  // carries its output when it does not come up.
  Status Start();
  // Ends the program with SIGKILL, as a power cut would; nothing of it runs afterwards.
  void Kill();
  bool Running();
  // The environment of the next Start (NAME=value entries), replacing the one given at first.
  void SetEnvironment(std::vector<std::string> env) { options_.env = std::move(env); }

  // Registers the terminal through POST /rest/create.
  Status Register();
  // Lets a freshly registered terminal draw lottery numbers: records a delivery now in the
  // stored configuration record, as a send pass would, and stores the district code of the
  // sample sales, as the district update after the pass would. The program must be stopped.
  Status MarkDelivered();

  // The folder's state opened in this process (database, keys, configuration record). The
  // program must be stopped while it is open.
  std::unique_ptr<web::AppState> OpenState();

  uint16_t Port() const { return port_; }
  const TempDir& Dir() const { return dir_; }
  const std::string& WorkDir() const { return work_dir_; }
  FakeCentralServer& Central() { return central_; }
  FakeIdentityServer& Identity() { return identity_; }
  // The most memory the running program has held so far, in KiB (VmHWM).
  long PeakMemoryKib() const { return program_ ? program_->PeakMemoryKib() : 0; }
  // The running program's process id; -1 when none runs.
  pid_t Pid() const { return program_ ? program_->Pid() : -1; }
  // Console output of the running (or last) program, for failure messages.
  std::string Output() const;

 private:
  std::string WriteSettings();

  std::string binary_;
  ServiceOptions options_;
  FakeCentralServer central_;
  FakeIdentityServer identity_;
  TempDir dir_;
  KeyMaterial keys_ = MakeKeyMaterial();
  SystemClock clock_;
  std::string work_dir_;
  std::string settings_path_;
  uint16_t port_ = 0;
  std::optional<BackgroundProcess> program_;
  std::string last_output_;
};

}  // namespace kvitra::testing
