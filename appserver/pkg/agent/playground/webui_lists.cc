/*
 * Fetches the ControlNet model names and the upscaler names from the web UI, reads them out of the
 * JSON answers and publishes each list as a whole snapshot. GetControlNetModels filters the
 * published model list, after a fetch when one is asked for or the needs-fetch flag is still set.
 * GetUpscalers makes two requests in a row and appends the names of both to one list, which counts
 * as filled once it holds a name. Failures are logged here and not returned, so callers work with
 * whatever the snapshot holds.
 */
#include "appserver/pkg/agent/playground/webui_lists.h"

#include <atomic>
#include <utility>

#include "appserver/pkg/agent/playground/catalogue.h"
#include "appserver/pkg/agent/playground/internal/decode.h"
#include "appserver/pkg/agent/playground/internal/http_get.h"
#include "appserver/pkg/agent/playground/internal/logging.h"
#include "appserver/pkg/agent/playground/internal/strings.h"
#include "base/mutex.h"
#include "nlohmann/json.hpp"

namespace kavrel::playground {
namespace {

// One fetch of each list at a time; the lists themselves are published whole.
Mutex g_controlnet_mu;
// Held by GetUpscalers across the emptiness check and both requests, and by ResetWebuiLists, so
// the copy, extend and publish steps of AppendUpscalers cannot lose names to another writer.
Mutex g_upscaler_mu;
// An answered model list may be empty, so emptiness cannot show whether a fetch is still due; this
// flag does. The upscaler list has no such flag and is tested for emptiness instead.
std::atomic<bool> g_controlnet_needs_fetch{true};

absl::StatusOr<std::string> Fetch(std::string_view path) {
  RemoteCallTimeouts t = GetRemoteCallTimeouts();
  internal::HttpGetOptions options;
  options.connect_timeout = t.connect;
  options.timeout = t.total;
  return internal::HttpGet(WebuiEndpoint() + std::string(path), options);
}

// Upscaler names of one answer (a list of objects with "name"), logging decoding failures and
// keeping what could be read.
std::vector<std::string> UpscalerNamesOf(const std::string& body) {
  std::vector<std::string> names;
  auto parsed = internal::ParseJson(body);
  if (!parsed.ok()) {
    PLAYGROUND_LOG_ERROR("Parse Upscalers Error: %v", std::string(parsed.status().message()));
    return names;
  }
  const nlohmann::json& doc = *parsed;
  // A JSON null counts as an empty list and is not logged.
  if (doc.is_null()) return names;
  if (!doc.is_array()) {
    PLAYGROUND_LOG_ERROR("Parse Upscalers Error: %v",
                         "json: cannot unmarshal non-array into []Upscaler");
    return names;
  }
  // Bad elements do not spoil the rest: [{"name":"A"},{},7] gives "A" and an empty name, and logs
  // an error for the 7 only.
  for (const auto& e : doc) {
    if (!e.is_object()) {
      PLAYGROUND_LOG_ERROR("Parse Upscalers Error: %v", "json: cannot unmarshal element into Upscaler");
      continue;
    }
    auto name = e.find("name");
    if (name == e.end() || name->is_null()) {
      names.emplace_back();
    } else if (name->is_string()) {
      names.push_back(name->get<std::string>());
    } else {
      PLAYGROUND_LOG_ERROR("Parse Upscalers Error: %v",
                           "json: cannot unmarshal non-string into Upscaler.name");
      names.emplace_back();
    }
  }
  return names;
}

// Fetches one upscaler list and publishes UpscalerNames extended by its names. False when no
// answer came.
bool AppendUpscalers(std::string_view path, const char* get_error_text) {
  auto body = Fetch(path);
  if (!body.ok()) {
    PLAYGROUND_LOG_ERROR(get_error_text, body.status());
    return false;
  }
  // The published vector is immutable, so the names are appended to a copy. The caller must hold
  // g_upscaler_mu from this load to the publish.
  auto names = *UpscalerNames.Load();
  for (auto& n : UpscalerNamesOf(*body)) names.push_back(std::move(n));
  UpscalerNames.Publish(std::move(names));
  return true;
}

}  // namespace

std::vector<std::string> GetControlNetModels(std::string_view id, bool refresh) {
  if (refresh || g_controlnet_needs_fetch.load()) GetControlNetModelsFromWebui();
  std::string key(id);
  // The suffix is matched before the case is folded, so only the exact spelling "Control" is cut:
  // "t2IAControl" becomes "t2ia", while "cannycontrol" stays whole.
  if (key.ends_with("Control")) key.resize(key.size() - std::string_view("Control").size());
  key = internal::ToLower(key);
  std::vector<std::string> out;
  for (const auto& name : *ControlNetModels.Load()) {
    if (internal::ToLower(name).find(key) != std::string::npos) out.push_back(name);
  }
  if (out.empty()) out.push_back("None");
  return out;
}

void GetControlNetModelsFromWebui() {
  MutexLock lock(g_controlnet_mu);
  auto body = Fetch("/controlnet/model_list");
  if (!body.ok()) {
    PLAYGROUND_LOG_ERROR("Get ControlnetModels Error: %v", std::string(body.status().message()));
    return;
  }
  NameList names;
  auto parsed = internal::ParseJson(*body);
  // After a failed parse doc is null, so both branches that read it are skipped and names stays
  // empty.
  const nlohmann::json doc = parsed.ok() ? *parsed : nlohmann::json();
  if (!parsed.ok()) {
    PLAYGROUND_LOG_ERROR("Parse ControlnetModels Error: %v", std::string(parsed.status().message()));
  } else if (!doc.is_object() && !doc.is_null()) {
    PLAYGROUND_LOG_ERROR("Parse ControlnetModels Error: %v",
                         "json: cannot unmarshal non-object into ModelList");
  } else if (doc.is_object()) {
    auto list = doc.find("model_list");
    if (list != doc.end() && list->is_array()) {
      for (const auto& n : *list) {
        if (n.is_string()) {
          names.push_back(n.get<std::string>());
        } else {
          PLAYGROUND_LOG_ERROR("Parse ControlnetModels Error: %v",
                               "json: cannot unmarshal non-string into ModelList.model_list");
        }
      }
    } else if (list != doc.end() && !list->is_null()) {
      PLAYGROUND_LOG_ERROR("Parse ControlnetModels Error: %v",
                           "json: cannot unmarshal non-array into ModelList.model_list");
    }
  }
  // Reached for every answer, so a malformed one replaces the earlier names with an empty list.
  ControlNetModels.Publish(std::move(names));
  // Cleared after the publish, so a caller that reads false also finds the answered list in place.
  g_controlnet_needs_fetch = false;
}

void GetUpscalers() {
  MutexLock lock(g_upscaler_mu);
  if (!UpscalerNames.Load()->empty()) return;
  // Without a first answer the list stays empty and the next call starts over; the second request
  // is not tried.
  if (!AppendUpscalers("/sdapi/v1/latent-upscale-modes", "Get LatentUpscaleModes Error: %v")) return;
  AppendUpscalers("/sdapi/v1/upscalers", "Get Upscalers Error: %v");
}

namespace internal {
void ResetWebuiLists() {
  // Nothing else holds both, so taking them in this order cannot deadlock.
  MutexLock controlnet(g_controlnet_mu);
  MutexLock upscaler(g_upscaler_mu);
  ControlNetModels.Publish(NameList{});
  UpscalerNames.Publish(NameList{});
  g_controlnet_needs_fetch = true;
}
}  // namespace internal

}  // namespace kavrel::playground
