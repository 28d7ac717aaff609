#include "appserver/pkg/configs/consts.h"

#include "appserver/pkg/configs/config_store.h"

namespace kavrel::consts {
namespace {
Values& Slot() {
  static auto* values = new Values();
  return *values;
}
}  // namespace

void Init() {
  const configs::ConfigStore& s = configs::Store();
  Values& v = Slot();
  v.suffix_preview = s.GetString("cdn.suffixPreview");
  v.cdn_domain = s.GetString("cdn.domain");
  v.task_id_step_len = s.GetInt("task.idStepLen");
  v.task_status_image_running = s.GetString("taskStatusImage.running");
  v.task_status_image_failed = s.GetString("taskStatusImage.failed");
  v.task_status_image_pending = s.GetString("taskStatusImage.pending");
  v.task_status_image_nsfw = s.GetString("taskStatusImage.nsfw");
  v.check_wx_service_account_subscription_status_when_sign_up =
      s.GetBool("checkWxServiceAccountSubscriptionStatusWhenSignUp");
}

const Values& Get() { return Slot(); }

}  // namespace kavrel::consts
