// The socket layer's TLS filter: one record per secured stream socket, on the engine thread,
// over OpenSSL with memory buffers. Ciphertext moves through the ordinary stream send and
// receive operations of the event loop (the filter's internal operations, counted in the
// socket's pending count); the callers' sends and receives take and give plaintext.
//
// The handshake starts when the TCP connect has succeeded and ends before the caller's connect
// callback: server name indication, the certificate chain against the system trust store plus
// an optional extra CA file, and the host name. Each failure has its code (socket_status.h).
//
// Every caller operation the filter holds is delivered exactly once: when the internal
// operation that serves it comes back, or by a deferred call of the loop when it could be
// answered at once (callbacks are never called from inside the call that asked). An operation
// is delivered only while another caller operation is still held or no internal operation is
// in flight, so the last callback of a socket sees 0 pending when nothing is left.
//
// Used only by the socket layer.
#pragma once

#include "base/net/socket.h"
#include "engine/net/socket_callback.h"

#include <cstdint>

struct TlsSocket;

// The filter's records; the TLS context (system trust store plus the extra CA file of the
// setting, empty: none) is made at the first secured socket. When OpenSSL refuses the context the
// filter stays unavailable (secured sockets get SOCKET_PROXY_TLS_UNAVAILABLE; plain sockets are
// unaffected). A CA file that cannot be read leaves the system store alone in force. 0, or a
// slab's error.
[[nodiscard]] int32_t tls_filter_init(const char* extra_ca_file);
// Frees every record and the context. No callback comes any more.
void tls_filter_uninit();
bool tls_filter_available();

// A record for the socket: SOCKET_PROXY_NO_CONTEXT when none can be had,
// SOCKET_PROXY_TLS_UNAVAILABLE without a context. A socket marked again gets a fresh record.
[[nodiscard]] int32_t tls_filter_attach(VzSocket socket, const char* server_name);
// The socket's record, or null.
TlsSocket* tls_filter_find(VzSocket socket);
// The socket is being closed: the record leaves the table and is freed once its internal
// operations are back.
void tls_filter_detach(VzSocket socket);

// The TCP connect of a secured socket starts (false when the record is not new: connect once).
bool tls_filter_connect_started(TlsSocket* tls);
// The connect could not be posted after all: the record is new again.
void tls_filter_connect_undone(TlsSocket* tls);
// The TCP connect ended with status: on success the handshake starts and the callback comes
// when it ends; otherwise the callback gets the status.
void tls_filter_connected(TlsSocket* tls, int32_t status, const SocketCallback* callback);

// Caller operations, in plaintext. SOCKET_PROXY_NO_CONTEXT when no operation record can be had.
[[nodiscard]] int32_t tls_filter_recv(TlsSocket* tls, uint8_t* buffer, uint32_t length,
                                      uint8_t receive_once, uint32_t timeout_ms,
                                      const SocketCallback* callback);
[[nodiscard]] int32_t tls_filter_send(TlsSocket* tls, uint8_t* buffer, uint32_t length,
                                      const SocketCallback* callback);
// Marks every held operation (and a connect in progress) cancelled: each completes with
// ASYN_STATUS_CANCELLED.
void tls_filter_cancel(TlsSocket* tls);
// Caller operations held and not yet delivered.
uint32_t tls_filter_held(const TlsSocket* tls);
