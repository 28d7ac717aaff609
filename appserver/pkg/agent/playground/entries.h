// Entry records of the playground catalogue: checkpoints, VAEs, LoRAs, samplers, ControlNet
// controllers and the parameter descriptors of ADetailer and hires fix.
//
// Entries are immutable once published: lists hand them out as shared_ptr<const T>, and the
// index of a list points at the very same entries as the list. Every JSON form leaves a field
// out when it is empty, false or 0.
//
//   auto ckpt = std::make_shared<const Checkpoint>(Checkpoint{.id = "a", .name = "A", .value = "a"});
//   nlohmann::json j = ToJson(*ckpt);   // {"id":"a","name":"A","value":"a"}
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "nlohmann/json.hpp"

namespace kavrel::playground {

// A parameter descriptor: a JSON object telling the page how to render one control. Configured
// descriptors pass through unchanged; the catalogue only adds "choice" / "default" / "range".
using Descriptor = nlohmann::json;

struct Checkpoint {
  std::string id;      // key tasks store as sdCheckpoint
  std::string name;    // label shown to users
  std::string value;   // model file name handed to the web UI; hosted files match on it
  std::string author;  // fills "{{author}}" of the commercial-use text
  bool is_commercial = false;
  bool is_hiden = false;  // left out of user lists and refused by task checks
};

struct LoraConfig {
  std::string id;
  std::string value;
  std::string name;
  std::string image;
  std::string author;
  bool is_commercial = false;
  double weight = 0;
  bool is_hiden = false;
};

struct SdVae {
  std::string id;
  std::string name;
  std::string value;
};

struct SamplingMethod {
  std::string id;
  std::string name;
  std::string value;
};

// One ControlNet controller of the playground. Ids end in "Control" ("cannyControl"); the
// ControlNet model filter relies on that suffix. Each element of `params` is one preprocessor's
// configured settings (a JSON object with lower-case keys).
struct ControllorConfig {
  std::string id;
  std::string name;
  std::vector<nlohmann::json> params;
};

// Descriptors absent from the configuration are JSON null.
struct HiresFixParams {
  Descriptor scale;
  Descriptor upscaler;
  Descriptor step;
  Descriptor denoising_strength;
};

struct AdetailerParams {
  Descriptor model;
  Descriptor confidence;
};

// Batch-count entry of the built-in table.
struct SdBatchCount {
  std::string id;
  std::string name;
  int value = 0;
};

using CheckpointPtr = std::shared_ptr<const Checkpoint>;
using LoraConfigPtr = std::shared_ptr<const LoraConfig>;
using SdVaePtr = std::shared_ptr<const SdVae>;
using SamplingMethodPtr = std::shared_ptr<const SamplingMethod>;

nlohmann::json ToJson(const Checkpoint& c);
nlohmann::json ToJson(const LoraConfig& l);
nlohmann::json ToJson(const SdVae& v);
nlohmann::json ToJson(const SamplingMethod& s);
nlohmann::json ToJson(const ControllorConfig& c);

bool operator==(const Checkpoint& a, const Checkpoint& b);
bool operator==(const LoraConfig& a, const LoraConfig& b);
bool operator==(const SdVae& a, const SdVae& b);

}  // namespace kavrel::playground
