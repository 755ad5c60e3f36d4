// Test support: a file layer under which a power cut can be played. Writes made without a flush
// (vz_pwrite_file_unsynced) stay in this process's memory, as a page cache would hold them, and
// reach the file only when it is flushed (vz_flush_file); reads see them. A process killed with
// SIGKILL then leaves its files as a power cut would have left them: with the flushed writes
// only. Writes that flush at once (vz_pwrite_file: state files) go straight to the file.
#pragma once

// Installs the hooks (positioned unflushed write, flush, positioned read) for the whole process.
void power_cut_hooks_install();
// Removes them; unflushed writes still held are dropped, as a power cut would drop them.
void power_cut_hooks_remove();
