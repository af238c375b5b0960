// The query API: a Flux query, its annotated CSV reply read into tables, and the Result and
// Record objects over it.
#include <cstdlib>

#include "database/influxdb/client.h"
#include "util/gc.h"
#include "util/tz.h"
#include "value/convert.h"
#include "value/date.h"
#include "value/error.h"
#include "value/object.h"
#include "value/protocol.h"

namespace zarn::influx {

namespace {

// Runs a Flux query and lets a script walk the rows of the reply. Query posts the text, ParseReply
// decodes the whole annotated CSV body into a ResultState, and a ResultCell steps through it with
// next, handing out a RecordCell per current row. Transport and status failures raise at once,
// while a failure inside the CSV is kept beside the rows read before it and given out by error.
// Script calls reach the functions as bound methods from GetUserProperty, whose cell they cast
// back without a check.
struct Row {
  std::vector<std::pair<std::string, Column>> columns;
  // Scans in column order, so the first of two equal names wins. Null means the column does not
  // exist; an existing column with an empty value gives a monostate instead.
  const Column* Find(std::string_view k) const {
    for (auto& [n, v] : columns)
      if (n == k) return &v;
    return nullptr;
  }
};

// rows, tablePos and tableChange run in parallel and must grow together. With three rows, next is
// 0 before the first step, 1 to 3 while a row is current, and 4 once the end was passed, so the
// current row is rows[next - 1].
struct ResultState {
  std::vector<Row> rows;
  std::vector<int> tablePos;      // table position of each row
  std::vector<bool> tableChange;  // the row starts a new table
  std::string error;              // failure of the stream, empty when it ended cleanly
  size_t next = 0;                // index of the row after the current one
  bool closed = false;
};

// Splits one CSV line. A doubled quote inside a quoted cell stands for one quote: a,"b,""c""",d
// gives the cells a, then b,"c", then d. An empty line still gives one empty cell, so cells[0] can
// be read without a size check.
std::vector<std::string> SplitCsv(std::string_view line) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); i++) {
    char ch = line[i];
    if (quoted) {
      if (ch == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        out.back() += '"';
        i++;
      } else if (ch == '"') {
        quoted = false;
      } else {
        out.back() += ch;
      }
    } else if (ch == '"') {
      quoted = true;
    } else if (ch == ',') {
      out.emplace_back();
    } else {
      out.back() += ch;
    }
  }
  return out;
}

