// Drives the manual tick clock with arbitrary steps: it must only ever move by the step, wrapping.
#include "platform/sim_device.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    sim_clock_set_manual(0);
    uint32_t expect = 0;
    for (size_t i = 0; i + 4 <= size; i += 4) {
        uint32_t step;
        memcpy(&step, data + i, 4);
        sim_clock_advance(step);
        expect += step;
        if (sim_clock_tick_ms() != expect)
            abort();
    }
    return 0;
}
