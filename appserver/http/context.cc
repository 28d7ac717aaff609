/*
 * Drives a request's chain of steps with one position that nested Next() calls share, so a step
 * already run inside another is not run again.
 */
#include "appserver/http/context.h"

namespace kavrel::http {

void Context::Run(const HandlersChain* chain) {
  chain_ = chain;
  index_ = static_cast<size_t>(-1);  // the first Next() moves to 0
  Next();
}

void Context::Next() {
  if (chain_ == nullptr || IsAborted()) return;
  ++index_;
  while (!IsAborted() && index_ < chain_->size()) {
    (*chain_)[index_](*this);
    // Returning here keeps index_ at kAborted, which the increment below would lose.
    if (IsAborted()) return;
    ++index_;
  }
}

void Context::Set(std::string_view key, std::string value) {
  values_.insert_or_assign(std::string(key), std::move(value));
}

std::optional<std::string_view> Context::Get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace kavrel::http
