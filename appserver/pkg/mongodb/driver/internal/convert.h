// Conversions from this layer's option types to libmongoc's, shared by the .cc files.
#pragma once

#include <mongoc/mongoc.h>

#include "appserver/pkg/mongodb/driver/collection.h"
#include "appserver/pkg/mongodb/driver/internal/wrappers.h"

namespace kavrel::mongo::internal {

inline WriteConcernPtr MakeWriteConcern(const WriteConcern& concern) {
  WriteConcernPtr wc(mongoc_write_concern_new());
  if (concern.majority) {
    mongoc_write_concern_set_wmajority(wc.get(), static_cast<int32_t>(concern.wtimeout.count()));
  } else {
    mongoc_write_concern_set_w(wc.get(), concern.w);
    mongoc_write_concern_set_wtimeout_int64(wc.get(), concern.wtimeout.count());
  }
  if (concern.journal) mongoc_write_concern_set_journal(wc.get(), *concern.journal);
  return wc;
}

}  // namespace kavrel::mongo::internal