// Days from 1970-01-01 in the Gregorian calendar. January and February count towards the year
// before, which puts the leap day at the end of the year. For 1970-01-01, y becomes 1969, era 4,
// yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// RFC 3339 with optional fraction and a Z or numeric offset.
bool ParseTime(const std::string& s, std::pair<int64_t, int32_t>& out) {
  int y, mo, d, h, mi, se;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &se) != 6 || s.size() < 20) return false;
  // The date and time up to the seconds fill 19 characters, so index 19 holds the fraction's dot
  // or the zone. The size check above asks for at least that one character more.
  size_t i = 19;
  int32_t ns = 0;
  if (i < s.size() && s[i] == '.') {
    int digits = 0;
    // Digits after the ninth are passed over but not added, which keeps ns below one billion.
    for (i++; i < s.size() && isdigit(static_cast<unsigned char>(s[i])); i++, digits++)
      if (digits < 9) ns = ns * 10 + (s[i] - '0');
    // Pads the fraction to nanoseconds: ".25" leaves ns at 25 after two digits, and seven more
    // tens make 250000000.
    for (; digits < 9; digits++) ns *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (std::sscanf(s.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return false;
    offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  } else if (i >= s.size() || (s[i] != 'Z' && s[i] != 'z')) {
    return false;
  }
  // The offset is subtracted to reach UTC: 12:00:00+02:00 has offset 7200 and is stored as
  // 10:00:00.
  out = {DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset, ns};
  return true;
}

// Turns a cell's text into the type named by the #datatype row. Empty text becomes a null for each
// type, strings included, which also means the number parsers below have at least one character to
// read. The failure returns use the comma operator: they set the error text, then yield false.
bool Decode(const std::string& type, const std::string& text, Column& out, std::string& error) {
  if (text.empty()) {
    out = std::monostate{};
    return true;
  }
  char* end = nullptr;
  if (type == "string") {
    out = text;
  } else if (type == "double") {
    if (text == "+Inf" || text == "Inf") out = HUGE_VAL;
    else if (text == "-Inf") out = -HUGE_VAL;
    else {
      out = std::strtod(text.c_str(), &end);
      // strtod stops at the first character it cannot use, so anything left over, as in "1.5x",
      // makes the cell invalid.
      if (*end) return error = "cannot parse double " + text, false;
    }
  } else if (type == "long" || type == "duration") {
    out = static_cast<int64_t>(std::strtoll(text.c_str(), &end, 10));
    if (*end) return error = "cannot parse " + type + " " + text, false;
  } else if (type == "unsignedLong") {
    out = static_cast<uint64_t>(std::strtoull(text.c_str(), &end, 10));
    if (*end) return error = "cannot parse unsignedLong " + text, false;
  } else if (type == "boolean") {
    if (text != "true" && text != "false") return error = "cannot parse boolean " + text, false;
    out = text == "true";
  } else if (type.rfind("dateTime", 0) == 0) {
    // The test is on the prefix, so "dateTime:RFC3339" and "dateTime:RFC3339Nano" both arrive
    // here.
    std::pair<int64_t, int32_t> t;
    if (!ParseTime(text, t)) return error = "cannot parse dateTime " + text, false;
    out = t;
  } else {
    out = text;  // base64Binary and other kinds keep their text
  }
  return true;
}

// Reads the whole annotated CSV reply; a failure inside it ends the rows and is kept.
void ParseReply(const std::string& body, ResultState& r) {
  // The three lists leave out the leading annotation cell, as the data rows do after the erase
  // below, so index i means the same column in each.
  std::vector<std::string> types, defaults, names;
  bool inHeader = true;
  int position = -1;
  std::string lastTable;
  bool pendingChange = false;
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t nl = body.find('\n', pos);
    std::string line = body.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // Without a further line feed, pos is set past the size to end the loop. A body that ends in a
    // line feed gives one last empty line, which is harmless.
    pos = nl == std::string::npos ? body.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A blank line separates tables: the next line that is neither blank nor an annotation is read
    // as column names.
    if (line.empty()) {
      inHeader = true;
      continue;
    }
    auto cells = SplitCsv(line);
    if (cells[0] == "#datatype") {
      types.assign(cells.begin() + 1, cells.end());
      names.clear();
      inHeader = true;
      continue;
    }
    if (cells[0] == "#default") {
      defaults.assign(cells.begin() + 1, cells.end());
      continue;
    }
    // Other annotations, such as the #group row that Query asks for, are not used here.
    if (!cells[0].empty() && cells[0][0] == '#') continue;
    cells.erase(cells.begin());
    if (inHeader) {
      names = cells;
      inHeader = false;
      // A header that starts with "error" announces a failure and not a table, so the position
      // stays as it was.
      if (names.size() >= 1 && names[0] == "error") continue;
      position++;
      pendingChange = true;
      // Forgetting the last table text keeps the first row of the new block from counting as a
      // second table change, since the header has already advanced the position.
      lastTable.clear();
      continue;
    }
    if (!names.empty() && names[0] == "error") {
      // The row after an error header holds the message and a reference: "bad range" and "897"
      // give "bad range,code: 897". Rows read earlier stay available.
      r.error = cells.empty() ? "query failed" : cells[0];
      if (cells.size() > 1 && !cells[1].empty()) r.error += ",code: " + cells[1];
      return;
    }
    if (cells.size() != names.size()) {
      r.error = "parsing error: row has different number of columns than the table";
      return;
    }
    Row row;
    for (size_t i = 0; i < names.size(); i++) {
      // An empty cell takes its column's value from the #default row; this is how the result
      // column gets its name when rows leave it blank.
      std::string text = cells[i].empty() && i < defaults.size() ? defaults[i] : cells[i];
      Column c;
      std::string error;
      if (!Decode(i < types.size() ? types[i] : "string", text, c, error)) {
        r.error = error;
        return;
      }
      // Tables can follow each other under one header. Rows whose table cells read 0, 0, 1 after
      // the first header get positions 0, 0, 1 and change marks true, false, true.
      if (names[i] == "table" && text != lastTable) {
        if (!lastTable.empty()) {
          position++;
          pendingChange = true;
        }
        lastTable = text;
      }
      row.columns.emplace_back(names[i], std::move(c));
    }
    // The three lists are extended together and only after each cell was decoded, so a bad row
    // leaves them equally long.
    r.rows.push_back(std::move(row));
    r.tablePos.push_back(position);
    r.tableChange.push_back(pendingChange);
    pendingChange = false;
  }
}

