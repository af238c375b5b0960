// Connector libraries opened on first use: each one the binary names can be opened here,
// and one that cannot gives the loader's message naming it instead of ending the process.
#include <gtest/gtest.h>

#include <string>

#include "database/memcached/client.h"
#include "database/mongodb/mongodb.h"
#include "database/sql/driver.h"
#include "modules/image/image.h"
#include "mq/kafka/kafka.h"
#include "mq/rabbitmq/amqp_client.h"
#include "pm/pm_internal.h"
#include "util/lazy_library.h"

namespace {

TEST(LazyLibrary, EveryConnectorLibraryOpens) {
  struct Case {
    const char* what;
    std::string (*open)();
  };
  const Case cases[] = {
      {"mongodb", zarn::mongo::OpenDriverLibrary},   {"odbc", zarn::sql::OpenOdbcLibrary},
      {"mariadb", zarn::sql::OpenMariadbLibrary},
      {"git", zarn::pm::OpenGitLibrary},             {"memcached", zarn::memcache::OpenClientLibrary},
      {"rabbitmq", zarn::amqp::OpenClientLibrary},   {"qrencode", zarn::image::OpenQrLibrary},
      {"kafka", zarn::kafka::OpenClientLibrary},
  };
  for (const Case& c : cases) EXPECT_EQ(c.open(), "") << c.what;
}

TEST(LazyLibrary, MissingLibraryIsNamedInTheMessage) {
  std::string why = zarn::OpenLazyLibrary("libzarn-no-such-library.so.7");
  EXPECT_NE(why.find("libzarn-no-such-library.so.7"), std::string::npos) << why;
  // Asking again gives the message again: nothing was left half open.
  EXPECT_EQ(zarn::OpenLazyLibrary("libzarn-no-such-library.so.7"), why);
}

}  // namespace
