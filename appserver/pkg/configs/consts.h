// Process-wide constants of `web` and `scheduler` read from configuration by Init, which runs right
// after InitNativeConfig. Each text is empty when its key is not configured.
//
// Thread-safety: Init runs once during start-up; Get() is safe from any thread afterwards.
#pragma once

#include <string>

namespace kavrel::consts {

struct Values {
  std::string suffix_preview;         // cdn.suffixPreview
  std::string cdn_domain;             // cdn.domain
  int task_id_step_len = 0;           // task.idStepLen
  std::string task_status_image_running;  // taskStatusImage.running
  std::string task_status_image_failed;   // taskStatusImage.failed
  std::string task_status_image_pending;  // taskStatusImage.pending
  std::string task_status_image_nsfw;     // taskStatusImage.nsfw
  bool check_wx_service_account_subscription_status_when_sign_up = false;
};

// Reads the values from configs::Store(). Cannot fail.
void Init();

const Values& Get();

}  // namespace kavrel::consts
