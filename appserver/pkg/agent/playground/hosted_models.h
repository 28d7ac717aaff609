// Model files hosted in local folders (playground.checkpointPath / loraPath / vaePath).
//
// Nothing is cached: every call reads the folder again, so a file dropped into the folder shows
// up at the next query. Entries come in file-name order; a name passes when it ends with
// ".safetensors" or ".ckpt" (case-sensitive), directories included. A folder that cannot be read
// is logged at error level and yields no entries. Safe from any task.
#pragma once

#include <string_view>
#include <vector>

#include "appserver/pkg/agent/playground/entries.h"

namespace kavrel::playground {

// Id = Name = Value = the file name. Empty when the folder is off or unreadable.
std::vector<CheckpointPtr> GetHostedCheckpoints();
// First hosted checkpoint whose Value equals `value`; null when none.
CheckpointPtr GetHostedCheckpoint(std::string_view value);
// Id = Name = Value = the file name without its extension; Image = HostedLoraImage.
std::vector<LoraConfigPtr> GetHostedLoras();
LoraConfigPtr GetHostedLora(std::string_view value);
// Id = Name = Value = the file name.
std::vector<SdVaePtr> GetHostedVaes();

}  // namespace kavrel::playground
