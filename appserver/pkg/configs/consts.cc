/*
 * Keeps one process-wide set of values that Init fills from the loaded settings and Get hands out
 * by reference, so Init has to run first; before that Get returns empty texts and a zero step
 * length.
 */
#include "appserver/pkg/configs/consts.h"

namespace kavrel::consts {
namespace {
Values& Slot() {
  // Allocated on first use and never freed, so it stays valid while other static objects are
  // destroyed.
  static auto* values = new Values();
  return *values;
}
}  // namespace

void Init(const configs::Settings& settings) {
  Slot() = Values{.suffix_preview = settings.cdn.suffix_preview,
                  .cdn_domain = settings.cdn.domain,
                  .task_id_step_len = settings.task.id_step_len,
                  .task_status_image_running = settings.task.status_image_running,
                  .task_status_image_failed = settings.task.status_image_failed,
                  .task_status_image_pending = settings.task.status_image_pending,
                  .task_status_image_nsfw = settings.task.status_image_nsfw};
}

const Values& Get() { return Slot(); }

}  // namespace kavrel::consts
