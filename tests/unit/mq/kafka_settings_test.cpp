// The client settings that a decoded configuration gives: absent keys leave the client's
// defaults, present ones are written, per role.
#include <gtest/gtest.h>

#include <map>

#include "mq/kafka/config.h"

namespace zarn::kafka {
namespace {

// Turns a JSON configuration into client settings the way a caller would: DecodeConfig fills a
// Config and Settings lists name and value pairs for one role. The pairs go into a map, so the
// tests compare complete sets regardless of order, and an unexpected extra setting fails as surely
// as a missing one. A decoding failure is reported with its message but does not stop the test.
std::map<std::string, std::string> settingsOf(const std::string& json, Role role) {
  Config c;
  std::string error;
  EXPECT_TRUE(DecodeConfig(json, c, error)) << error;
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : Settings(c, role)) m[k] = v;
  return m;
}

// A producer gets two time limits even when the configuration names none, while a consumer gets
// nothing beyond the server list.
TEST(KafkaSettings, AbsentKeysKeepTheClientDefaults) {
  auto m = settingsOf(R"({"brokers":["a:1","b:2"]})", Role::Producer);
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"bootstrap.servers", "a:1,b:2"},
                                                   {"message.timeout.ms", "10000"},
                                                   {"topic.metadata.propagation.max.ms", "3000"}}));
  EXPECT_EQ(settingsOf(R"({"brokers":["a:1"]})", Role::Consumer),
            (std::map<std::string, std::string>{{"bootstrap.servers", "a:1"}}));
}

TEST(KafkaSettings, PresentKeysPerRole) {
  // The empty and zero values matter: a present key is written even so, which tells "acks":0 apart
  // from no acks at all.
  const char* all =
      R"({"brokers":["a:1"],"clientId":"","acks":0,"retries":0,"compression":"lz4","batchSize":16384,)"
      R"("lingerMs":0,"timeoutMs":2500})";
  EXPECT_EQ(settingsOf(all, Role::Producer), (std::map<std::string, std::string>{
                                                 {"bootstrap.servers", "a:1"},
                                                 {"client.id", ""},
                                                 {"acks", "0"},
                                                 {"retries", "0"},
                                                 {"compression.codec", "lz4"},
                                                 {"batch.size", "16384"},
                                                 {"linger.ms", "0"},
                                                 {"socket.connection.setup.timeout.ms", "2500"},
                                                 {"message.timeout.ms", "10000"},
                                                 {"topic.metadata.propagation.max.ms", "3000"},
                                             }));
  // From the same text a consumer takes only the servers, the client id and the connection time
  // limit; the sending options are left out.
  EXPECT_EQ(settingsOf(all, Role::Consumer), (std::map<std::string, std::string>{
                                                 {"bootstrap.servers", "a:1"},
                                                 {"client.id", ""},
                                                 {"socket.connection.setup.timeout.ms", "2500"},
                                             }));
}

// Compression names are matched in lower case, and an unmatched one such as "GZIP" becomes "none".
// A batch size of 0 is not written, yet -5 is passed on. A time limit of 1 is raised to 1000,
// while 0 and -3 go through unchanged.
TEST(KafkaSettings, ValueTranslations) {
  struct Case {
    // Keys are matched without regard to case. When one appears twice the later value wins, so
    // acks 1 then Acks -1 gives -1, but a later null leaves the earlier value.
    const char* json;
    const char* key;
    const char* want;  // nullptr: not written
  } cases[] = {
      {R"({"brokers":["a"],"compression":"GZIP"})", "compression.codec", "none"},
      {R"({"brokers":["a"],"compression":""})", "compression.codec", "none"},
      {R"({"brokers":["a"],"compression":"zstd"})", "compression.codec", "zstd"},
      {R"({"brokers":["a"],"batchSize":0})", "batch.size", nullptr},
      {R"({"brokers":["a"],"batchSize":-5})", "batch.size", "-5"},
      {R"({"brokers":["a"],"timeoutMs":1})", "socket.connection.setup.timeout.ms", "1000"},
      {R"({"brokers":["a"],"timeoutMs":0})", "socket.connection.setup.timeout.ms", "0"},
      {R"({"brokers":["a"],"TIMEOUTMS":-3})", "socket.connection.setup.timeout.ms", "-3"},
      {R"({"brokers":["a"],"acks":-1,"ACKS":null})", "acks", "-1"},
      {R"({"brokers":["a"],"acks":1,"Acks":-1})", "acks", "-1"},
      // The send time limit stays beyond the flush delay.
      {R"({"brokers":["a"],"lingerMs":25000})", "message.timeout.ms", "35000"},
  };
  for (const Case& c : cases) {
    // The producer role is used for all rows because the consumer set has no compression, batch or
    // acks settings. The last row adds the flush delay to the base limit: 25000 + 10000 = 35000.
    auto m = settingsOf(c.json, Role::Producer);
    auto it = m.find(c.key);
    if (!c.want) {
      EXPECT_EQ(it, m.end()) << c.json;
    } else {
      // An assertion that stops the test, because the next line reads through the iterator.
      ASSERT_NE(it, m.end()) << c.json;
      EXPECT_EQ(it->second, c.want) << c.json;
    }
  }
}

}  // namespace
}  // namespace zarn::kafka
