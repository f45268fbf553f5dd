// qor_server's command line: each option lands in its own field with its
// value, and every line the host must not start with is refused with a text
// that names the offending option.

#include "server/host/HostCommandLine.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace HostCommandLineTest {

using QorHost::HostCommandLine;

// A fatal ASSERT_TRUE stands before each dereference of an optional: it leaves the test when the
// option was not stored, where reading through an empty optional would be undefined behaviour.
TEST(HostCommandLineTest, AcceptedLinesGiveEachOptionItsValue) {
  // The list holds no program name, as main passes argv + 1. Empty optionals are how main sees
  // that an option was not given: without ConfigurationPath it falls back to the default file.
  const HostCommandLine none = HostCommandLine::Parse({});
  EXPECT_FALSE(none.ConfigurationPath);
  EXPECT_FALSE(none.Listen);
  EXPECT_FALSE(none.AzureTable);
  EXPECT_EQ(none.Instance, 0u);
  EXPECT_EQ(none.ServicePort, 0u);
  EXPECT_FALSE(none.ShowHelp);

  const HostCommandLine local = HostCommandLine::Parse({"--config", "data/server.json", "--listen", "127.0.0.1:6101"});
  ASSERT_TRUE(local.ConfigurationPath);
  EXPECT_EQ(local.ConfigurationPath->string(), "data/server.json");
  ASSERT_TRUE(local.Listen);
  EXPECT_EQ(local.Listen->Address, "127.0.0.1");
  EXPECT_EQ(local.Listen->Port, 6101);
  EXPECT_FALSE(local.AzureTable);

  // 255 and 65535 are the highest values taken; the refused lines below try 256 and 65536. The
  // brackets only separate the IPv6 colons from the port's, so "[::1]:6102" must give the address
  // "::1" without them.
  const HostCommandLine cloud = HostCommandLine::Parse(
      {"--azure-table", "QorConfig", "--instance", "255", "--service-port", "65535", "--listen", "[::1]:6102"});
  ASSERT_TRUE(cloud.AzureTable);
  EXPECT_EQ(*cloud.AzureTable, "QorConfig");
  EXPECT_EQ(cloud.Instance, 255u);
  EXPECT_EQ(cloud.ServicePort, 65535u);
  ASSERT_TRUE(cloud.Listen);
  EXPECT_EQ(cloud.Listen->Address, "::1");
  EXPECT_EQ(cloud.Listen->Port, 6102);
  EXPECT_FALSE(cloud.ConfigurationPath);

  struct Case {
    std::vector<std::string> arguments;
    std::string address;
    uint16_t port;
  };
  // A bare port leaves Address empty, which stands for every IPv4 interface. Ports 1 and 65535 are
  // the two ends of the range, and "--listen=1" also covers the joined spelling.
  const Case listens[] = {
      {{"--listen", "6666"}, "", 6666},
      {{"--listen=1"}, "", 1},
      {{"--listen", "0.0.0.0:65535"}, "0.0.0.0", 65535},
  };
  for (const Case& c : listens) {
    const HostCommandLine line = HostCommandLine::Parse(c.arguments);
    ASSERT_TRUE(line.Listen) << c.arguments.back();
    EXPECT_EQ(line.Listen->Address, c.address) << c.arguments.back();
    EXPECT_EQ(line.Listen->Port, c.port) << c.arguments.back();
  }

  // Zero is what no option means; it needs no cloud table.
  EXPECT_EQ(HostCommandLine::Parse({"--instance", "0", "--service-port", "0"}).Instance, 0u);
  EXPECT_TRUE(HostCommandLine::Parse({"--help"}).ShowHelp);
  EXPECT_TRUE(HostCommandLine::Parse({"-h"}).ShowHelp);
  EXPECT_NE(std::string(HostCommandLine::Usage()).find("--azure-table <name>"), std::string::npos);
}

TEST(HostCommandLineTest, RefusedLinesNameTheOffendingOption) {
  struct Case {
    std::vector<std::string> arguments;
    // Searched for as a substring, so the rest of the message may change freely. The quotes in the
    // short entries matter: a bare --list would also be found in a message about '--listen', while
    // '--list' is not.
    std::string named;  // part of the error text
  };
  // ":6666" and "[]:6666" are refused although "6666" is accepted: once a separator or brackets
  // are written, the address may not be empty.
  const Case refused[] = {
      {{"--bogus"}, "'--bogus'"},
      {{"-x"}, "'-x'"},
      // Abbreviations are not guessed: a new option would change their meaning.
      {{"--conf", "server.json"}, "'--conf'"},
      {{"--azure", "QorConfig"}, "'--azure'"},
      {{"--list", "6666"}, "'--list'"},
      {{"server.json"}, "'server.json'"},
      {{"--listen", "6666", "extra"}, "'extra'"},
      {{"--config"}, "'--config'"},
      {{"--listen"}, "'--listen'"},
      {{"--azure-table"}, "'--azure-table'"},
      {{"--help=yes"}, "'--help'"},
      // Which of two values was meant is not guessed either.
      {{"--listen", "7000", "--listen", "7001"}, "'--listen'"},
      {{"--config", "a.json", "--config=b.json"}, "'--config'"},
      {{"--azure-table", "t", "--instance", "256"}, "--instance takes a number up to 255"},
      {{"--azure-table", "t", "--instance", "-1"}, "--instance takes a number up to 255"},
      {{"--azure-table", "t", "--instance", "1x"}, "--instance takes a number up to 255"},
      {{"--azure-table", "t", "--instance", ""}, "--instance takes a number up to 255"},
      {{"--azure-table", "t", "--service-port", "65536"}, "--service-port takes a number up to 65535"},
      {{"--azure-table", "t", "--service-port", "99999999999"}, "--service-port takes a number up to 65535"},
      {{"--listen", "0"}, "--listen takes [ADDRESS:]PORT"},
      {{"--listen", "65536"}, "--listen takes [ADDRESS:]PORT"},
      {{"--listen", "127.0.0.1:"}, "--listen takes [ADDRESS:]PORT"},
      {{"--listen", ":6666"}, "--listen takes [ADDRESS:]PORT"},
      {{"--listen", "[]:6666"}, "--listen takes [ADDRESS:]PORT"},
      {{"--listen", "127.0.0.1:66a"}, "--listen takes [ADDRESS:]PORT"},
      {{"--listen=-5"}, "--listen takes [ADDRESS:]PORT"},
      {{"--azure-table", "t", "--config", "server.json"}, "--azure-table and --config exclude each other"},
      {{"--instance", "1"}, "--instance and --service-port need --azure-table"},
      {{"--config", "server.json", "--service-port", "7101"}, "--instance and --service-port need --azure-table"},
  };
  for (const Case& c : refused) {
    std::string line;
    for (const std::string& argument : c.arguments) line += " " + argument;
    // Only std::invalid_argument counts as a refusal, the one type main turns into exit status 2.
    // A std::out_of_range from converting 99999999999, for instance, would not be caught here and
    // would fail the test.
    try {
      HostCommandLine::Parse(c.arguments);
      // Reached only when Parse did not throw. The failure is not fatal, so the remaining lines
      // are still tried.
      ADD_FAILURE() << "accepted:" << line;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << line << " gave: " << e.what();
    }
  }
}

}  // namespace HostCommandLineTest
