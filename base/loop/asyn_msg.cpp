/*
 * Orders two records by unsigned id alone; 0 means equal ids.
 */
#include "base/loop/asyn_msg.h"

int32_t asyn_msg_same_id(const AsynMsg* given, const AsynMsg* armed)
{
    if (given->id == armed->id)
        return 0;
    return given->id < armed->id ? -1 : 1;
}
