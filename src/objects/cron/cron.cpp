/*
 * Gives scripts the Cron class, a thin layer between script calls and the CronScheduler that each
 * Cron cell provides. Every method that takes arguments checks their number, then their types, and
 * only then acts, so a bad call throws without changing the schedule. Adding a function parses the
 * expression first and returns a numeric id, which is what remove expects later.
 */
#include "objects/cron/cron.h"

#include <string>

#include "util/startup.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/native.h"
#include "value/registry.h"

namespace zarn {

namespace {

constexpr std::string_view kAddArgs = "需要两个参数：cron表达式和函数";
constexpr std::string_view kAddExprType = "第一个参数必须是字符串类型";
constexpr std::string_view kAddFnType = "第二个参数必须是函数类型";
constexpr std::string_view kAddFailed = "添加任务失败: ";
constexpr std::string_view kRemoveArgs = "需要一个参数：任务ID";
constexpr std::string_view kRemoveType = "参数必须是数字类型";
constexpr std::string_view kValidateArgs = "需要一个参数：cron表达式";
constexpr std::string_view kValidateType = "参数必须是字符串类型";

CronScheduler* scheduler(Value self) { return self.As<Cron>()->Scheduler(); }

Value cronAddFunc(Value self, Args args, Context* ctx) {
  if (args.size() < 2) ThrowSyntaxError(kAddArgs, ctx);
  // The types are checked strictly, without conversion, so a number or an object with a text form
  // is refused as an expression.
  if (!args[0].IsString()) ThrowTypeError(kAddExprType, ctx);
  if (!IsKind(args[1], Kind::Function)) ThrowTypeError(kAddFnType, ctx);
  CronSchedule schedule;
  std::string error;
  // Parsing comes before Add, so an invalid expression never reaches the scheduler. The parser's
  // reason is appended to the message.
  if (!ParseCron(args[0].AsString()->view(), schedule, &error)) {
    ThrowTypeError(std::string(kAddFailed) + error, ctx);
  }
  // The context goes along with the function because the job is run later, outside this call.
  int64_t id = scheduler(self)->Add(schedule, args[1], ctx);
  return Value::Number(static_cast<double>(id));
}

Value cronStart(Value self, Args, Context*) {
  scheduler(self)->Start();
  return Value::Undefined();
}

Value cronStop(Value self, Args, Context*) {
  scheduler(self)->Stop();
  return Value::Undefined();
}

Value cronRemove(Value self, Args args, Context* ctx) {
  if (args.empty()) ThrowSyntaxError(kRemoveArgs, ctx);
  if (!args[0].IsNumber()) ThrowTypeError(kRemoveType, ctx);
  // Ids travel through scripts as doubles and are cut back to an integer here. The method returns
  // undefined in any case, so a script is not told whether a job was removed.
  scheduler(self)->Remove(TruncInt64(args[0].AsNumber()));
  return Value::Undefined();
}

Value cronValidate(Value, Args args, Context* ctx) {
  if (args.empty()) ThrowSyntaxError(kValidateArgs, ctx);
  if (!args[0].IsString()) ThrowTypeError(kValidateType, ctx);
  CronSchedule schedule;
  // Uses the same parser as addFunc, so both accept the same expressions. The null pointer says
  // that no reason is wanted, and an invalid text gives false instead of throwing.
  return Value::Bool(ParseCron(args[0].AsString()->view(), schedule, nullptr));
}

PropertyTable* buildCronProperties() {
  auto* t = GcNew<PropertyTable>();
  t->AddMethod("addFunc", cronAddFunc);
  t->AddMethod("start", cronStart);
  t->AddMethod("stop", cronStop);
  t->AddMethod("remove", cronRemove);
  t->AddMethod("validate", cronValidate);
  return t;
}

}  // namespace

const PropertyTable* CronProperties() {
  // Built on the first call and shared by all Cron cells; the startup block below makes that call.
  static PropertyTable* table = buildCronProperties();
  return table;
}

const PropertyTable* Cron::GetLocalProperties() const { return CronProperties(); }

ZARN_STARTUP(Globals, 4) {
  CronProperties();
  RegisterGlobal("Cron", GcNew<DefaultClass>(Intern("Cron"), [](Args, Context*) -> Value { return GcNew<Cron>(); }));
}

}  // namespace zarn
