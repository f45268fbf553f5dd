// qor_lock_server: the lock server of storage servers that share one storage
// account. Runs until SIGINT or SIGTERM, or a StopInstance from 127.0.0.1.
//
//   qor_lock_server --port <p> [--instance-table <name>] [--grace-seconds <s>]
//
// With --instance-table the server writes its address and port to that
// instance table (the account's connection string is read from the file
// named by QOR_CONFIGURATION_ACCOUNT_FILE, default
// /etc/qor/configurationAccount) and removes the row when it stops in order;
// it keeps its holds in the same table (partition "QorResourceLockHolds"),
// written before each grant or release is answered, and a lock server started
// on that table, here or on another machine, restores them.

#include "server/lockserver/CloudHoldTable.h"
#include "server/lockserver/LockServer.h"
#include "server/lockserver/LockServerCommandLine.h"
#include "plugins/azure/AzureTableHandle.h"
#include "plugins/azure/AzureTableServiceConfigurationProvider.h"
#include "plugins/azure/InstanceInfoProvider.h"
#include "server/coordination/messages/InstanceAddress.h"
#include "server/remoting/listener/DescriptorLimit.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  QorLockServer::LockServerCommandLine line;
  try {
    line = QorLockServer::LockServerCommandLine::Parse(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "qor_lock_server: " << e.what() << "\n" << QorLockServer::LockServerCommandLine::Usage() << std::endl;
    return 2;
  }

  // A client that closes its connection makes a reply fail, never ends the
  // server.
  std::signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so that only the wait below takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Every client connection takes a descriptor.
  const auto descriptors = QorRemoteServer::Remoting::DescriptorLimit::Raise();
  if (descriptors.Error != 0) {
    std::cerr << "qor_lock_server: warning: " << descriptors.Describe() << std::endl;
  } else {
    std::cout << "qor_lock_server: " << descriptors.Describe() << std::endl;
  }

  try {
    std::unique_ptr<QorAzure::InstanceInfoProvider> registry;
    std::unique_ptr<QorLockServer::CloudHoldTable> holds;
    QorLockServer::LockServerOptions options;
    options.Port = line.Port;
    options.Grace = std::chrono::seconds(line.GraceSeconds);
    if (!line.InstanceTable.empty()) {
      const std::string account = QorAzure::AzureTableServiceConfigurationProvider::ReadAccountConnectionString();
      registry = std::make_unique<QorAzure::InstanceInfoProvider>(QorAzure::InstanceInfoProvider::LockServiceId,
                                                                  line.InstanceTable, account);
      holds = std::make_unique<QorLockServer::CloudHoldTable>(
          QorAzure::AzureTableHandle::OpenCloudTable(account, line.InstanceTable));
      options.Registry = registry.get();
      options.Address = QorCore::PickInstanceAddress();
      options.Holds = holds.get();
    }
    QorLockServer::LockServer server(options, [] { ::kill(::getpid(), SIGTERM); });
    std::cout << "Lock server listening on port " << line.Port << "; stop it with Ctrl-C (SIGINT) or SIGTERM."
              << std::endl;
    int received = 0;
    while (sigwait(&stopSignals, &received) != 0) {
    }
    std::cout << "Received " << strsignal(received) << "; stopping the lock server." << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "qor_lock_server: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
