// The file store's origins: the only places from which `web` and `scheduler` fetch pictures named
// by users (show images, ControlNet pictures, replicated results, masks' sources, detection and
// interrogation inputs). A picture is named by a key under the application origin or by an
// absolute address; an absolute address is fetched only when its origin is one of the file
// store's, so a request cannot make the programs reach other hosts on their network.
//
//   KAVREL_ASSIGN_OR_RETURN(std::string url, tools::FileStoreAddress(request.image));
//
// Thread-safety: reads the process's settings (configs::Loaded()); safe from any thread once
// start-up is over.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace kavrel::tools {

// "scheme://host:port" of an absolute http(s) address, host lower-cased and the port made
// explicit; nullopt for anything a URL parser could read another way (user info, backslashes,
// blanks, control or non-ASCII bytes).
std::optional<std::string> OriginOf(std::string_view url);

// The file store's read origin: `fileserver.getHost` with its port replaced by APP_PORT_NUM.
std::string FileStoreReadOrigin();

// The application origin (CdnOrigin), the read origin and every kind's `fileserver.<kind>.getHost`,
// as OriginOf gives them.
std::vector<std::string> FileStoreOrigins();

// The absolute address to fetch for a picture named by a request: a key completed under the
// origin (AddCdnPrefix), or an absolute address whose origin is one of FileStoreOrigins().
// InvalidArgument ("image address outside the file store") for anything else.
absl::StatusOr<std::string> FileStoreAddress(std::string_view image);

}  // namespace kavrel::tools
