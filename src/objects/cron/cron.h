#pragma once
// The global class `Cron`: a scheduler of the script's own, with entries added under cron
// expressions, started and stopped as a whole.
#include "objects/cron/cron_scheduler.h"
#include "value/cell.h"

namespace zarn {

class Cron final : public Cell {
 public:
  Cron() : Cell(Kind::Native, CapLocalProps), scheduler_(NewCronScheduler(FailureReport::Cron)) {}
  std::string_view GetName() const override { return "cron"; }
  const PropertyTable* GetLocalProperties() const override;
  CronScheduler* Scheduler() const { return scheduler_; }

 private:
  CronScheduler* scheduler_;
};

// The method table of Cron: addFunc, start, stop, remove, validate.
const PropertyTable* CronProperties();

}  // namespace zarn
