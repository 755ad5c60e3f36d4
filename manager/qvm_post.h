// The posting pattern every posted qvm_ call follows (qvm_api.h), in one place.
#pragma once

#include "manager/manager_status.h"
#include "manager/mgr_call.h"
#include "manager/mgr_start.h"

#include <cstdint>

// Guards (QVM_NOT_STARTED while not started, the fatal error while set), the argument check
// (INVALID_ARGUMENT), the preparation (clearing what the call fills), then the work on the manager
// thread.
template <typename Prepare, typename Work>
[[nodiscard]] int32_t qvm_post(bool arguments_ok, Prepare&& prepare, Work&& work)
{
    if (int32_t rc = mgr_guard(); rc != 0)
        return rc;
    if (!arguments_ok)
        return INVALID_ARGUMENT;
    prepare();
    return mgr_call_fn(work);
}

template <typename Work>
[[nodiscard]] int32_t qvm_post(bool arguments_ok, Work&& work)
{
    return qvm_post(arguments_ok, [] {}, work);
}
