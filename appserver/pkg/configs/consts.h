// Process-wide constants of `web` and `scheduler`, copied from the settings by Init during
// start-up. Each text is empty when its key is not configured.
//
// Thread-safety: Init runs once during start-up; Get() is safe from any thread afterwards.
#pragma once

#include <string>

#include "appserver/pkg/configs/settings.h"

namespace kavrel::consts {

struct Values {
  std::string suffix_preview;         // cdn.suffixPreview
  std::string cdn_domain;             // cdn.domain
  int task_id_step_len = 0;           // task.idStepLen
  std::string task_status_image_running;  // taskStatusImage.running
  std::string task_status_image_failed;   // taskStatusImage.failed
  std::string task_status_image_pending;  // taskStatusImage.pending
  std::string task_status_image_nsfw;     // taskStatusImage.nsfw
};

void Init(const configs::Settings& settings);

const Values& Get();

}  // namespace kavrel::consts