class ResultCell final : public Holder<ResultState> {
 public:
  explicit ResultCell(std::shared_ptr<ResultState> s) : Holder(std::move(s), CapGetProp) {}
  std::string_view GetName() const override { return "result"; }
  Value GetUserProperty(String* name, Context* ctx) override;
};

class RecordCell final : public Holder<Row> {
 public:
  explicit RecordCell(std::shared_ptr<Row> s) : Holder(std::move(s), CapGetProp | CapBasic) {}
  std::string_view GetName() const override { return "result"; }
  Value GetUserProperty(String* name, Context* ctx) override;
};

Row& RowOf(Value self) { return static_cast<RecordCell*>(self.AsCell())->get(); }
ResultState& ResultOf(Value self) { return static_cast<ResultCell*>(self.AsCell())->get(); }

// A missing column, or one that holds no time, gives a date over a default ZonedTime instead of an
// error.
Value TimeColumn(Value self, std::string_view key) {
  const Column* c = RowOf(self).Find(key);
  auto* t = c ? std::get_if<std::pair<int64_t, int32_t>>(c) : nullptr;
  ZonedTime z = t ? ZonedTime::At(t->first, t->second, TimeZone::Utc()) : ZonedTime{};
  return NewDate(z);
}

Value TextColumn(Value self, std::string_view key) {
  const Column* c = RowOf(self).Find(key);
  auto* s = c ? std::get_if<std::string>(c) : nullptr;
  return String::New(s ? *s : std::string());
}

Value RecTime(Value s, Args, Context*) { return TimeColumn(s, "_time"); }
Value RecStart(Value s, Args, Context*) { return TimeColumn(s, "_start"); }
Value RecStop(Value s, Args, Context*) { return TimeColumn(s, "_stop"); }
Value RecField(Value s, Args, Context*) { return TextColumn(s, "_field"); }
Value RecMeasurement(Value s, Args, Context*) { return TextColumn(s, "_measurement"); }
Value RecResult(Value s, Args, Context*) { return TextColumn(s, "result"); }
// Read as a signed integer, which is what the "long" type decodes to; a missing or other value
// gives 0.
Value RecTable(Value s, Args, Context*) {
  const Column* c = RowOf(s).Find("table");
  auto* i = c ? std::get_if<int64_t>(c) : nullptr;
  return Value::Number(i ? static_cast<double>(*i) : 0);
}
Value RecValue(Value s, Args, Context*) {
  const Column* c = RowOf(s).Find("_value");
  return c ? ColumnToJs(*c) : Value::Null();
}
Value RecValues(Value s, Args, Context*) {
  Object* o = NewObject();
  for (auto& [k, v] : RowOf(s).columns) o->Set(std::string_view(k), ColumnToJs(v));
  return o;
}
// A column that does not exist and one with an empty value both come back as null, so a script
// cannot tell them apart here.
Value RecValueByKey(Value s, Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  const Column* c = RowOf(s).Find(ToString(args[0], ctx)->view());
  return c ? ColumnToJs(*c) : Value::Null();
}

Value RecordCell::GetUserProperty(String* name, Context* ctx) {
  static const std::pair<std::string_view, NativeMethod> kMembers[] = {
      {"time", RecTime},   {"start", RecStart},   {"stop", RecStop},       {"value", RecValue},
      {"field", RecField}, {"measurement", RecMeasurement}, {"result", RecResult}, {"table", RecTable},
      {"values", RecValues}, {"valueByKey", RecValueByKey}};
  for (auto& [n, m] : kMembers)
    if (n == name->view()) return NewBoundMethod(name, m, this);
  ThrowError("Error", "属性" + std::string(name->view()) + "不存在", ctx);
}

// At the end, or once closed, next moves to one past the row count. This leaves no current row, so
// record turns empty and further calls keep returning false.
Value ResNext(Value s, Args, Context*) {
  ResultState& r = ResultOf(s);
  if (r.closed || r.next >= r.rows.size()) {
    r.next = r.rows.size() + 1;
    return Value::Bool(false);
  }
  r.next++;
  return Value::Bool(true);
}

// Without a current row the record is empty: every column reads as missing.
Value ResRecord(Value s, Args, Context*) {
  ResultState& r = ResultOf(s);
  auto row = std::make_shared<Row>();
  // The row is copied, so a record stays valid after the result moves on or is collected.
  if (r.next >= 1 && r.next <= r.rows.size()) *row = r.rows[r.next - 1];
  RecordCell* c = GcNew<RecordCell>(std::move(row));
  GcRegisterDestructor(c);
  return c;
}

