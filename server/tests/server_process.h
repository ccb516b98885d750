#pragma once

// The skelvorn program as a child process of a test: started with chosen
// arguments, environment and working directory, its standard output and
// error kept in files, its Bolt port read from the banner, stopped by a
// signal with a bounded wait (and killed if it outlives the test).

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/build_paths.h"

extern char** environ;

namespace server::testing_support {

class ServerProcess {
 public:
  struct Options {
    std::vector<std::string> args;  // after the program name
    // NAME=VALUE entries added to (or replacing) the test's environment.
    std::vector<std::string> env;
    std::string cwd;             // also where out.txt and err.txt are kept
    std::string tag = "server";  // names the output files
  };

  explicit ServerProcess(Options options) : options_(std::move(options)) {
    out_path_ = options_.cwd + "/" + options_.tag + ".out";
    err_path_ = options_.cwd + "/" + options_.tag + ".err";
    std::vector<std::string> args{core::testing_support::kProgram};
    args.insert(args.end(), options_.args.begin(), options_.args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      bool replaced = name.starts_with("SKELVORN_");
      for (const std::string& mine : options_.env)
        if (mine.substr(0, mine.find('=')) == name) replaced = true;
      if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), options_.env.begin(), options_.env.end());
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // fork rather than posix_spawn: the child asks to be killed when the
    // test dies, so a crashed test binary leaves no server running. Between
    // fork and exec only async-signal-safe calls. The output files are
    // truncated before the fork returns, as posix_spawn did, so nothing an
    // earlier process with the same tag wrote is read as this one's.
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t parent = ::getpid();
    pid_ = (in < 0 || out < 0 || err < 0) ? -1 : ::fork();
    if (pid_ == 0) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
      // Default signal dispositions and an empty mask, whatever the test
      // runner set.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int s = 1; s < NSIG; ++s) (void)::sigaction(s, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
      // dup2 clears close-on-exec on the copies.
      if (::chdir(options_.cwd.c_str()) != 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
        ::_exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    for (const int fd : {in, out, err})
      if (fd >= 0) (void)::close(fd);
  }
  ~ServerProcess() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      (void)wait_exit(std::chrono::seconds(30));
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool running() const { return pid_ > 0 && !status_; }

  // The Bolt port once the banner's settings line shows it; none when the
  // process ended first or the time is up.
  std::optional<uint16_t> wait_ready(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = out();
      const size_t at = text.find("\n  Bolt       ", text.find("Config"));
      if (at != std::string::npos && text.find("Press Ctrl+C", at) != std::string::npos) {
        const size_t end = text.find(' ', at + 14);
        const std::string address = text.substr(at + 14, end - at - 14);
        return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
      }
      if (!running() || poll_exit()) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  // The exit status (128 + n for a signal), or none when the time is up.
  std::optional<int> wait_exit(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!poll_exit()) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
  }
  std::optional<int> stop(int signal_number, std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (running()) ::kill(pid_, signal_number);
    return wait_exit(limit);
  }

  // Standard output and error so far, terminal colour sequences removed.
  [[nodiscard]] std::string out() const { return plain(read_file(out_path_)); }
  [[nodiscard]] std::string err() const { return plain(read_file(err_path_)); }
  // Whether standard output holds `text` (a log line or part of one).
  [[nodiscard]] bool logged(std::string_view text) const { return out().find(text) != std::string::npos; }
  // Waits (bounded) for such a line.
  bool wait_logged(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(20)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!logged(text)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  bool poll_exit() {
    if (status_) return true;
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::string plain(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
        size_t j = i + 2;
        while (j < text.size() && text[j] != 'm') ++j;
        i = j;
        continue;
      }
      out += text[i];
    }
    return out;
  }

  Options options_;
  std::string out_path_, err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace server::testing_support
