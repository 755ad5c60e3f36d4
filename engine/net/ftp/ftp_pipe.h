// FtpPipe: downloads byte ranges of a file from an FTP server. It logs in on a control
// connection (USER, PASS, FEAT), prepares the first transfer (CWD, TYPE I, MDTM, SIZE), and for
// each transfer opens a passive data connection (PASV) to the control connection's own peer,
// positions it (REST) and receives the file from there (RETR) into data buffers that it takes
// from and hands to its owner through the pipe interface. Ranges that follow each other are read
// on one data connection; a range elsewhere ends the transfer (the data connection closed, ABOR)
// and starts a new one. One control connection and at most one data connection per pipe.
//
// The exchange is one state machine: the pipe's state names the command whose answer it awaits
// (or what it is doing between commands), and one function per state handles that answer.
// Everything runs on the engine thread as event-loop callbacks through the socket layer. A pipe
// that fails records its error in itself and its resource, enters PIPE_STATE_FAILED and waits to
// be closed by its owner; it never retries on its own.
#pragma once

#include "base/device/speed_counter.h"
#include "base/net/socket.h"
#include "engine/data_buffer.h"
#include "engine/net/data_pipe.h"
#include "engine/net/ftp/ftp_reply.h"
#include "engine/net/ftp/ftp_resource.h"
#include "engine/range.h"

#include <cstdint>

// What the pipe is doing: the command whose answer it awaits, or the step between commands.
enum : int32_t {
    FTP_STATE_FAILED = -1,
    FTP_STATE_IDLE = 0,              // no control connection
    FTP_STATE_CONNECTING = 1,        // the control connection is being made
    FTP_STATE_USER = 2,              // USER sent (331 or 230 awaited)
    FTP_STATE_PASS = 3,              // PASS sent (230 awaited)
    FTP_STATE_FEAT = 4,              // FEAT sent (211 awaited; 5xx is as good)
    FTP_STATE_READY = 5,             // logged in, nothing running: waiting for ranges
    FTP_STATE_CWD = 6,               // CWD sent (250 awaited)
    FTP_STATE_TYPE = 7,              // TYPE I sent (200 awaited)
    FTP_STATE_MDTM = 8,              // MDTM sent (213, or 502 / 550)
    FTP_STATE_SIZE = 9,              // SIZE sent (213, or 502 / 550)
    FTP_STATE_PASV = 10,             // PASV sent (227 awaited)
    FTP_STATE_REST = 11,             // REST sent (350, or 502 when the server cannot)
    FTP_STATE_DATA_CONNECTING = 12,  // the data connection is being made
    FTP_STATE_RETR = 13,             // RETR sent (150 or 125 awaited)
    FTP_STATE_TRANSFER = 14,         // the data flows; the transfer's last reply may come any time
    FTP_STATE_ABOR = 15,             // the transfer given up: the replies that end it awaited
    FTP_STATE_CLOSING = 16,          // closing: the sockets' operations are being cancelled
};

