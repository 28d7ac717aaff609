/*
 * Replaces the checkpoint, LoRA and VAE catalogues with what the web UI reports over HTTP.
 * ReloadConfig fetches all three bodies before it parses any, then parses and publishes one
 * catalogue after another, so a failed request changes nothing while a bad body stops the work
 * partway. The three parsers share ParseList for the array handling and supply a function that
 * fills one element. RefreshConfig is a separate pass that asks the web UI to rescan its folders,
 * and has to run first if the reload is to see new files. Errors travel as statuses up to these
 * two functions, which print them.
 */
#include "appserver/pkg/agent/playground/reload.h"

#include <cstdio>
#include <utility>

#include "appserver/pkg/agent/playground/catalogue.h"
#include "appserver/pkg/agent/playground/internal/decode.h"
#include "appserver/pkg/agent/playground/internal/http_get.h"
#include "appserver/pkg/agent/playground/internal/lists.h"
#include "appserver/pkg/agent/playground/internal/strings.h"
#include "appserver/pkg/httpclient/httpclient.h"
#include "base/mutex.h"

namespace kavrel::playground {
namespace {

using json = nlohmann::json;

// One reload at a time.
Mutex& ReloadMutex() {
  // Allocated once and never destroyed, so a reload still running while the process exits does not
  // lock a dead mutex.
  static auto* mu = new Mutex();
  return *mu;
}

// Standard output, written whole per call so concurrent builds do not interleave mid-line.
void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Without the flush, text would sit in the buffer when standard output is a pipe or a file.
  std::fflush(stdout);
}

// The three number kinds of the library share one word. The callers deal with null before they
// ask, so the default branch is a fallback.
std::string TypeWord(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "null";
  }
}

// For Model, "filename" and the value 12345 the text is "json: cannot unmarshal number into Go
// struct field Model.filename of type string". The expected type is fixed, so this suits text
// fields only.
absl::Status FieldTypeError(const json& v, const char* type, const char* field) {
  return absl::InvalidArgumentError("json: cannot unmarshal " + TypeWord(v) + " into Go struct field " +
                                    type + "." + field + " of type string");
}

// Assigns `value` to the text field whose name equals `key` without regard to case. Null leaves
// the field as it is, like an absent key.
absl::Status SetTextField(const std::vector<std::pair<const char*, std::string*>>& fields,
                          const char* type, const std::string& key, const json& value,
                          bool* matched) {
  *matched = false;
  // Only the key is folded, so the names in `fields` must be given in lower case: "FileName"
  // becomes "filename" and matches.
  const std::string folded = internal::ToLower(key);
  for (const auto& [name, target] : fields) {
    if (folded != name) continue;
    *matched = true;
    // A null value still counts as matched, so the caller does not go on to treat the key as
    // something else.
    if (value.is_null()) return absl::OkStatus();
    if (!value.is_string()) return FieldTypeError(value, type, name);
    *target = value.get<std::string>();
    return absl::OkStatus();
  }
  return absl::OkStatus();
}

// Turns a JSON array into a vector, calling `fill` once per object. A null document gives an empty
// vector and a null element a default item, so [null, {}] yields two items. The first element that
// fails discards everything gathered so far, so callers never see a partial list.
template <typename T, typename Fill>
absl::StatusOr<std::vector<T>> ParseList(const std::string& body, const char* type, Fill fill) {
  absl::StatusOr<json> doc = internal::ParseJson(body);
  if (!doc.ok()) return doc.status();
  std::vector<T> out;
  if (doc->is_null()) return out;
  if (!doc->is_array()) {
    return absl::InvalidArgumentError("json: cannot unmarshal " + TypeWord(*doc) +
                                      " into Go value of type []" + type);
  }
  for (const json& element : *doc) {
    T item{};
    if (!element.is_null()) {
      if (!element.is_object()) {
        return absl::InvalidArgumentError("json: cannot unmarshal " + TypeWord(element) +
                                          " into Go value of type " + type);
      }
      if (absl::Status s = fill(element, &item); !s.ok()) return s;
    }
    out.push_back(std::move(item));
  }
  return out;
}

