// Test support for the usage records: the manager's connection services as far as the engine's
// reporter uses them, always connected, with the usage records behind the report calls (the
// rest is the stand-in's).
#pragma once

#include "base/net/netconn.h"

const NetconnServices* usage_services_connected();
