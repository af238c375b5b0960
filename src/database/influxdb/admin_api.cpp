// The buckets and organisations APIs.
#include <cctype>

#include "database/influxdb/client.h"
#include "util/gc.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/protocol.h"

namespace zarn::influx {

namespace {

// The cast is unchecked: self has to be a Holder<const Server>, as the two API classes below are
// when GetUserProperty binds their methods. The reference is good while that holder lives.
const Server& ServerOf(Value self) { return static_cast<Holder<const Server>*>(self.AsCell())->get(); }

// A missing argument throws; a present one is converted, so the number 12 is taken as "12".
std::string Text(Args args, size_t i, Context* ctx) {
  if (args.size() <= i) ThrowError("Error", kArgError, ctx);
  return std::string(ToString(args[i], ctx)->view());
}

bool SameFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // tolower needs a value in the range of unsigned char, and a plain char above 0x7f may be
  // negative, hence the casts.
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// A record member by its key, matched exactly first and then without regard to case.
const nlohmann::json* Member(const nlohmann::json& doc, std::string_view key) {
  // An exact match returns at once, even if a folded one came earlier. Otherwise the first folded
  // match in iteration order counts, which for nlohmann::json is sorted key order: of "NAME" and
  // "Name", looking for "name" finds "NAME". The pointer leads into doc, which has to outlive it.
  const nlohmann::json* found = nullptr;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.key() == key) return &it.value();
    if (!found && SameFolded(it.key(), key)) found = &it.value();
  }
  return found;
}

// what is the type that was wanted and field the place it was wanted for. A string given for
// everySeconds reads: json: cannot unmarshal string into everySeconds of type int64.
[[noreturn]] void Cannot(std::string_view what, const nlohmann::json& v, std::string_view field, Context* ctx) {
  ThrowError("Error",
             "json: cannot unmarshal " + std::string(v.type_name()) + " into " + std::string(field) + " of type " +
                 std::string(what),
             ctx);
}

// Builds a fresh rule from the three members it knows, so other members of the script's object are
// not sent.
nlohmann::json Rule(Value v, Context* ctx) {
  auto doc = nlohmann::json::parse(JsToJson(v), nullptr, false);
  // Text that does not parse gives a discarded value instead of an exception, and that is no
  // object either, so this one test covers both cases.
  if (!doc.is_object()) Cannot("object", doc, "retention rule", ctx);
  nlohmann::json rule = nlohmann::json::object();
  const nlohmann::json* every = Member(doc, "everySeconds");
  const nlohmann::json* shard = Member(doc, "shardGroupDurationSeconds");
  const nlohmann::json* type = Member(doc, "type");
  auto integer = [&](const nlohmann::json* j, std::string_view field) -> int64_t {
    // An absent member and an explicit null both count as 0.
    if (!j || j->is_null()) return 0;
    if (!j->is_number() || j->get<double>() != static_cast<double>(static_cast<int64_t>(j->get<double>())))
      Cannot("int64", *j, field, ctx);
    return static_cast<int64_t>(j->get<double>());
  };
  rule["everySeconds"] = integer(every, "everySeconds");
  // Left out of the request when absent or null, unlike everySeconds, which is sent as 0 in that
  // case.
  if (shard && !shard->is_null()) rule["shardGroupDurationSeconds"] = integer(shard, "shardGroupDurationSeconds");
  if (type && !type->is_null()) {
    if (!type->is_string()) Cannot("string", *type, "type", ctx);
    rule["type"] = *type;
  } else {
    rule["type"] = "expire";
  }
  return rule;
}

// Shared end of both create methods, which pass their whole argument list: args[0] is the
// organisation, already resolved to orgId, args[1] the bucket name, and each later argument one
// retention rule. With two arguments the rule list is sent as an empty array.
Value CreateBucket(const Server& s, std::string orgId, Args args, Context* ctx) {
  std::string name = Text(args, 1, ctx);
  nlohmann::json rules = nlohmann::json::array();
  // The rules are converted before the request goes out, so a bad third rule throws without a
  // bucket having been created.
  for (size_t i = 2; i < args.size(); i++) rules.push_back(Rule(args[i], ctx));
  nlohmann::json body = {{"orgID", orgId}, {"name", name}, {"retentionRules", rules}};
  nlohmann::json out;
  std::string error;
  if (!s.Json("POST", "/api/v2/buckets", &body, out, error)) ThrowError("Error", error, ctx);
  return JsonToValue(out);
}

Value CreateWithOrgId(Value self, Args args, Context* ctx) {
  if (args.size() < 2) ThrowError("Error", kArgError, ctx);
  return CreateBucket(ServerOf(self), Text(args, 0, ctx), args, ctx);
}