// The limits are read anew for each request, so every GET gets the full t.total instead of sharing
// one budget across the reload.
absl::StatusOr<std::string> FetchGet(const std::string& url) {
  RemoteCallTimeouts t = GetRemoteCallTimeouts();
  internal::HttpGetOptions options;
  options.connect_timeout = t.connect;
  options.timeout = t.total;
  return internal::HttpGet(url, options);
}

}  // namespace

namespace internal {

// Unifies the separators, strips trailing ones and takes what follows the last: "C:\sd\b.ckpt"
// becomes "C:/sd/b.ckpt" and then "b.ckpt", and "dir/" becomes "dir".
std::string BaseName(const std::string& path) {
  std::string p = ReplaceAll(path, "\\", "/");
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // A path made only of separators has been cut down to "/" here. Without this case the substr
  // below would return an empty string.
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

absl::StatusOr<std::vector<Model>> ParseModels(const std::string& body) {
  return ParseList<Model>(body, "Model", [](const json& e, Model* m) -> absl::Status {
    // The pointers lead into this one element, so the table is rebuilt for each.
    const std::vector<std::pair<const char*, std::string*>> fields = {
        {"title", &m->title}, {"model_name", &m->model_name}, {"hash", &m->hash},
        {"sha256", &m->sha256}, {"filename", &m->filename}};
    // Keys arrive in byte order. If both "Hash" and "hash" are present, the lower-case one comes
    // last and wins, unless it is null.
    for (auto it = e.begin(); it != e.end(); ++it) {
      bool matched = false;
      if (absl::Status s = SetTextField(fields, "Model", it.key(), it.value(), &matched); !s.ok()) {
        return s;
      }
      // "config" may hold any JSON type, so it is kept as it came and bypasses the text check.
      if (!matched && ToLower(it.key()) == "config") m->config = it.value();
    }
    return absl::OkStatus();
  });
}

absl::StatusOr<std::vector<Lora>> ParseLoras(const std::string& body) {
  return ParseList<Lora>(body, "Lora", [](const json& e, Lora* l) -> absl::Status {
    const std::vector<std::pair<const char*, std::string*>> fields = {
        {"name", &l->name}, {"alias", &l->alias}, {"path", &l->path}};
    // Keys other than the three, such as a "metadata" object, are skipped whatever their type.
    for (auto it = e.begin(); it != e.end(); ++it) {
      bool matched = false;
      if (absl::Status s = SetTextField(fields, "Lora", it.key(), it.value(), &matched); !s.ok()) {
        return s;
      }
    }
    return absl::OkStatus();
  });
}

// Keeps every key as spelled instead of picking known fields. Any value that is neither text nor
// null therefore rejects the whole answer, even under a key the reload never reads.
absl::StatusOr<std::vector<std::map<std::string, std::string>>> ParseVaes(const std::string& body) {
  using Entry = std::map<std::string, std::string>;
  return ParseList<Entry>(body, "map[string]string", [](const json& e, Entry* m) -> absl::Status {
    for (auto it = e.begin(); it != e.end(); ++it) {
      if (it.value().is_null()) {
        (*m)[it.key()] = "";
        continue;
      }
      if (!it.value().is_string()) {
        return absl::InvalidArgumentError("json: cannot unmarshal " + TypeWord(it.value()) +
                                          " into Go value of type string");
      }
      (*m)[it.key()] = it.value().get<std::string>();
    }
    return absl::OkStatus();
  });
}

}  // namespace internal

void RefreshConfig() {
  // Read once, so all three requests go to the same web UI even if the setting changes during the
  // loop.
  const std::string base = WebuiEndpoint();
  const RemoteCallTimeouts t = GetRemoteCallTimeouts();
  const ContextPtr ctx = Context::Background();
  for (const char* path :
       {"/sdapi/v1/refresh-checkpoints", "/sdapi/v1/refresh-vae", "/sdapi/v1/refresh-loras"}) {
    const std::string url = base + path;
    httpclient::Request request;
    request.method = "POST";
    request.url = url;
    request.timeout = t.total;
    absl::StatusOr<httpclient::Response> res = httpclient::Do(ctx, request);
    // True only when the request itself failed. An answer with an error status such as 500 is
    // printed like any other and the loop goes on.
    if (!res.ok()) {
      Print("Error: " + std::string(res.status().message()) + "\n");
      return;
    }
    Print("Response from " + url + ":\n" + res->body + "\n");
  }
}

void ReloadConfig() {
  // Held across the requests as well as the publishing. Otherwise two reloads could interleave and
  // leave the list of one beside the id map of the other.
  MutexLock lock(ReloadMutex());
  const std::string base = WebuiEndpoint();
  absl::StatusOr<std::string> models_body = FetchGet(base + "/sdapi/v1/sd-models");
  absl::StatusOr<std::string> vaes_body =
      models_body.ok() ? FetchGet(base + "/sdapi/v1/sd-vae") : models_body.status();
  absl::StatusOr<std::string> loras_body =
      vaes_body.ok() ? FetchGet(base + "/sdapi/v1/loras") : vaes_body.status();
  // Each fetch above runs only if the one before succeeded and otherwise passes its error on. This
  // last status thus speaks for all three, and the bodies can be dereferenced below.
  if (!loras_body.ok()) {
    Print("Error occured : " + std::string(loras_body.status().message()) + "\n");
    return;
  }

  absl::StatusOr<std::vector<Model>> models = internal::ParseModels(*models_body);
  if (!models.ok()) {
    Print("Error occured : " + std::string(models.status().message()) + "\n");
    return;
  }
  {
    std::vector<Checkpoint> list;
    list.reserve(models->size());
    for (const Model& m : *models) {
      const std::string name = internal::BaseName(m.filename);
      // The file name serves as id, name and value, so "/models/a.safetensors" is looked up as
      // "a.safetensors", extension included.
      list.push_back(Checkpoint{.id = name, .name = name, .value = name, .author = "",
                                .is_commercial = true, .is_hiden = false});
    }
    auto shared = internal::Share(std::move(list));
    Checkpoints.Publish(shared);
    // The index is built from the list just published, so both describe the same entries.
    CheckpointMap.Publish(internal::IndexOf(*shared));
  }

  // Parsed only after the checkpoints are out, so a bad LoRA body leaves them replaced.
  absl::StatusOr<std::vector<Lora>> loras = internal::ParseLoras(*loras_body);
  if (!loras.ok()) {
    Print("Error occured : " + std::string(loras.status().message()) + "\n");
    return;
  }
  {
    std::vector<LoraConfig> list;
    list.reserve(loras->size());
    for (const Lora& l : *loras) {
      Print("reload lora config here\n" + l.name + "\n");
      // Only the name comes from the web UI; alias and path are not carried over, and the other
      // fields are fixed or configured defaults.
      list.push_back(LoraConfig{.id = l.name, .value = l.name, .name = l.name,
                                .image = HostedLoraImage, .author = "Unknown",
                                .is_commercial = true, .weight = 1.0, .is_hiden = false});
    }
    auto shared = internal::Share(std::move(list));
    LoraConfigs.Publish(shared);
    LoraConfigMap.Publish(internal::IndexOf(*shared));
  }

  absl::StatusOr<std::vector<std::map<std::string, std::string>>> vaes =
      internal::ParseVaes(*vaes_body);
  if (!vaes.ok()) {
    Print("Error occured : " + std::string(vaes.status().message()) + "\n");
    return;
  }
  {
    std::vector<SdVae> list;
    // Two extra places for the fixed entries added after the loop.
    list.reserve(vaes->size() + 2);
    for (const auto& v : *vaes) {
      auto it = v.find("model_name");
      // An entry without "model_name" is kept with an empty name rather than dropped.
      const std::string name = it == v.end() ? std::string() : it->second;
      list.push_back(SdVae{.id = name, .name = name, .value = name});
    }
    // Added after the reported entries whatever their number, so both choices resolve even when
    // the web UI reports no VAE.
    list.push_back(SdVae{.id = "None", .name = "None", .value = "None"});
    list.push_back(SdVae{.id = "Automatic", .name = "Automatic", .value = "Automatic"});
    auto shared = internal::Share(std::move(list));
    SdVaes.Publish(shared);
    SdVaeMap.Publish(internal::IndexOf(*shared));
  }
}

}  // namespace kavrel::playground
