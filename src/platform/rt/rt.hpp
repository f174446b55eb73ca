// Everything of the runtime toolkit in one include.
#pragma once

#include "rt/blocking.hpp"
#include "rt/broadcast.hpp"
#include "rt/cancel.hpp"
#include "rt/channel.hpp"
#include "rt/fan_out.hpp"
#include "rt/mutex.hpp"
#include "rt/notify.hpp"
#include "rt/oneshot.hpp"
#include "rt/random.hpp"
#include "rt/runtime.hpp"
#include "rt/semaphore.hpp"
#include "rt/task_set.hpp"
#include "rt/time.hpp"
#include "rt/unbounded.hpp"
#include "rt/watch.hpp"
