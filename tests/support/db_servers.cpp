/*
 * Runs real PostgreSQL and MariaDB servers as child processes and hands out fresh databases on
 * them. The first call of Postgres or MariaDb goes through Get, which builds the server and keeps
 * it, or its error, in one shared Servers object. Init prepares a temporary folder, starts the
 * process, waits until a login works and then creates the awkward user that NewDatabase puts in
 * its settings. Stop and Start reuse the same folder and port. StopDbServers destroys the servers,
 * and their destructors end the processes and delete the folders.
 */
#include "support/db_servers.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <soci/soci.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "db/dialect.h"
#include "support/process.h"

extern "C" {
// Declared by hand with C linkage, the way SOCI defines its backend factories.
soci::backend_factory const* factory_postgresql();
soci::backend_factory const* factory_mysql();
}

namespace kvitra::testing {
namespace {

namespace fs = std::filesystem;

// Settings of a database on a local test server, reached as the user with awkward credentials.
DbSettings AwkwardUserSettings(std::string driver, int port, std::string name) {
  DbSettings s;
  s.Driver = std::move(driver);
  s.Host = "127.0.0.1";
  s.Port = port;
  s.Name = std::move(name);
  s.User = kAwkwardUser;
  s.Pass = kAwkwardPassword;
  return s;
}

// Full paths are needed because Spawn uses execv, which does not search PATH.
constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";
constexpr const char* kMariaInstall = "/usr/bin/mariadb-install-db";
constexpr const char* kMariaServer = "/usr/sbin/mariadbd";

// A file that cannot be opened gives an empty string, so an error message merely lacks its log.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path MakeTempDir(const std::string& prefix) {
  std::random_device rd;
  auto p = fs::temp_directory_path() / (prefix + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(p);
  return p;
}

// Runs argv as `user` (when we are root and the user exists), output to `log`. Returns the pid.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& user, const fs::path& log) {
  uid_t uid = 0;
  gid_t gid = 0;
  // Only root can take on another identity; for anyone else the program runs as the current user.
  const bool switch_user = geteuid() == 0 && !user.empty();
  if (switch_user) {
    passwd* pw = getpwnam(user.c_str());
    // The lookup comes before the fork, so an unknown user is reported as -1 without any process
    // being started.
    if (!pw) return -1;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // In a process group of its own the server does not get the Ctrl-C meant for the test program.
  setpgid(0, 0);
  // Appending keeps the output of earlier runs when a server is stopped and started again.
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const int in = open("/dev/null", O_RDONLY);
  dup2(in, 0), dup2(out, 1), dup2(out, 2);
  // The group must change first: once setuid has given up root, setgid would be refused.
  if (switch_user && (setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  // Reached only if execv failed. _exit leaves out the exit handlers and stream buffers copied
  // from the parent.
  _exit(127);
}

Status RunToEnd(const std::vector<std::string>& argv, const std::string& user,
                const fs::path& log) {
  const pid_t pid = Spawn(argv, user, log);
  if (pid < 0) return Fail("cannot start " + argv[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal counts as failure too, as do the codes 126 and 127 that Spawn's child uses
  // when it cannot switch user or run the program.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Fail(argv[0] + " failed:\n" + ReadFile(log));
  return {};
}

void StopProcess(pid_t& pid, int signal) {
  // The pid becomes -1 once the process is gone, so the destructor does nothing after an explicit
  // Stop.
  if (pid <= 0) return;
  kill(pid, signal);
  for (int i = 0; i < 300; ++i) {  // up to 30 s for a clean shutdown
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  // Collects the killed child, which would otherwise remain as a zombie.
  waitpid(pid, nullptr, 0);
  pid = -1;
}

void GiveTo(const fs::path& dir, const std::string& user) {
  if (geteuid() != 0) return;
  passwd* pw = getpwnam(user.c_str());
  if (!pw) return;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    (void)chown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
  (void)chown(dir.c_str(), pw->pw_uid, pw->pw_gid);
}

// Tries to connect until the server answers (or the deadline passes).
Status WaitForLogin(const soci::backend_factory& factory, const std::string& conn, pid_t pid,
                    const fs::path& log) {
  std::string last;
  for (int i = 0; i < 300; ++i) {
    // Notices a server that died during startup, so the caller gets its log at once instead of
    // after 300 tries.
    if (waitpid(pid, nullptr, WNOHANG) == pid) return Fail("server ended:\n" + ReadFile(log));
    try {
      // The login alone is the test; the session closes again as the scope ends.
      soci::session s(factory, conn);
      return {};
    } catch (const std::exception& e) {
      last = e.what();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Fail("server did not accept logins: " + last + "\n" + ReadFile(log));
}

// Quotes are doubled for both engines, backslashes only for MariaDB, where they escape by default.
// The part 'y'\z of the awkward password becomes ''y''\z for PostgreSQL and ''y''\\z for MariaDB.
std::string SqlLiteral(const std::string& s, bool backslashes) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    if (backslashes && c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

class PostgresServer final : public DbServer {
 public:
  ~PostgresServer() override {
    // SIGINT asks PostgreSQL for a fast shutdown, which drops open sessions; SIGTERM would wait
    // for clients to leave.
    StopProcess(pid_, SIGINT);
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  Status Init() {
    if (!fs::exists(fs::path(kPgBin) / "postgres"))
      return Fail("PostgreSQL 15 is not installed (run scripts/install-deps.sh)");
    root_ = MakeTempDir("kvitra-pg-");
    fs::permissions(root_, fs::perms::owner_all);
    // initdb reads the superuser password from this file, and Admin logs in with the same one. It
    // has to exist before GiveTo, so that the postgres user owns it.
    std::ofstream(root_ / "pw") << "admin\n";
    GiveTo(root_, "postgres");
    // Chosen once and kept, so settings handed out earlier still reach the server after a restart.
    port_ = FreePort();
    auto init = RunToEnd({std::string(kPgBin) + "/initdb", "-D", (root_ / "data").string(), "-U",
                          "postgres", "--auth=scram-sha-256", "--pwfile=" + (root_ / "pw").string(),
                          "-E", "UTF8", "--locale=C", "--no-sync"},
                         "postgres", root_ / "initdb.log");
    if (!init) return init;
    if (auto s = Start(); !s) return s;
    try {
      soci::session admin(*factory_postgresql(), Admin("postgres"));
      // The role name contains a space and an @, so it must stand in double quotes.
      admin << "CREATE ROLE \"" + std::string(kAwkwardUser) + "\" LOGIN CREATEDB PASSWORD " +
                   SqlLiteral(kAwkwardPassword, false);
    } catch (const std::exception& e) {
      return Fail(std::string("creating the test role: ") + e.what());
    }
    return {};
  }

  Status Start() override {
    // Turning off the syncs gives up crash safety for speed, which costs nothing for data that is
    // deleted with the folder. The socket goes into the folder as well.
    pid_ = Spawn({std::string(kPgBin) + "/postgres", "-D", (root_ / "data").string(), "-p",
                  std::to_string(port_), "-k", root_.string(), "-c", "listen_addresses=127.0.0.1",
                  "-c", "fsync=off", "-c", "synchronous_commit=off", "-c", "full_page_writes=off",
                  "-c", "max_connections=200"},
                 "postgres", root_ / "server.log");
    if (pid_ < 0) return Fail("cannot start postgres");
    return WaitForLogin(*factory_postgresql(), Admin("postgres"), pid_, root_ / "server.log");
  }

  Status Stop() override {
    StopProcess(pid_, SIGINT);
    return {};
  }

  Result<DbSettings> NewDatabase() override {
    // Guards the counter, so parallel callers get different names: "kv db 1", "kv db 2" and so on.
    std::lock_guard lock(mu_);
    const std::string name = "kv db " + std::to_string(++count_);
    try {
      soci::session admin(*factory_postgresql(), Admin("postgres"));
      // The administrator creates the database, but the awkward user owns it and so may create
      // tables there.
      admin << "CREATE DATABASE \"" + name + "\" OWNER \"" + std::string(kAwkwardUser) + "\"";
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
    return AwkwardUserSettings("QPSQL", port_, name);
  }

  int port() const override { return port_; }

 private:
  std::string Admin(const std::string& db) const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + db +
           " user=postgres password=admin";
  }

  fs::path root_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::mutex mu_;
  int count_ = 0;
};

class MariaDbServer final : public DbServer {
 public:
  ~MariaDbServer() override {
    // SIGTERM is MariaDB's signal for an orderly shutdown.
    StopProcess(pid_, SIGTERM);
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  Status Init() {
    if (!fs::exists(kMariaServer) || !fs::exists(kMariaInstall))
      return Fail("MariaDB server is not installed (run scripts/install-deps.sh)");
    root_ = MakeTempDir("kvitra-maria-");
    fs::permissions(root_, fs::perms::all);
    fs::create_directories(root_ / "data");
    // Temporary tables of its own: servers started at the same time must not share /tmp.
    fs::create_directories(root_ / "tmp");
    GiveTo(root_, "mysql");
    port_ = FreePort();
    // With the "normal" method root gets no password, which is why Admin gives none.
    std::vector<std::string> install = {kMariaInstall,
                                        "--no-defaults",
                                        "--datadir=" + (root_ / "data").string(),
                                        "--tmpdir=" + (root_ / "tmp").string(),
                                        "--auth-root-authentication-method=normal",
                                        "--skip-test-db",
                                        "--skip-name-resolve"};
    // MariaDB's programs change user themselves through this option, so Spawn gets an empty user
    // name here and in Start.
    if (geteuid() == 0) install.push_back("--user=mysql");
    if (auto s = RunToEnd(install, "", root_ / "install.log"); !s) return s;
    if (auto s = Start(); !s) return s;
    try {
      soci::session admin(*factory_mysql(), Admin());
      const std::string user = SqlLiteral(kAwkwardUser, true);
      admin << "CREATE USER " + user + "@'%' IDENTIFIED BY " + SqlLiteral(kAwkwardPassword, true);
      // The grant covers all databases, including those NewDatabase creates later, so none needs a
      // grant of its own.
      admin << "GRANT ALL PRIVILEGES ON *.* TO " + user + "@'%'";
    } catch (const std::exception& e) {
      return Fail(std::string("creating the test user: ") + e.what());
    }
    return {};
  }

  Status Start() override {
    // --no-defaults has to be the first option; it keeps the machine's own MariaDB configuration
    // out of the tests.
    std::vector<std::string> argv = {kMariaServer,
                                     "--no-defaults",
                                     "--datadir=" + (root_ / "data").string(),
                                     "--tmpdir=" + (root_ / "tmp").string(),
                                     "--port=" + std::to_string(port_),
                                     "--bind-address=127.0.0.1",
                                     "--socket=" + (root_ / "sock").string(),
                                     "--pid-file=" + (root_ / "pid").string(),
                                     "--skip-name-resolve",
                                     "--skip-log-bin",
                                     "--innodb-flush-log-at-trx-commit=0",
                                     "--innodb-buffer-pool-size=32M",
                                     "--innodb-doublewrite=0",
                                     "--max-connections=300"};
    if (geteuid() == 0) argv.push_back("--user=mysql");
    pid_ = Spawn(argv, "", root_ / "server.log");
    if (pid_ < 0) return Fail("cannot start mariadbd");
    return WaitForLogin(*factory_mysql(), Admin(), pid_, root_ / "server.log");
  }

  Status Stop() override {
    StopProcess(pid_, SIGTERM);
    return {};
  }

  Result<DbSettings> NewDatabase() override {
    std::lock_guard lock(mu_);
    const std::string name = "kv db " + std::to_string(++count_);
    try {
      soci::session admin(*factory_mysql(), Admin());
      admin << "CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4";
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
    return AwkwardUserSettings("QMYSQL", port_, name);
  }

  int port() const override { return port_; }

 private:
  std::string Admin() const {
    // The administrator comes in through the socket in the server's folder, while the tests use
    // TCP and the port.
    return "unix_socket=" + db::QuoteSociMysql((root_ / "sock").string()) + " user=root";
  }

  fs::path root_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::mutex mu_;
  int count_ = 0;
};

// An empty slot means not tried yet; a filled one holds either the running server or the error of
// its start.
struct Servers {
  std::mutex mu;
  std::optional<Result<std::unique_ptr<PostgresServer>>> pg;
  std::optional<Result<std::unique_ptr<MariaDbServer>>> maria;
};

Servers& All() {
  static Servers s;
  return s;
}

template <class S>
Result<DbServer*> Get(std::optional<Result<std::unique_ptr<S>>>& slot) {
  if (!slot) {
    auto server = std::make_unique<S>();
    // If Init fails, the server object is destroyed on return from this block, which ends its
    // process and removes its folder. The stored error answers later calls without another start.
    if (auto s = server->Init(); !s)
      slot = Fail(s.error());
    else
      slot = std::move(server);
  }
  if (!*slot) return Fail((*slot).error());
  // The slot keeps ownership; the pointer is valid until StopDbServers.
  return static_cast<DbServer*>((*slot)->get());
}

}  // namespace

Result<DbServer*> Postgres() {
  // Held during the whole start, so simultaneous first callers wait for one server instead of
  // starting two.
  std::lock_guard lock(All().mu);
  return Get(All().pg);
}

Result<DbServer*> MariaDb() {
  std::lock_guard lock(All().mu);
  return Get(All().maria);
}

void StopDbServers() {
  std::lock_guard lock(All().mu);
  // Emptying the slot runs the destructor, and a later call of Postgres would start a new server.
  All().pg.reset();
  All().maria.reset();
}

}  // namespace kvitra::testing
