// The one-shot HTTP service: single GET and POST requests of the engine's client (pages, member
// and offline-service messages, configuration queries), each on an HTTP pipe that belongs to no
// task. The service is the pipe's owner: its PipeInterface hands the body to the caller's
// callback piece by piece instead of writing it to a file.
//
// Callback events (EngineHttpCallback in engine_api.h): any number of ENGINE_HTTP_EVENT_DATA,
// then ENGINE_HTTP_EVENT_RESPONSE (the response header, or null when none arrived) and
// ENGINE_HTTP_EVENT_END (0 when the body is whole, else the error), each of the last two exactly
// once. A body is whole when its Content-Length is reached, its last chunk has come, or a body
// without length ended with a clean close; a connection lost before that ends the request with
// the error. A request keeps its record until it is cancelled, finished or not.
//
// Everything runs on the engine thread; the callback is called there and must not block.
#pragma once

#include "engine/engine_api.h"

#include <cstdint>

// Module start and stop. The stop finishes and frees every request (as oneshot_http_cancel_all).
[[nodiscard]] int32_t oneshot_http_init();
int32_t oneshot_http_uninit();

// Starts a request (the caller's record is copied; its texts are copied by the HTTP resource):
// 0 and the new id in *id; -1 when the service is not started; INVALID_ARGUMENT for a missing
// URL or callback, or a POST with an empty body; the HTTP resource's and pipe's errors (an
// invalid URL, unsafe extra header lines, a socket that cannot be made). Nothing remains after
// an error.
[[nodiscard]] int32_t oneshot_http_get(const EngineHttpRequest* request, uint32_t* id);
[[nodiscard]] int32_t oneshot_http_post(const EngineHttpRequest* request, uint32_t* id);
// Finishes the request (events RESPONSE and END unless it has already ended), closes its pipe
// and frees it: 0, or -1 when the service is not started or no request has that id.
[[nodiscard]] int32_t oneshot_http_cancel(uint32_t id);
// Every request finished and freed.
void oneshot_http_cancel_all();
// The HTTP pipe's hook: it has parsed the response header of a one-shot request (`request` is
// the pipe's one-shot field). -1 when the request is gone.
[[nodiscard]] int32_t oneshot_http_attach_response(void* request, const HttpResponse* response);

// Requests started and not yet cancelled (tests).
uint32_t oneshot_http_count();
