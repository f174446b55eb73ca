// quorvane.observability: cost tracking, progress observables, the shutdown
// signal and the resume registry.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "core/progress.hpp"
#include "core/resume_registry.hpp"
#include "core/shutdown.hpp"
#include "observability/cost_tracker.hpp"
#include "py/frame/cls.hpp"

namespace qv::py {

struct CostTrackerObject {
  std::shared_ptr<observability::CostTracker> tracker;
};

struct ProgressObject {
  std::shared_ptr<core::ProgressSender> producer;
};

// The receiving side is absent only while a wait_changed call has it on loan.
struct ProgressObserverObject {
  std::unique_ptr<std::mutex> mu = std::make_unique<std::mutex>();
  std::optional<core::ProgressReceiver> receiver;
};

struct ShutdownSignalObject {
  core::ShutdownSignal signal;
};

struct ResumeRegistryObject {
  core::ResumeRegistryPtr registry;
};

struct ResumeFutureObject {
  std::unique_ptr<std::mutex> mu = std::make_unique<std::mutex>();
  std::optional<core::ResumeWaiter> waiter;
};

template <>
ClassDef& class_def<CostTrackerObject>();
template <>
ClassDef& class_def<ProgressObject>();
template <>
ClassDef& class_def<ProgressObserverObject>();
template <>
ClassDef& class_def<ShutdownSignalObject>();
template <>
ClassDef& class_def<ResumeRegistryObject>();
template <>
ClassDef& class_def<ResumeFutureObject>();

PyMethodDef* default_prices_def();

// The tracker behind a CostTracker argument named `name`.
std::shared_ptr<observability::CostTracker> cost_tracker_arg(PyObject* obj);

// Wraps `inner` in an instrumented model reporting to a new dispatcher
// subscribed by `tracker`.
void wrap_with_instrumentation(core::ChatModelPtr& inner, PyObject* tracker);

}  // namespace qv::py
