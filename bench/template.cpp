// Template rendering: a page of about 2 KB around a loop over N rows (each row printed with
// filters, an if and a cycle), extended from a base; rendered on one thread and on eight
// sharing one compiled template. Time per rendering should grow linearly with N.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "modules/template/engine.h"

namespace zarn {
namespace {

std::string PageText() {
  return "{% extends 'base' %}{% block content %}<table class=\"items\">\n"
      "{% for r in rows %}<tr class=\"{% cycle 'odd' 'even' %}\"><td>{{ forloop.counter }}</td>"
      "<td>{{ r.name|title }}</td><td>{{ r.price|floatformat:2 }}</td>"
      "<td>{% if r.stock > 0 %}in stock{% else %}sold out{% endif %}</td><td>{{ r.note|default:'-'|truncatechars:20 }}</td></tr>\n"
      "{% endfor %}</table>{% endblock %}";
}

std::shared_ptr<const tpl::Compiled> Page() {
  // The base is the 2 KB part: a head, navigation and a footer of static text.
  static std::shared_ptr<const tpl::Compiled> page = [] {
    std::string base = "<html><head><title>{% block title %}Shop{% endblock %}</title></head><body>\n<nav>";
    while (base.size() < 2000) base += "<a href=\"/section\">Section &amp; more</a>\n";
    base += "</nav>{% block content %}{% endblock %}<footer>{{ user.name|default:'guest' }}</footer></body></html>";
    std::string dir = "/tmp/zarn-bench-template";
    std::filesystem::create_directories(dir);
    FILE* f = std::fopen((dir + "/base").c_str(), "w");
    std::fwrite(base.data(), 1, base.size(), f);
    std::fclose(f);
    return tpl::Compile(PageText(), dir);
  }();
  return page;
}

tpl::Data Rows(int n) {
  tpl::Data data;
  data.kind = tpl::Data::Map;
  tpl::Data rows;
  rows.kind = tpl::Data::List;
  for (int i = 0; i < n; i++) {
    tpl::Data r;
    r.kind = tpl::Data::Map;
    tpl::Data name, price, stock, note;
    name.kind = tpl::Data::Str;
    name.s = "item number " + std::to_string(i);
    price.kind = tpl::Data::Num;
    price.n = i * 1.25;
    stock.kind = tpl::Data::Num;
    stock.n = i % 3;
    note.kind = tpl::Data::Str;
    note.s = i % 2 ? "" : "a note that is longer than twenty characters";
    r.map = {{"name", name}, {"price", price}, {"stock", stock}, {"note", note}};
    rows.list.push_back(std::move(r));
  }
  data.map.emplace_back("rows", std::move(rows));
  return data;
}

void BM_Render(benchmark::State& st) {
  auto page = Page();
  tpl::Data data = Rows(static_cast<int>(st.range(0)));
  size_t bytes = 0;
  for (auto _ : st) {
    std::string out = tpl::Render(*page, data);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Render)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Render)->Arg(100)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The 10,000 renderings of the 100-row page as one run.
void BM_Render10k(benchmark::State& st) {
  auto page = Page();
  tpl::Data data = Rows(100);
  for (auto _ : st) {
    size_t total = 0;
    for (int i = 0; i < 10000; i++) total += tpl::Render(*page, data).size();
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_Render10k)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Compile(benchmark::State& st) {
  Page();
  std::string text = PageText();
  for (auto _ : st) benchmark::DoNotOptimize(tpl::Compile(text, "/tmp/zarn-bench-template"));
}
BENCHMARK(BM_Compile)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zarn
