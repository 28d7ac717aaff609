// Lists the Stable Diffusion web UI itself provides, fetched when a page first needs them: the
// ControlNet model names ("/controlnet/model_list") and the upscaler names
// ("/sdapi/v1/latent-upscale-modes" then "/sdapi/v1/upscalers").
//
// Each list has its own mutex, held for the whole fetch, so one fetch runs at a time and waiting
// callers find the list filled. Readers take the published snapshot without that mutex. A web UI
// that does not answer never fails a request: the answer is built from what the list holds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavrel::playground {

// Model names of the controller `id`: the names whose lower-case form contains the id without
// its trailing "Control", folded to lower case ("" selects all), in received order; ["None"]
// when nothing fits. Fetches first when `refresh` is true, or when no answer has arrived yet.
std::vector<std::string> GetControlNetModels(std::string_view id, bool refresh);

// Replaces ControlNetModels with the web UI's answer. Any answer, also a malformed one, clears
// the needs-fetch flag; only a missing answer keeps it set.
void GetControlNetModelsFromWebui();

// Fills UpscalerNames once: a no-op as soon as it holds a name.
void GetUpscalers();

namespace internal {
// Back to the start state: empty lists, ControlNet list needing a fetch.
void ResetWebuiLists();
}  // namespace internal

}  // namespace kavrel::playground
