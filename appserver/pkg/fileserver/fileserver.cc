/*
 * Stores and fetches files over HTTP with libcurl, through one server object per kind of file.
 * Init fills a process-wide set of these objects from the settings, and the accessors at the end
 * hand out references to them. Put checks the name, posts the file as a multipart form and returns
 * the prefix joined with the name; Get requests a key below the get host. Both go through Perform,
 * which makes a new handle for each request, so concurrent calls share no connection state.
 */
#include "appserver/pkg/fileserver/fileserver.h"

#include <cstdio>
#include <cstdlib>
#include <random>

#include "absl/functional/function_ref.h"
#include "absl/strings/str_cat.h"
#include "appserver/internal/log/log.h"
#include "appserver/pkg/common/sprintf.h"
#include "appserver/pkg/configs/settings.h"
#include "base/curl/curl.h"

namespace kavrel::fileserver {
namespace {

// libcurl takes any other return value as a write error and aborts the transfer. Without a
// callback it would print the reply to standard output.
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

std::string RandomBoundary() {
  // One generator per thread, so uploads running in parallel need no lock.
  static thread_local std::mt19937_64 rng(std::random_device{}());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string b;
  // 60 characters stay within the 70 that the multipart format allows for a boundary.
  for (int i = 0; i < 60; ++i) b.push_back(kHex[rng() % 16]);
  return b;
}

// Keeps a quote in the name from ending the quoted filename early: a"b is sent as a\"b.
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

class NativeFileServer : public IFileServer {
 public:
  NativeFileServer(std::string put_host, std::string get_host, std::string prefix,
                   NamePolicy policy, absl::Duration limit)
      : put_host_(std::move(put_host)),
        get_host_(std::move(get_host)),
        prefix_(std::move(prefix)),
        policy_(policy),
        limit_ms_(absl::ToInt64Milliseconds(limit)) {}

  absl::StatusOr<std::string> Get(std::string_view key) const override {
    // Keys are paths under the origin; they may hold "/", but never climb out of it.
    if (key.find("..") != std::string_view::npos) {
      return absl::InvalidArgumentError("file key must not contain \"..\"");
    }
    for (char c : key) {
      // Where char is signed, the bytes of a UTF-8 letter are negative and would count as below
      // 0x20; the cast lets them through.
      auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7f || c == '\\') {
        return absl::InvalidArgumentError("file key must not contain control characters or \"\\\"");
      }
    }
    // Declared outside the callback because libcurl writes into it during Perform, after the setup
    // callback has returned.
    curl::Body body;
    absl::StatusOr<long> status = Perform(absl::StrCat(get_host_, "/", std::string(key)),
                                          [&](CURL* c) { curl::CollectBody(c, &body); });
    if (!status.ok()) return status.status();
    // Only 200 counts as success; a 204 or a redirect status that reaches this point is an error
    // too.
    if (*status != 200) {
      return absl::UnavailableError(common::Sprintf("request failed with status: %v", *status));
    }
    return std::move(body.bytes);
  }

  // The result is computed locally and the server's reply body is dropped, so the server has to
  // store the file under the name it was sent.
  absl::StatusOr<std::string> Put(std::string_view name, std::string_view body,
                                  const PutFileOptions& /*options*/) const override {
    if (absl::Status valid = ValidateName(name, policy_); !valid.ok()) return valid;
    // The whole multipart body is built in memory, so the request carries its length.
    const std::string boundary = RandomBoundary();
    std::string payload;
    // The fixed text and the two boundaries take 232 bytes, so 256 spares a reallocation unless
    // the name needs many escapes.
    payload.reserve(body.size() + name.size() + 256);
    absl::StrAppend(&payload, "--", boundary, "\r\n",
                    "Content-Disposition: form-data; name=\"file\"; filename=\"",
                    EscapeQuotes(name), "\"\r\n",
                    "Content-Type: application/octet-stream\r\n\r\n");
    payload.append(body);
    absl::StrAppend(&payload, "\r\n--", boundary, "--\r\n");

    curl::SlistPtr headers(curl_slist_append(
        nullptr, ("Content-Type: multipart/form-data; boundary=" + boundary).c_str()));
    // An empty "Expect:" stops libcurl from announcing a large body and waiting for a 100 reply
    // before sending it. The list is released first because append returns the same head, which
    // reset would otherwise free.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    absl::StatusOr<long> status = Perform(put_host_, [&](CURL* c) {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      // libcurl keeps this pointer and does not copy the bytes, so payload must stay unchanged
      // until Perform returns. The same goes for the header list.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
      // Given explicitly because file bytes may include zeros, where libcurl would otherwise end
      // the body.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, DiscardBody);
    });
    if (!status.ok()) return status.status();
    if (*status != 200) {
      return absl::UnavailableError(common::Sprintf("upload failed with status: %v", *status));
    }
    return prefix_ + std::string(name);
  }

 private:
  // One request to `url` on a fresh handle bounded by the time limit; `setup` adds the method,
  // body and receiver. The HTTP status, or the transport error.
  absl::StatusOr<long> Perform(const std::string& url,
                               absl::FunctionRef<void(CURL*)> setup) const {
    absl::StatusOr<curl::EasyPtr> easy = curl::NewEasy(url, std::chrono::milliseconds(limit_ms_));
    if (!easy.ok()) return easy.status();
    CURL* c = easy->get();
    setup(c);
    // The background context is never cancelled, so the time limit on the handle is what ends a
    // stalled request.
    if (absl::Status done = curl::Perform(c, Context::Background()); !done.ok()) return done;
    // libcurl writes a long through this pointer, so the type must not be narrowed.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  std::string put_host_;
  std::string get_host_;
  std::string prefix_;
  NamePolicy policy_;
  int64_t limit_ms_;
};

