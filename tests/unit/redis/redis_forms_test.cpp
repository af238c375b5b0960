// URL settings, the masked URL of connection messages and the written forms of values.
#include <gtest/gtest.h>

#include "database/redis/conn.h"
#include "database/redis/utils.h"
#include "value/array.h"
#include "value/object.h"
#include "value/string.h"

namespace zarn::redis {
namespace {

TEST(RedisUrl, Forms) {
  Options o;
  std::string err;
  ASSERT_TRUE(ParseUrl("redis://127.0.0.1:56379/3", o, err)) << err;
  EXPECT_EQ(o.host, "127.0.0.1");
  EXPECT_EQ(o.port, 56379);
  EXPECT_EQ(o.db, 3);
  EXPECT_FALSE(o.tls);

  ASSERT_TRUE(ParseUrl("rediss://us%40er:p%3Ass@[::1]/0?read_timeout=500ms&dial_timeout=2&pool_size=4", o, err)) << err;
  EXPECT_TRUE(o.tls);
  EXPECT_EQ(o.host, "::1");
  EXPECT_EQ(o.port, 6379);
  EXPECT_EQ(o.user, "us@er");
  EXPECT_EQ(o.password, "p:ss");
  EXPECT_EQ(o.readTimeoutMs, 500);
  EXPECT_EQ(o.dialTimeoutMs, 2000);
  EXPECT_EQ(o.poolSize, 4);

  ASSERT_TRUE(ParseUrl("REDIS://", o, err)) << err;
  EXPECT_EQ(o.host, "localhost");
  EXPECT_EQ(o.port, 6379);

  ASSERT_TRUE(ParseUrl("unix://:secret@/run/redis.sock?db=5", o, err)) << err;
  EXPECT_EQ(o.unixPath, "/run/redis.sock");
  EXPECT_EQ(o.db, 5);
  EXPECT_EQ(o.password, "secret");
}

TEST(RedisUrl, Failures) {
  struct Case {
    const char* url;
    const char* err;
  } cases[] = {
      {"http://h", "redis: invalid URL scheme: http"},
      {"127.0.0.1:6379", "redis: invalid URL scheme: "},
      {"redis://h:0", "redis: invalid port \"0\""},
      {"redis://h:99999", "redis: invalid port \"99999\""},
      {"redis://h/x", "redis: invalid database number: \"x\""},
      {"redis://h?nope=1", "redis: unexpected option: nope"},
      {"redis://h?read_timeout=soon", "redis: invalid read_timeout duration: soon"},
      {"redis://[::1", "redis: missing ']' in host"},
      {"unix://", "redis: empty unix socket path"},
      {"redis://%zz@h", "redis: invalid URL escape"},
  };
  for (const Case& c : cases) {
    Options o;
    std::string err;
    EXPECT_FALSE(ParseUrl(c.url, o, err)) << c.url;
    EXPECT_EQ(err, c.err) << c.url;
  }
}

TEST(RedisUrl, PasswordMasked) {
  EXPECT_EQ(ShownUrl("redis://user:secret@host:1/2"), "redis://user:xxxxx@host:1/2");
  EXPECT_EQ(ShownUrl("redis://:p@ss@host"), "redis://:xxxxx@host");
  EXPECT_EQ(ShownUrl("redis://user@host"), "redis://user@host");
  EXPECT_EQ(ShownUrl("redis://host/0?x=a:b@c"), "redis://host/0?x=a:b@c");
  EXPECT_EQ(ShownUrl("no scheme:secret@x"), "no scheme:secret@x");
}

TEST(RedisForms, PlainDecimal) {
  EXPECT_EQ(PlainDecimal(1), "1");
  EXPECT_EQ(PlainDecimal(0.1), "0.1");
  EXPECT_EQ(PlainDecimal(-2.5), "-2.5");
  EXPECT_EQ(PlainDecimal(1e21), "1000000000000000000000");
  EXPECT_EQ(PlainDecimal(1e-7), "0.0000001");
  EXPECT_EQ(PlainDecimal(0.0 / 0.0), "NaN");
  EXPECT_EQ(PlainDecimal(1.0 / 0.0), "+Inf");
}

TEST(RedisForms, PlainJsonSortsMembersAndRefusesNonFinite) {
  Object* o = NewObject();
  o->Set("z", Value::Number(1));
  o->Set("a", String::New("<x>"));
  Array* a = NewArray();
  a->Push(Value::Bool(true));
  a->Push(Value::Undefined());
  o->Set("m", a);
  std::string out;
  ASSERT_TRUE(PlainJson(o, out));
  EXPECT_EQ(out, "{\"a\":\"\\u003cx\\u003e\",\"m\":[true,null],\"z\":1}");
  a->Push(Value::Number(1.0 / 0.0));
  EXPECT_FALSE(PlainJson(o, out));
  EXPECT_EQ(out, "");
}

TEST(RedisForms, PlainArg) {
  std::string out, err;
  ASSERT_TRUE(PlainArg(Value::Bool(false), out, err));
  EXPECT_EQ(out, "0");
  ASSERT_TRUE(PlainArg(Value::Null(), out, err));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(PlainArg(NewObject(), out, err));
  EXPECT_EQ(err, "redis: can't marshal object");
}

}  // namespace
}  // namespace zarn::redis
