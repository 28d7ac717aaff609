// PSD download of one finished run: the run's picture, mask and first result of every image slot
// go to the PSD service (`psd.server`, one JSON POST, 10 s at most), whose answer is passed to the
// browser unchanged as an attachment named after the task.
//
//   GET /api/v1/agent/task/downloadPsd?executionId=   -> the file, or an envelope with a code
//
// Settings read per request: `psd.server`, `fileserver.getHost` (the read origin put before the
// picture's key; its port becomes APP_PORT_NUM).
//
// Thread-safety: no state.
#pragma once

#include <string>
#include <string_view>

#include "appserver/http/context.h"
#include "appserver/http/handler.h"

namespace kavrel::http {

// `psdHandler`.
class PsdHandler : public Handler {
 public:
  void DownloadPsd(Context& c) const;
};

// The file store's read origin: `fileserver.getHost` with its port replaced by APP_PORT_NUM.
std::string FileStoreReadOrigin();

// The Content-Disposition of a download named `name`: control characters removed, a quoted ASCII
// form (other bytes, quotes and backslashes as "_") and the exact UTF-8 name in filename*.
std::string AttachmentDisposition(std::string_view name);

}  // namespace kavrel::http
