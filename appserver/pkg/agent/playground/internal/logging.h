// The catalogue logs through the process logger; texts use the system's "%v" placeholders.
#pragma once

#include "appserver/internal/log/log.h"

#define PLAYGROUND_LOG_INFO(...) ::kavrel::log::Infof(__VA_ARGS__)
#define PLAYGROUND_LOG_WARN(...) ::kavrel::log::Warnf(__VA_ARGS__)
#define PLAYGROUND_LOG_ERROR(...) ::kavrel::log::Errorf(__VA_ARGS__)
