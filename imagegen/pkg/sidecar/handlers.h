// The command handlers: each carries out the one request of an attachment on the web UI and
// answers the broker on the same stream.
//
//   txt2img / img2img: first reply (progress 0) -> options switch -> interrupt -> generation with a
//     progress reply every period -> final reply (images, info, rt; or err + errMsg). The
//     generation ends, for `rt` and the progress replies, when the answer's headers arrive.
//   ControlNet detect / interrogate: one web UI call -> one reply
//
// A handler returns an error only when the attachment must end (bad payload, first reply not
// sent, options switch, interrupt, web UI call without an answer, detect/interrogate failures);
// an unusable web UI answer is reported to the broker in the final reply instead.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "imagegen/pkg/sidecar/context.h"
#include "imagegen/pkg/sidecar/http_call.h"
#include "imagegen/proto/broker/broker.pb.h"

namespace imagegen::sidecar {

class Sidecar;

// Each handler decodes the request from `message` and then releases its payload (requests carry
// whole images); the rest of the message (queue, command) stays as it was.
absl::Status HandleTxt2Img(Sidecar& sidecar, ::broker::BrokerMessage& message,
                           const ContextPtr& ctx);
absl::Status HandleImg2Img(Sidecar& sidecar, ::broker::BrokerMessage& message,
                           const ContextPtr& ctx);
absl::Status HandleControlnetDetect(Sidecar& sidecar, ::broker::BrokerMessage& message,
                                    const ContextPtr& ctx);
absl::Status HandleInterrogate(Sidecar& sidecar, ::broker::BrokerMessage& message,
                               const ContextPtr& ctx);

// A decoded txt2img / img2img answer. The images (base64 texts exactly as the web UI sent them)
// are views into the decoder's buffer, which `storage` keeps alive; the response body is no longer
// needed once decoding succeeded.
struct GenerationAnswer {
  std::vector<std::string_view> images;
  std::string info;
  std::shared_ptr<void> storage;
};

// Checks and decodes a generation answer, parsing the body where it lies (it must keep
// kBodyPadding bytes of capacity). `kind` is "txt2img" or "img2img" for the error texts: status
// not 200, body broken off, not JSON, no images.
absl::Status ParseGenerationAnswer(const HttpResponse& response, std::string_view kind,
                                   GenerationAnswer& out);

// The final reply of a generation, encoded: on a usable answer {sidecar, isFinished, progress 1,
// result {images, info, rt}}, otherwise {sidecar, isFinished, result {rt, err, errMsg}}.
// Consumes `response`: its body is released as soon as the images are copied out, so at most
// about two copies of the images are alive at any time.
struct FinalReply {
  absl::Status answer_error;  // why the answer was unusable; OK on success
  bool encoded_ok = false;    // false: the reply could not be encoded
  std::string encoded;
};
FinalReply EncodeTxt2ImgFinalReply(const std::string& sidecar_name, HttpResponse&& response,
                                   int32_t rt);
FinalReply EncodeImg2ImgFinalReply(const std::string& sidecar_name, HttpResponse&& response,
                                   int32_t rt);

}  // namespace imagegen::sidecar
