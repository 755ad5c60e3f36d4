// The HTTP tunnel: a peer's byte stream through the operator's WAP gateway, wrapped in HTTP/1.1.
//
// On a network that reaches the Internet only through the gateway, the peer transport opens its
// TCP connections as tunnelled sockets (socket_proxy_create_tunnelled): the socket layer
// connects them to the gateway and hands every stream send and receive on them here. Each send
// becomes the body of one POST; the receive side reads HTTP responses and passes their bodies on
// as one continuous stream, asking with a GET whenever it needs a further response and no
// request is outstanding. The layer above sees an ordinary stream.
//
// Requests name the peer the socket was connected to (kept in the tunnel record at the connect)
// on the request line and in the gateway's routing header, as the HTTP pipe's gateway form does:
//     POST http://<peer>:<port>/p2p/index.html HTTP/1.1
//     X-Online-Host: <peer>:<port>
//     Content-Length: <n>
//     Content-Type: application/octet-stream
// (a GET has no Content-Length and no body). The socket carries request after request, so no
// request says "Connection: Close". A response is a header ending in "\r\n\r\n" with
// "Content-Length:" before that blank line (spaces and tabs after the colon, at most 7 decimal
// digits), then that many body bytes; nothing else of it is looked at. A header not whole within
// 128 bytes, without that line or with a longer value fails the receive with
// SOCKET_PROXY_TUNNEL_BAD_RESPONSE.
//
// One send and one receive per socket at a time (another of the same kind: SOCKET_PROXY_TUNNEL_BUSY);
// a send that comes while a GET is going out follows right after it. Callbacks come in the
// socket layer's shapes with its pending count, which counts the caller operations the tunnel
// holds; a receive that ends while a GET is still going out is delivered after it, so that the
// last callback of a socket sees 0 pending when nothing is left.
//
// Used only by the socket layer. Engine thread only.
#pragma once

#include "base/net/socket.h"
#include "engine/net/socket_callback.h"

#include <cstdint>

inline constexpr uint32_t HTTP_TUNNEL_HEADER_ROOM = 128;   // response bytes held at most
inline constexpr uint32_t HTTP_TUNNEL_REQUEST_ROOM = 256;  // a request header

// Reads a response header from the first count held bytes: its length through the blank line
// and its Content-Length. 1 when whole, 0 when more is needed (fewer than
// HTTP_TUNNEL_HEADER_ROOM bytes without a blank line), SOCKET_PROXY_TUNNEL_BAD_RESPONSE. Any
// thread.
[[nodiscard]] int32_t http_tunnel_parse_header(const uint8_t* bytes, uint32_t count, uint32_t* header_length,
                                               uint32_t* content_length);

// The table of tunnel records: made with the socket layer; emptied (each record freed) when it
// stops, with no callback after.
void http_tunnel_init();
void http_tunnel_uninit();

// A record for a new socket: 0, or SOCKET_PROXY_NO_CONTEXT when none can be had.
[[nodiscard]] int32_t http_tunnel_register(VzSocket socket);
// True when the socket is tunnelled.
bool http_tunnel_find(VzSocket socket);
// The socket is being closed: its record leaves the table, and is freed once the tunnel's own
// operations on it are back (their callbacks reach nobody).
void http_tunnel_close(VzSocket socket);
// The peer the socket is connected to (address in network order, port in host order).
void http_tunnel_set_peer(VzSocket socket, uint32_t addr, uint16_t port);

// One POST carrying length bytes; its callback: (status, pending, buffer, body bytes sent).
[[nodiscard]] int32_t http_tunnel_send(VzSocket socket, uint8_t* buffer, uint32_t length,
                                       const SocketCallback* callback);
// Stream bytes into buffer, until it is full or, receive-once, as soon as some were delivered.
[[nodiscard]] int32_t http_tunnel_recv(VzSocket socket, uint8_t* buffer, uint32_t length, uint8_t receive_once,
                                       const SocketCallback* callback);
// The socket's operations are being cancelled: every caller operation held completes with -2.
void http_tunnel_cancel(VzSocket socket);
// Caller operations held and not yet delivered (0 for a socket without a record).
uint32_t http_tunnel_held(VzSocket socket);
