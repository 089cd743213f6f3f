// What several features do with files: close or remove one on a way out that
// already has its error, the temporary folder's name for a file, Windows'
// byte lock, and pushing a file or a folder's entries to the disk.
#pragma once

#include <pybind11/pybind11.h>

namespace korvantis {

namespace py = pybind11;

// Closes `file` on a way out that already has its error to report: an
// ordinary error of the close is dropped; an interrupt passes through.
void close_quietly(py::handle file);

// Removes the file at `path` when it is there: one never created, or in a
// folder that refuses it as it refused the write, is no error.
void remove_quietly(py::handle path);

// The file name of `path` in the temporary folder: where a file goes that its
// own folder does not take.
py::object in_temporary_folder(py::handle path);

// Pushes what was written to the open file `descriptor` to the disk
// (os.fsync), so that a power cut after it loses none of it. A file that
// cannot be synced at all (a pipe, a special file) is no error.
void sync_file(py::handle descriptor);

// Pushes what was written to the closed file at `path` to the disk, as
// sync_file does for an open one.
void sync_written(py::handle path);

// Pushes the entries of the folder holding `path` to the disk, so that a file
// just made or moved there is still there after a power cut. Windows opens
// no folder for that; there the file's own sync stands for it.
void sync_folder(py::handle path);

// Whether the interpreter runs on Windows (os.name "nt").
bool on_windows();

// Windows' lock of the one byte at the file position of the open file
// `descriptor`: msvcrt.locking with its mode `mode` ("LK_LOCK", "LK_NBLCK",
// "LK_UNLCK"). Only on Windows, where the module exists.
void lock_byte(py::handle descriptor, const char* mode);

}  // namespace korvantis
