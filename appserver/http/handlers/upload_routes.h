// Pictures and masks.
//
//   POST /api/v1/asset/upload/image          multipart, file "image"     -> {"image": URL}
//   POST /api/v1/asset/upload/mask?taskId=   multipart, file "image"     -> {"mask": data URL}
//   POST /api/v1/agent/task/saveMask         {"taskId","mask"}           -> no data
//
// Thread-safety: no state.
#pragma once

#include "appserver/http/context.h"
#include "appserver/http/handler.h"

namespace kavrel::http {

class UploadHandler : public Handler {
 public:
  void Upload(Context& c) const;
  void UploadMask(Context& c) const;
};

class SaveMaskHandler : public Handler {
 public:
  void SaveMask(Context& c) const;
};

}  // namespace kavrel::http
