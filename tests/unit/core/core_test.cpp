// The module "core": export order and constancy, members contributed from other folders,
// the second registration, and the File value as the byte stream other modules take.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "modules/core/core.h"
#include "modules/core/core_member.h"
#include "modules/core/fs/file.h"
#include "value/error.h"
#include "value/native.h"
#include "value/registry.h"
#include "value/stream.h"

namespace zarn {
namespace {

std::vector<std::string> ExportNames(Module* m) {
  std::vector<std::string> names;
  m->exports->ForEach([&](String* name, Variable*) { names.push_back(name->str()); });
  return names;
}

TEST(CoreModule, ExportsMembersInFixedOrderAsConstants) {
  Module* core = LookupModule("core");
  ASSERT_NE(core, nullptr);
  // The members registered by any folder, in the fixed order (net and crypto come from
  // folders of their own).
  std::vector<std::string> expected;
  for (std::string_view name : kCoreMemberOrder) {
    for (const CoreMemberEntry& e : CoreMembers()) {
      if (e.name == name) {
        expected.emplace_back(name);
        break;
      }
    }
  }
  EXPECT_EQ(ExportNames(core), expected);
  std::vector<std::string> first(expected.begin(), expected.begin() + std::min<size_t>(6, expected.size()));
  EXPECT_EQ(first, (std::vector<std::string>{"math", "numbers", "objects", "system", "path", "fs"}));
  core->exports->ForEach([&](String* name, Variable* v) {
    EXPECT_EQ(v->modifier, Modifier::Const) << name->view();
    ASSERT_TRUE(IsKind(v->value, Kind::DefaultObject)) << name->view();
    EXPECT_EQ(v->value.AsCell()->GetName(), name->view());
  });
  // Every importer sees the objects made once at start-up.
  EXPECT_TRUE(LookupModule("core")->exports->Find(Intern("math"))->value.Same(core->exports->Find(Intern("math"))->value));
}

TEST(CoreModule, MembersFromOtherFoldersTakeTheirPlace) {
  std::vector<CoreMemberEntry> saved = CoreMembers();
  std::erase_if(CoreMembers(), [](const CoreMemberEntry& e) { return e.name == "net" || e.name == "crypto"; });
  // Registered in an arbitrary order, as link order would.
  CoreMembers().push_back({"zeta", [] { return Value(NewDefaultObject("zeta")); }});
  CoreMembers().push_back({"crypto", [] { return Value(NewDefaultObject("crypto")); }});
  CoreMembers().push_back({"net", [] { return Value(NewDefaultObject("net")); }});
  Module* m = NewCoreModule();
  CoreMembers() = saved;
  EXPECT_EQ(ExportNames(m), (std::vector<std::string>{"math", "numbers", "objects", "system", "path", "fs", "net",
                                                      "crypto", "zeta"}));
}

TEST(CoreModule, SecondRegistrationStopsStartUp) {
  try {
    RegisterModule("core", NewCoreModule());
    FAIL() << "registered twice";
  } catch (const StartupFailure& f) {
    EXPECT_EQ(f.message, "模块core已存在");
  }
}

TEST(CoreFile, IsAByteStreamWithItsPath) {
  char name[] = "/tmp/zarn_core_file_XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  File* f = NativeToFile(fd, String::New(name));
  Value v = f;
  ASSERT_NE(AsByteWriter(v), nullptr);
  ASSERT_NE(AsByteReader(v), nullptr);
  ASSERT_NE(AsByteCloser(v), nullptr);
  EXPECT_TRUE(AsByteWriter(v)->Write("abc", 3).ok());
  EXPECT_EQ(f->Path()->view(), name);
  EXPECT_EQ(AsByteCloser(v)->Close(), "");
  EXPECT_EQ(AsByteCloser(v)->Close(), std::string("close ") + name + ": file already closed");
  IoStatus st = AsByteReader(v)->Read(nullptr, 0);
  EXPECT_EQ(st.code, IoStatus::Fail);
  int again = open(name, O_RDONLY);
  char buf[8];
  EXPECT_EQ(read(again, buf, sizeof buf), 3);
  close(again);
  unlink(name);
}

}  // namespace
}  // namespace zarn
