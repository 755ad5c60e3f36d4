// The file operations of the device table (run on the file threads through the file layer).
// Each takes the message's request and the attempt flag as every DeviceOp does; the file handle
// is the request's handle word.
#pragma once

#include "base/loop/asyn_msg.h"

#include <cstdint>

// Open (OpenParams). The first attempt opens the file (handle -1 until it is open) and, with a
// requested size, reads its size and checks the disk space the growth needs
// (INSUFFICIENT_DISK_SPACE when the missing size is 4 TiB or more or when the missing KB plus 500
// exceed the free KB). Then each call: no requested size finishes with 0; a larger file fails with
// FILE_CANNOT_TRUNCATE; an equal one finishes; a smaller one grows by at most 1 MB and, still
// short, is not finished (the file thread calls again); reaching the size reopens the file. Every
// failure leaves the file closed, handle -1.
[[nodiscard]] int32_t device_file_open(DeviceRequest* request, int32_t* flag);
// Read at an offset (FileDataParams) until the buffer is full; END_OF_FILE when the end of the file
// comes first. Always finished.
[[nodiscard]] int32_t device_file_read(DeviceRequest* request, int32_t* flag);
// Write at an offset (FileDataParams) until every byte is written or an error, without
// flushing; then, when the record asks for it, vz_flush_file; then, when all went well, the
// record's hashes take their pieces of the buffer.
[[nodiscard]] int32_t device_file_write(DeviceRequest* request, int32_t* flag);
// Close the handle. Always finished.
[[nodiscard]] int32_t device_file_close(DeviceRequest* request, int32_t* flag);
// Replace the whole content of the file at the path (ReplaceParams; no handle) crash-safely
// through vz_replace_file. Always finished.
[[nodiscard]] int32_t device_file_replace(DeviceRequest* request, int32_t* flag);

// Closes the file of an open that will not be reported as done (handle -1 afterwards).
void device_file_open_abandon(DeviceRequest* request);
