// unique_ptr aliases with noexcept deleters for the libmongoc/libbson handles this layer owns.
// The only file of the layer that names their destroy functions.
#pragma once

#include <mongoc/mongoc.h>

#include <memory>

namespace kavrel::mongo::internal {

template <typename T, void (*Destroy)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept {
    if (p != nullptr) Destroy(p);
  }
};

// bson_t is declared with an alignment attribute that g++ ignores in template arguments
// (-Wignored-attributes, CDRIVER-3378); the pointer is only ever passed back to libbson.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
using BsonPtr = std::unique_ptr<bson_t, Deleter<bson_t, bson_destroy>>;
#pragma GCC diagnostic pop

using UriPtr = std::unique_ptr<mongoc_uri_t, Deleter<mongoc_uri_t, mongoc_uri_destroy>>;
using CollectionPtr =
    std::unique_ptr<mongoc_collection_t, Deleter<mongoc_collection_t, mongoc_collection_destroy>>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, Deleter<mongoc_cursor_t, mongoc_cursor_destroy>>;
using ChangeStreamPtr =
    std::unique_ptr<mongoc_change_stream_t,
                    Deleter<mongoc_change_stream_t, mongoc_change_stream_destroy>>;
using ReadPrefsPtr =
    std::unique_ptr<mongoc_read_prefs_t, Deleter<mongoc_read_prefs_t, mongoc_read_prefs_destroy>>;
using WriteConcernPtr = std::unique_ptr<mongoc_write_concern_t,
                                        Deleter<mongoc_write_concern_t, mongoc_write_concern_destroy>>;
using FindAndModifyOptsPtr =
    std::unique_ptr<mongoc_find_and_modify_opts_t,
                    Deleter<mongoc_find_and_modify_opts_t, mongoc_find_and_modify_opts_destroy>>;
using SessionOptPtr =
    std::unique_ptr<mongoc_session_opt_t, Deleter<mongoc_session_opt_t, mongoc_session_opts_destroy>>;
using TransactionOptPtr =
    std::unique_ptr<mongoc_transaction_opt_t,
                    Deleter<mongoc_transaction_opt_t, mongoc_transaction_opts_destroy>>;
using ApmCallbacksPtr =
    std::unique_ptr<mongoc_apm_callbacks_t, Deleter<mongoc_apm_callbacks_t, mongoc_apm_callbacks_destroy>>;

}  // namespace kavrel::mongo::internal
