// The page view's downloads through the manager's HTTP service: the transport the application
// installs on its page views (page_set_transport). Each download becomes one qvm_http_get into the
// cache folder; its completion runs on the manager thread and is handed on as the page view's
// completion (toolkit/page/page_fetch.h), with the status code and content coding of the reply.
#pragma once

#include "toolkit/page/page_fetch.h"

// The transport; a constant of the program.
const PageTransport* app_page_transport();
