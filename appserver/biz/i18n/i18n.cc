/*
 * Looks an id up through the localizer, or echoes it without one.
 */
#include "appserver/biz/i18n/i18n.h"

namespace kavrel::i18n {

std::string GetMessage(const translation::Localizer* localizer, ReturnMessageKey id) {
  if (localizer == nullptr) return std::string(id);
  return localizer->Localize(id);
}

}  // namespace kavrel::i18n
