// The five waiting-task gauges that `web` and `scheduler` expose, all with empty help text:
// "ai_backend_img2img_task_waiting_count" (label "queue"), "face_detect_task_waiting_count",
// "upscale_task_waiting_count", "segment_task_waiting_count" and
// "segment_body_task_waiting_count".
//
//   agent::RegisterWaitingTaskGauges();   // at start-up, once the metrics registry exists
//
// Nothing sets them: the four without labels read 0 and the labelled one shows no series.
//
// Thread-safety: may be called from any thread, any number of times; only the first call
// registers, and a registration the registry refuses is ignored.
#pragma once

namespace kavrel::agent {

void RegisterWaitingTaskGauges();

}  // namespace kavrel::agent