struct FtpPipe {
    DataPipe head;                      // kind PIPE_KIND_FTP; kind_flag is the logged-in flag
    FtpResource* resource;
    int32_t state;                      // FTP_STATE_*
    int32_t last_error;
    // Control connection.
    VzSocket control;                   // VZ_INVALID_SOCKET when none
    SockAddr server;                    // the control connection's peer: data connections go there
    uint32_t control_connected;
    uint32_t control_connecting;        // its connect is outstanding
    uint32_t control_sending;           // a command's send is outstanding
    uint32_t control_receiving;         // a receive into the reply buffer is outstanding
    char command[FTP_COMMAND_SIZE];     // the last command sent
    uint32_t command_length;
    char replies[FTP_REPLY_BUFFER_SIZE];  // what the server sent, not yet scanned
    uint32_t replies_fill;
    FtpReply reply;                     // the reply being handled
    uint32_t prepared;                  // CWD, TYPE, MDTM and SIZE done (later transfers start at PASV)
    // Data connection.
    VzSocket data;                      // VZ_INVALID_SOCKET when none
    uint16_t data_port;                 // from the PASV answer
    char pasv_host[128];                // what the PASV answer named (not connected to)
    uint32_t data_busy;                 // a connect or receive is outstanding on it
    uint32_t receive_length;            // what the outstanding receive may bring at most
    // The transfer.
    uint64_t stream_position;           // the file byte the data connection delivers next
    uint32_t final_reply;               // the RETR's last reply (226, 426, ...) came; 0 before
    uint32_t replies_due;               // replies still awaited after an ABOR
    PipeFill fill;  // the data buffer being filled for the current range (pipe terms)
    uint64_t transfer_bytes;            // bytes the current transfer delivered
    uint32_t fruitless_transfers;       // transfers in a row that ended early without a whole unit
    uint32_t ended_short;               // the transfer's data ended in the middle of a piece
    uint32_t waiting_buffers;           // the last 8 filled buffers, a bit each: 1 when data waited
    // Figures.
    uint64_t total_bytes;
    SpeedCounter speed_counter;
    // Waits.
    uint32_t size_wait_timer;           // event-loop timer id, 0 when not armed
    uint64_t size_wait_value;           // the size offered while the owner was busy
    PipeSteps steps;                    // nesting with a close, the buffer wait
};

// Module start and stop: the resource and pipe slabs (32 each), the resource kind's and pipe
// kind's tables, and the settings ftp_data_pipe.receive_ranges_number (default 16: the most
// units one data buffer receives) and ftp_data_pipe.anonymous_password (the password of an
// anonymous login, default "guest@korvane.com").
[[nodiscard]] int32_t ftp_pipe_module_init();
int32_t ftp_pipe_module_uninit();

// The FTP kind's operations on its pipes and its resources (the engine's table of kinds,
// engine/net/engine_kinds.h, lists them).
extern const PipeKindOps kFtpPipeOps;
extern const ResourceKindOps kFtpResourceOps;

// A new pipe (state new) on the resource for the owner: 0, FTP_ERR_PIPE_EXISTS (*out not null),
// FTP_ERR_NOT_FTP_RESOURCE, FTP_ERR_NO_OWNER, FTP_ERR_NO_HOST or the allocation error;
// INVALID_ARGUMENT without an out pointer or before the module started.
[[nodiscard]] int32_t ftp_pipe_create(void* owner, Resource* resource, DataPipe** out);
// Connects the control connection (pipe new or working, no control connection): 0,
// FTP_ERR_NOT_FTP_PIPE, FTP_ERR_PIPE_CLOSING, FTP_ERR_INVALID_STATE, FTP_ERR_VIA_GATEWAY on a
// WAP-gateway network, or the socket layer's error.
[[nodiscard]] int32_t ftp_pipe_open(DataPipe* pipe);
// The owner's assign_ranges slot's target: the assigned list becomes the range (pipe terms) and
// the pipe fetches it.
// FTP_ERR_NOT_FTP_PIPE, FTP_ERR_PIPE_CLOSING, FTP_ERR_INVALID_RANGE (empty), FTP_ERR_WRONG_STATE
// (failed pipe), FTP_ERR_NO_REST (not at unit 0 on a server that refused REST).
[[nodiscard]] int32_t ftp_pipe_change_ranges(DataPipe* pipe, const Range* range, uint32_t mode);
// Writes the speed (bytes per second over the speed counter) into the head.
void ftp_pipe_update_speed(DataPipe* pipe);
// The speed counter's bytes per second, or FTP_ERR_NOT_FTP_PIPE.
[[nodiscard]] int32_t ftp_pipe_get_speed(DataPipe* pipe, uint32_t* speed);
// Unbinds the pipe, cancels its timers and socket operations and frees it once they have ended
// (at once when none is outstanding). 0, FTP_ERR_NOT_FTP_PIPE, or FTP_ERR_INVALID_STATE for a
// second close.
int32_t ftp_pipe_close(DataPipe* pipe);
// Pipes created and not yet freed.
uint32_t ftp_pipe_live_count();
