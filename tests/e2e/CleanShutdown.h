#pragma once
// The clean-shutdown flag a server directory holds, read by starting a server
// on its configuration in this process (without a listener) and stopping it
// again: 1 after an orderly shutdown, 0 after a crash or a kill, 2 when no
// server started.

#include "qor/LocalServerExports.h"
#include "tests/support/TempDirectory.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

namespace QorEndToEnd {

inline uint8_t CleanShutdownFlagOf(QorApi::IStorageApi* server) {
  if (server == nullptr) return 2;
  uint8_t clean = 2;
  EXPECT_EQ(server->IsCleanShutdown(clean), 0u);
  EXPECT_EQ(StopServer(server), 0u);
  return clean;
}

// Of an XML configuration.
inline uint8_t CleanShutdownFlag(const std::filesystem::path& configuration) {
  QorApi::IStorageApi* server = nullptr;
  EXPECT_EQ(StartServerWithFilesystemStorageXmlConfig(configuration.string().c_str(), 0, &server), 0u);
  return CleanShutdownFlagOf(server);
}

// Of a JSON configuration; its "port" is not listened on.
inline uint8_t CleanShutdownFlagOfJson(const std::filesystem::path& configuration) {
  rapidjson::Document document;
  document.Parse(QorTest::ReadWholeFile(configuration).c_str());
  EXPECT_TRUE(document.IsObject());
  document["port"].SetUint(0);
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  document.Accept(writer);
  QorApi::IStorageApi* server = nullptr;
  EXPECT_EQ(StartServerWithFilesystemStorageInlineJsonConfig(text.GetString(), 0, &server), 0u);
  return CleanShutdownFlagOf(server);
}

}  // namespace QorEndToEnd
