// Everything the extension modules share.
#pragma once

#include "runtime/classes.hpp"
#include "runtime/coro.hpp"
#include "runtime/errors.hpp"
#include "runtime/guards.hpp"
#include "runtime/interp_private.hpp"
#include "runtime/logging.hpp"
#include "runtime/mapping.hpp"
#include "runtime/publish.hpp"
#include "runtime/py.hpp"
#include "runtime/uri_mask.hpp"
