#include "engine/list_facts.h"

namespace zarn {
namespace {

void scan(const InstructList* list, bool& noCapture, bool& usesArguments, int depth) {
  static String* const kArguments = Intern("arguments");
  if (!list || depth > 64) {
    noCapture = false;
    return;
  }
  for (const Instruct& r : *list) {
    switch (r.tag()) {
      case Tag::Call:
      case Tag::Function:
      case Tag::CreateObject:
      case Tag::ImportModule:
      case Tag::ExportItem:
        noCapture = false;
        break;
      case Tag::Cmd:
        if (r.code() == 106 || r.code() == 107) noCapture = false;
        break;
      case Tag::LoadVar:
      case Tag::ModifyVar:
        if (r.name() == kArguments) usesArguments = true;
        break;
      case Tag::Block:
      case Tag::Iteration:
        scan(r.list(), noCapture, usesArguments, depth + 1);
        break;
      case Tag::Try: {
        const TryCode* t = r.tryCode();
        scan(t->tryBody, noCapture, usesArguments, depth + 1);
        scan(t->finallyBody, noCapture, usesArguments, depth + 1);
        if (t->catchBody) scan(t->catchBody, noCapture, usesArguments, depth + 1);
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

uint32_t ListFacts(const InstructList* list) {
  // The shared empty list may live in read-only memory: never write to it.
  if (list->size == 0) return kFactsKnown | kNoCapture;
  uint32_t f = list->EngineFlags();
  if (f & kFactsKnown) return f;
  bool noCapture = true, usesArguments = false;
  scan(list, noCapture, usesArguments, 0);
  f = kFactsKnown | (noCapture ? kNoCapture : 0) | (usesArguments ? kUsesArguments : 0);
  list->SetEngineFlags(f);
  return f;
}

}  // namespace zarn
