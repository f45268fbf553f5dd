// --listen over a JSON configuration: whatever "port" and "listenAddress" the
// text holds, the configuration the server reads listens where --listen says,
// and every other member keeps its value.

#include "server/config/JsonConfigurationReader.h"
#include "server/host/ListenTargetOverride.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ListenTargetOverrideTest {

TEST(ListenTargetOverrideTest, TheServerListensWhereListenSaysWhateverTheTextHolds) {
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"neither member", R"({"logLevel": 3})"},
      {"one of each", R"({"port": 6666, "logLevel": 3, "listenAddress": "0.0.0.0"})"},
      {"null members", R"({"port": null, "listenAddress": null, "logLevel": 3})"},
      // The reader takes the first member of a name: a second copy left in
      // the text would win over the one the override adds.
      {"members given twice",
       R"({"port": 6666, "listenAddress": "0.0.0.0", "logLevel": 3, "port": 6667, "listenAddress": "::"})"},
      {"members given three times",
       R"({"port": 1, "port": 2, "port": 3, "listenAddress": "0.0.0.0", "listenAddress": "::",)"
       R"( "listenAddress": "192.0.2.1", "logLevel": 3})"},
      // The other members keep their order, so the same copy of a member
      // given twice counts as without the override.
      {"another member given twice", R"({"port": 6666, "logLevel": 3, "listenAddress": "::", "logLevel": 4})"},
  };
  const QorHost::ListenTarget target{"127.0.0.1", 6101};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = QorHost::WithListenTarget(c.text, target);
    QorMisc::XmlServiceConfiguration configuration;
    std::vector<std::string> unknown;
    QorMisc::ReadJsonConfiguration(text.c_str(), configuration, &unknown);
    EXPECT_EQ(configuration.GetPort(), 6101);
    EXPECT_EQ(configuration.GetListenAddress(), "127.0.0.1");
    EXPECT_EQ(configuration.GetLogLevel(), 3u);
    EXPECT_TRUE(unknown.empty());
  }
}

TEST(ListenTargetOverrideTest, ATextThatIsNoObjectStaysForTheReaderToName) {
  const std::string tooDeep = R"({"a":)" + std::string(QorMisc::MaxJsonConfigurationDepth, '[') +
                              std::string(QorMisc::MaxJsonConfigurationDepth, ']') + "}";
  for (const std::string& text : {std::string("{\"port\": 1,"), std::string("[1, 2]"), std::string(""), tooDeep}) {
    EXPECT_EQ(QorHost::WithListenTarget(text, {"127.0.0.1", 6101}), text);
  }
}

}  // namespace ListenTargetOverrideTest