struct Instances {
  std::unique_ptr<IFileServer> inference_params;
  std::unique_ptr<IFileServer> text2img;
  std::unique_ptr<IFileServer> img2img;
  std::unique_ptr<IFileServer> upload;
  std::unique_ptr<IFileServer> segment_data;
};

// Allocated once and never deleted, so the instances stay usable while other static objects are
// destroyed at exit.
Instances& Slot() {
  static auto* instances = new Instances();
  return *instances;
}

// Stops the process with a clear message, where dereferencing the empty pointer would be undefined
// behaviour.
const IFileServer& Require(const std::unique_ptr<IFileServer>& instance) {
  if (!instance) {
    std::fprintf(stderr, "file-store instance used before fileserver::Init\n");
    std::abort();
  }
  return *instance;
}

std::unique_ptr<IFileServer> FromSettings(const configs::FileStoreKindSettings& kind,
                                          NamePolicy policy) {
  return NewNativeFileServer(kind.put_host, kind.get_host, kind.prefix, policy);
}

}  // namespace

absl::Status ValidateName(std::string_view name, NamePolicy policy) {
  if (name.empty()) return absl::InvalidArgumentError("file name is empty");
  // Matches anywhere, so a harmless-looking "a..b" is refused along with "../a".
  if (name.find("..") != std::string_view::npos) {
    return absl::InvalidArgumentError("file name must not contain \"..\"");
  }
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return absl::InvalidArgumentError("file name must not contain control characters");
    }
    if (c == '\\') return absl::InvalidArgumentError("file name must not contain \"\\\"");
    if (c == '/' && policy == NamePolicy::kFlat) {
      return absl::InvalidArgumentError("file name must not contain \"/\"");
    }
  }
  // Matters for nested names only, since the flat policy has already refused every slash in the
  // loop.
  if (name.front() == '/') return absl::InvalidArgumentError("file name must not start with \"/\"");
  return absl::OkStatus();
}

std::unique_ptr<IFileServer> NewNativeFileServer(std::string put_host, std::string get_host,
                                                 std::string prefix, NamePolicy policy,
                                                 absl::Duration limit) {
  return std::make_unique<NativeFileServer>(std::move(put_host), std::move(get_host),
                                            std::move(prefix), policy, limit);
}

// Takes no lock, so it has to finish before other threads use the accessors. Running it again
// destroys the earlier instances, and references obtained from them must not be used afterwards.
void Init(const configs::FileServerSettings& settings) {
  Instances& s = Slot();
  s.inference_params = FromSettings(settings.inference_params, NamePolicy::kFlat);
  // The one kind whose names may contain "/", such as "a/b.png"; the others are flat.
  s.segment_data = FromSettings(settings.segment_data, NamePolicy::kNested);
  s.upload = FromSettings(settings.upload, NamePolicy::kFlat);
  s.text2img = FromSettings(settings.text2img, NamePolicy::kFlat);
  s.img2img = FromSettings(settings.img2img, NamePolicy::kFlat);
  log::Infof("Init native fileserver");
}

const IFileServer& InferenceParamsFileServer() { return Require(Slot().inference_params); }
const IFileServer& Text2ImgFileServer() { return Require(Slot().text2img); }
const IFileServer& Img2ImgFileServer() { return Require(Slot().img2img); }
const IFileServer& UploadFileServer() { return Require(Slot().upload); }
const IFileServer& SegmentDataFileServer() { return Require(Slot().segment_data); }

}  // namespace kavrel::fileserver
