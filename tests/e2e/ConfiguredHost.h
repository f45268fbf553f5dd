#pragma once
// A qor_server process on 127.0.0.1 with the default configuration of its own
// data directory plus `extra` JSON members (each ",\"key\": value"); stopped
// with SIGTERM at destruction, which must end it cleanly.
//
// Not thread-safe: one test thread builds and ends it. The sanitizer option
// below is set in this process's environment for the moment of the start.

#include "server/host/DefaultConfiguration.h"
#include "server/remoting/tests/RemotingTestSupport.h"
#include "tests/e2e/HostProcess.h"
#include "tests/support/TempDirectory.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace QorEndToEnd {

struct ConfiguredHostOptions {
  // The server starts under this soft and hard limit of open descriptors
  // (through prlimit, which runs it in its own process); the server raises
  // its soft limit to its hard one.
  std::optional<rlim_t> DescriptorLimit;
  // A small sanitizer quarantine, so that freed memory does not stay
  // resident: for tests that measure the server's resident memory.
  bool SmallSanitizerQuarantine = false;
};

class ConfiguredHost {
 public:
  explicit ConfiguredHost(const std::string& extra, const ConfiguredHostOptions& options = {})
      : port_(RemotingTest::FreePort()) {
    using namespace std::chrono_literals;
    std::string text = QorHost::FormatDefaultJsonConfiguration(directory_ / "qor-data", static_cast<uint16_t>(port_));
    text.insert(text.rfind('}'), ",\"listenAddress\": \"127.0.0.1\"" + extra + "\n");
    const auto path = directory_ / "qor-server.json";
    std::ofstream(path) << text;
    std::vector<std::string> arguments{"--config", path.string()};
    std::filesystem::path program = QOR_SERVER_EXECUTABLE;
    if (options.DescriptorLimit) {
      const std::string limit = std::to_string(*options.DescriptorLimit);
      arguments.insert(arguments.begin(), {"--nofile=" + limit + ":" + limit, "--", program.string()});
      program = "/usr/bin/prlimit";
    }
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string saved = sanitizer != nullptr ? sanitizer : "";
    if (options.SmallSanitizerQuarantine) {
      ::setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=16").c_str(), 1);
    }
    host_ = std::make_unique<HostProcess>(program, arguments, directory_.Path());
    if (options.SmallSanitizerQuarantine) ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
    started_ = host_->WaitForOutput("Storage server started", 120s);
    EXPECT_TRUE(started_) << host_->Output() << host_->Errors();
  }
  ~ConfiguredHost() {
    if (started_ && host_) {
      host_->Signal(SIGTERM);
      EXPECT_EQ(host_->Wait(), 0) << host_->Errors();
    }
  }
  ConfiguredHost(const ConfiguredHost&) = delete;
  ConfiguredHost& operator=(const ConfiguredHost&) = delete;

  bool Started() const { return started_; }
  int Port() const { return port_; }
  pid_t Pid() const { return host_->Pid(); }
  std::string Output() const { return host_->Output(); }
  const std::filesystem::path& Directory() const { return directory_.Path(); }

 private:
  QorTest::TempDirectory directory_;
  int port_;
  std::unique_ptr<HostProcess> host_;
  bool started_ = false;
};

}  // namespace QorEndToEnd