Value ResError(Value s, Args, Context* ctx) {
  ResultState& r = ResultOf(s);
  if (r.error.empty()) return Value::Undefined();
  return NewError("Error", r.error, ctx);
}

// Sets a flag and nothing more: the rows stay in memory and the current row can still be read
// until the next call of next.
Value ResClose(Value s, Args, Context*) {
  ResultState& r = ResultOf(s);
  r.closed = true;
  return Value::Undefined();
}

Value ResTableChanged(Value s, Args, Context*) {
  ResultState& r = ResultOf(s);
  return Value::Bool(r.next >= 1 && r.next <= r.rows.size() && r.tableChange[r.next - 1]);
}

Value ResTablePosition(Value s, Args, Context*) {
  ResultState& r = ResultOf(s);
  // Without a current row the position of the last row's table is returned, or -1 when the reply
  // had no rows.
  if (r.next >= 1 && r.next <= r.rows.size()) return Value::Number(r.tablePos[r.next - 1]);
  return Value::Number(r.tablePos.empty() ? -1 : r.tablePos.back());
}

Value ResultCell::GetUserProperty(String* name, Context* ctx) {
  static const std::pair<std::string_view, NativeMethod> kMembers[] = {
      {"next", ResNext},   {"record", ResRecord}, {"error", ResError}, {"close", ResClose},
      {"tableChanged", ResTableChanged}, {"tablePosition", ResTablePosition}};
  for (auto& [n, m] : kMembers)
    if (n == name->view()) return NewBoundMethod(name, m, this);
  ThrowError("Error", "属性" + std::string(name->view()) + "不存在", ctx);
}

class QueryApi final : public Holder<const Server> {
 public:
  QueryApi(std::shared_ptr<const Server> s, String* org) : Holder(std::move(s), CapGetProp), org(org) {}
  std::string_view GetName() const override { return "queryApi"; }
  Value GetUserProperty(String* name, Context* ctx) override;
  String* org;
};

Value Query(Value self, Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  auto* api = static_cast<QueryApi*>(self.AsCell());
  std::string flux(ToString(args[0], ctx)->view());
  // ParseReply depends on this dialect: it needs the datatype and default annotations, the comma,
  // the header line and the "#" prefix, and ParseTime reads the RFC3339 form. Change them
  // together.
  nlohmann::json body = {{"query", flux},
                         {"type", "flux"},
                         {"dialect",
                          {{"annotations", {"datatype", "group", "default"}},
                           {"delimiter", ","},
                           {"header", true},
                           {"commentPrefix", "#"},
                           {"dateTimeFormat", "RFC3339"}}}};
  std::string text = body.dump();
  Reply r = api->get().Send("POST", "/api/v2/query?org=" + QueryEscape(api->org->view()), &text, "application/json");
  if (!r.ok) ThrowError("Error", r.error, ctx);
  if (r.status < 200 || r.status > 299) ThrowError("Error", StatusError(r), ctx);
  // The reply is decoded in full before the script sees the result, so next and record work from
  // memory and do no network access.
  auto state = std::make_shared<ResultState>();
  ParseReply(r.body, *state);
  ResultCell* c = GcNew<ResultCell>(std::move(state));
  GcRegisterDestructor(c);
  return c;
}

Value QueryApi::GetUserProperty(String* name, Context* ctx) {
  if (name->view() == "query") return NewBoundMethod(name, Query, this);
  ThrowError("Error", "属性" + std::string(name->view()) + "不存在", ctx);
}

}  // namespace

Value ColumnToJs(const Column& c) {
  return std::visit(
      [](const auto& v) -> Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) return Value::Null();
        else if constexpr (std::is_same_v<T, std::pair<int64_t, int32_t>>)
          return NewDate(ZonedTime::At(v.first, v.second, TimeZone::Utc()));
        else return NativeToJs(v);
      },
      c);
}

// Lets the write API accept a query record as a field value. isRecord tells "not a record" apart
// from a record without a _value column, which gives an empty Column and so null.
Value RecordPayload(Value v, bool& isRecord, Column& column) {
  auto* rec = v.IsCell() ? dynamic_cast<RecordCell*>(v.AsCell()) : nullptr;
  isRecord = rec != nullptr;
  if (!rec) return Value::Undefined();
  const Column* c = rec->get().Find("_value");
  column = c ? *c : Column{};
  return ColumnToJs(column);
}

Value NewQueryApi(std::shared_ptr<const Server> s, std::string org) {
  QueryApi* q = GcNew<QueryApi>(std::move(s), String::New(org));
  GcRegisterDestructor(q);
  return q;
}

}  // namespace zarn::influx
