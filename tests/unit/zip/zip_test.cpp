// The zip container: round trips in the plain and the zip64 forms (forced, and by entry
// count), what other zip readers accept, and damaged or hostile directories.
#include "util/zip.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace zarn::zip {
namespace {

struct Part {
  std::string name, data;
  bool streamed;
};

std::string Build(const std::vector<Part>& parts, bool force64) {
  std::string out;
  Writer w([&](std::string_view b) { out.append(b); }, force64);
  for (const Part& p : parts) {
    EntryOptions o;
    o.name = p.name;
    o.deflate = p.data.size() > 3;
    if (!p.streamed) {
      w.Add(o, p.data);
      continue;
    }
    size_t at = 0;
    w.AddStream(o, [&](char* buf, size_t cap) {
      size_t n = std::min<size_t>({cap, p.data.size() - at, 1000});  // several pieces
      std::copy_n(p.data.data() + at, n, buf);
      at += n;
      return n;
    });
  }
  w.Finish();
  return out;
}

std::vector<std::pair<std::string, std::string>> ReadAll(std::string_view bytes, Fault& fault) {
  std::vector<std::pair<std::string, std::string>> got;
  MemorySource src(bytes);
  Reader r(src);
  fault = r.Open();
  if (fault != Fault::None) return got;
  for (const Entry& e : r.Entries()) {
    std::string data;
    fault = r.Extract(e, [&](std::string_view piece) { data.append(piece); });
    if (fault != Fault::None) return got;
    got.emplace_back(e.name, data);
  }
  return got;
}

std::vector<Part> Sample() {
  std::mt19937 rng(7);
  std::string noise(200000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  return {{"a.txt", "alpha\n", false},  {"dir/", "", false},          {"dir/big", std::string(300000, 'z'), true},
          {"noise", noise, true},       {"中文.txt", "text", false}, {"empty", "", true}};
}

// Runs a command on a file and gives its exit status.
int Check(const std::string& cmd, const std::string& bytes) {
  std::string path = testing::TempDir() + "zip_test_" + std::to_string(getpid()) + ".zip";
  std::ofstream(path, std::ios::binary) << bytes;
  int rc = std::system((cmd + " '" + path + "' > /dev/null 2>&1").c_str());
  std::remove(path.c_str());
  return rc;
}

TEST(ZipContainer, RoundTripsPlainAndForcedZip64) {
  for (bool force64 : {false, true}) {
    std::string bytes = Build(Sample(), force64);
    Fault f;
    auto got = ReadAll(bytes, f);
    ASSERT_EQ(f, Fault::None) << force64;
    ASSERT_EQ(got.size(), Sample().size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].first, Sample()[i].name);
      EXPECT_EQ(got[i].second, Sample()[i].data) << got[i].first;
    }
    // Other readers take both forms: the local headers, descriptors and zip64 records too.
    EXPECT_EQ(Check("unzip -tq", bytes), 0) << force64;
    EXPECT_EQ(Check("python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                    "sys.exit(z.testzip() is not None or len(z.infolist()) != 6)'",
                    bytes),
              0)
        << force64;
  }
}

TEST(ZipContainer, MoreEntriesThanTheClassicCountHolds) {
  constexpr size_t kCount = 70000;
  std::string bytes;
  {
    Writer w([&](std::string_view b) { bytes.append(b); });
    EntryOptions o;
    o.deflate = false;
    for (size_t i = 0; i < kCount; i++) {
      o.name = "f" + std::to_string(i);
      w.Add(o, std::to_string(i));
    }
    w.Finish();
  }
  MemorySource src(bytes);
  Reader r(src);
  ASSERT_EQ(r.Open(), Fault::None);
  ASSERT_EQ(r.Entries().size(), kCount);
  std::string last;
  ASSERT_EQ(r.Extract(r.Entries().back(), [&](std::string_view p) { last.append(p); }), Fault::None);
  EXPECT_EQ(last, std::to_string(kCount - 1));
  EXPECT_EQ(Check("unzip -tq", bytes), 0);
  // The entry limit is applied to the full count.
  Reader limited(src);
  EXPECT_EQ(limited.Open({.maxEntries = 65535}), Fault::TooManyEntries);
}

TEST(ZipContainer, DamageIsReportedNeverTrusted) {
  std::string bytes = Build(Sample(), true);
  // Every cut of the archive is refused (no end record, or records that point past it).
  for (size_t n = 0; n < bytes.size(); n += 997) {
    Fault f;
    ReadAll(std::string_view(bytes).substr(0, n), f);
    EXPECT_NE(f, Fault::None) << n;
  }
  // A zip64 directory that claims more entries than its bytes can hold.
  std::string huge = bytes;
  size_t rec = huge.rfind(std::string("PK\x06\x06", 4));
  ASSERT_NE(rec, std::string::npos);
  for (int i = 0; i < 8; i++) huge[rec + 32 + i] = '\x7f';
  Fault f;
  ReadAll(huge, f);
  EXPECT_EQ(f, Fault::NotZip);
  // An entry whose data inflates past its declared size stops at that size.
  std::string bomb = Build({{"b", std::string(100000, 'b'), false}}, false);
  size_t cd = bomb.rfind(std::string("PK\x01\x02", 4));
  bomb[cd + 24] = 10;
  bomb[cd + 25] = bomb[cd + 26] = bomb[cd + 27] = 0;
  MemorySource src(bomb);
  Reader r(src);
  ASSERT_EQ(r.Open(), Fault::None);
  size_t seen = 0;
  EXPECT_EQ(r.Extract(r.Entries()[0], [&](std::string_view p) { seen += p.size(); }), Fault::TooLong);
  EXPECT_LE(seen, 10u);
}

}  // namespace
}  // namespace zarn::zip
