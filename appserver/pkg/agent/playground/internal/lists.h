// Building model lists and their indexes before publication.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kavrel::playground::internal {

// Index by id over the very entries of `list`; an id that occurs twice maps to the later entry.
template <typename Entry>
std::shared_ptr<const std::unordered_map<std::string, std::shared_ptr<const Entry>>> IndexOf(
    const std::vector<std::shared_ptr<const Entry>>& list) {
  auto index = std::make_shared<std::unordered_map<std::string, std::shared_ptr<const Entry>>>();
  for (const auto& e : list) (*index)[e->id] = e;
  return index;
}

template <typename Entry>
std::shared_ptr<const std::vector<std::shared_ptr<const Entry>>> Share(std::vector<Entry> entries) {
  auto list = std::make_shared<std::vector<std::shared_ptr<const Entry>>>();
  list->reserve(entries.size());
  for (auto& e : entries) list->push_back(std::make_shared<const Entry>(std::move(e)));
  return list;
}

}  // namespace kavrel::playground::internal