// Needs two requests: one that looks the organisation up by name, then the create with the id
// found. Nothing has been changed on the server if the lookup fails.
Value CreateWithOrgName(Value self, Args args, Context* ctx) {
  if (args.size() < 2) ThrowError("Error", kArgError, ctx);
  const Server& s = ServerOf(self);
  std::string org = Text(args, 0, ctx);
  nlohmann::json out;
  std::string error;
  // The name is escaped because a character such as & would otherwise end the org parameter early.
  if (!s.Json("GET", "/api/v2/orgs?org=" + QueryEscape(org), nullptr, out, error)) ThrowError("Error", error, ctx);
  const nlohmann::json* orgs = out.is_object() ? Member(out, "orgs") : nullptr;
  // The tests build on each other from left to right: the first element may be read only once the
  // array is known to be non-empty, and operator[] on a const object needs the key to exist, which
  // contains makes sure of.
  if (!orgs || !orgs->is_array() || orgs->empty() || !(*orgs)[0].contains("id"))
    ThrowError("Error", "organization '" + org + "' not found", ctx);
  return CreateBucket(s, (*orgs)[0]["id"].get<std::string>(), args, ctx);
}

// path has to end in a slash, as the id is appended directly: the id 0a gives /api/v2/buckets/0a.
// The server's answer is dropped, and success shows as undefined.
Value DeleteWithId(const char* path, Value self, Args args, Context* ctx) {
  std::string id = Text(args, 0, ctx);
  nlohmann::json out;
  std::string error;
  if (!ServerOf(self).Json("DELETE", path + QueryEscape(id), nullptr, out, error)) ThrowError("Error", error, ctx);
  return Value::Undefined();
}

Value DeleteBucket(Value self, Args args, Context* ctx) { return DeleteWithId("/api/v2/buckets/", self, args, ctx); }
Value DeleteOrg(Value self, Args args, Context* ctx) { return DeleteWithId("/api/v2/orgs/", self, args, ctx); }

Value GetOrganizations(Value self, Args, Context* ctx) {
  nlohmann::json out;
  std::string error;
  if (!ServerOf(self).Json("GET", "/api/v2/orgs", nullptr, out, error)) ThrowError("Error", error, ctx);
  const nlohmann::json* orgs = out.is_object() ? Member(out, "orgs") : nullptr;
  // An answer without an "orgs" array becomes an empty array, so a script can loop over the result
  // without testing it first.
  return JsonToValue(orgs && orgs->is_array() ? *orgs : nlohmann::json::array());
}

// Checks the script's object and copies name and description into a new body; its other members
// are dropped.
Value CreateOrganization(Value self, Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  auto doc = nlohmann::json::parse(JsToJson(args[0]), nullptr, false);
  if (!doc.is_object()) Cannot("organization", doc, "value", ctx);
  nlohmann::json body = nlohmann::json::object();
  const nlohmann::json* name = Member(doc, "name");
  const nlohmann::json* description = Member(doc, "description");
  // null passes this check and is then treated like an absent member.
  if (name && !name->is_null() && !name->is_string()) Cannot("string", *name, "name", ctx);
  if (description && !description->is_null() && !description->is_string()) Cannot("string", *description, "description", ctx);
  // The name is sent even when the script gave none, as an empty string, whereas a missing
  // description is left out.
  body["name"] = name && name->is_string() ? *name : nlohmann::json("");
  if (description && description->is_string()) body["description"] = *description;
  nlohmann::json out;
  std::string error;
  if (!ServerOf(self).Json("POST", "/api/v2/orgs", &body, out, error)) ThrowError("Error", error, ctx);
  return JsonToValue(out);
}

class BucketsApi final : public Holder<const Server> {
 public:
  using Holder::Holder;
  std::string_view GetName() const override { return "bucketsApi"; }
  // Each lookup makes a new bound method with this cell as its receiver, which is what ServerOf
  // relies on. An unknown name throws instead of giving undefined, so a script cannot probe for a
  // method by reading it.
  Value GetUserProperty(String* name, Context* ctx) override {
    std::string_view n = name->view();
    NativeMethod m = n == "createBucketWithOrgId"     ? CreateWithOrgId
                     : n == "createBucketWithOrgName" ? CreateWithOrgName
                     : n == "deleteBucketWithId"      ? DeleteBucket
                                                      : nullptr;
    if (!m) ThrowError("Error", "属性" + std::string(n) + "不存在", ctx);
    return NewBoundMethod(name, m, this);
  }
};

class OrganizationsApi final : public Holder<const Server> {
 public:
  using Holder::Holder;
  std::string_view GetName() const override { return "organizationsApi"; }
  Value GetUserProperty(String* name, Context* ctx) override {
    std::string_view n = name->view();
    NativeMethod m = n == "getOrganizations"           ? GetOrganizations
                     : n == "createOrganization"       ? CreateOrganization
                     : n == "deleteOrganizationWithId" ? DeleteOrg
                                                       : nullptr;
    if (!m) ThrowError("Error", "属性" + std::string(n) + "不存在", ctx);
    return NewBoundMethod(name, m, this);
  }
};

}  // namespace

Value NewBucketsApi(std::shared_ptr<const Server> s) {
  auto* c = GcNew<BucketsApi>(std::move(s), CapGetProp);
  // The cell holds a shared_ptr, so its destructor has to be run by the collector for the share in
  // the Server to be given up.
  GcRegisterDestructor(c);
  return c;
}

Value NewOrganizationsApi(std::shared_ptr<const Server> s) {
  auto* c = GcNew<OrganizationsApi>(std::move(s), CapGetProp);
  GcRegisterDestructor(c);
  return c;
}

}  // namespace zarn::influx
