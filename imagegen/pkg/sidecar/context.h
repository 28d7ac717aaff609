// The sidecar's tasks use the system's cancellation contexts (base/context.h) under their own
// package's names.
#pragma once

#include "base/context.h"

namespace imagegen::sidecar {

using kavrel::Context;
using kavrel::ContextPtr;

}  // namespace imagegen::sidecar
