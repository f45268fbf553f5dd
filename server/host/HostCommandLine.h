#pragma once
// The command line of qor_server:
//   qor_server [--config <file.json|file.xml>] [--listen [ADDRESS:]PORT]
//   qor_server --azure-table <name> [--instance <id>] [--service-port <p>] [--listen [ADDRESS:]PORT]
//   qor_server --help | -h
// Options are named in full (no abbreviations), each at most once;
// "--name=value" works too.
//
// Errors: Parse throws std::invalid_argument whose text names the offending
// option or argument: unknown, given twice, without its value, out of range,
// a word that is no option, or in a combination that cannot start
// (--azure-table with --config, --instance or --service-port without
// --azure-table). The caller prints it with Usage() and exits with status 2.
// Parse reads nothing but its arguments.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace QorHost {

// Where the listener binds.
struct ListenTarget {
  std::string Address;  // empty: every IPv4 interface
  uint16_t Port = 0;
};

// "[ADDRESS:]PORT" with a port from 1 to 65535; an IPv6 address in brackets
// ("[::1]:6666"). Nothing when malformed. The address itself is checked when
// the listener binds.
std::optional<ListenTarget> ParseListenTarget(const std::string& text);

struct HostCommandLine {
  std::optional<std::filesystem::path> ConfigurationPath;
  std::optional<ListenTarget> Listen;
  std::optional<std::string> AzureTable;
  uint32_t Instance = 0;     // 0 to 255; only with AzureTable
  uint32_t ServicePort = 0;  // 0 to 65535; only with AzureTable
  bool ShowHelp = false;

  static HostCommandLine Parse(const std::vector<std::string>& arguments);
  static const char* Usage();
};

}  // namespace QorHost
