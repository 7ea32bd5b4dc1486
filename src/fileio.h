// The file operations of a run, behind one small table of functions so that
// each platform supplies its own and tests can put a double in its place that
// fails a chosen operation.
//
// Every name is a plain file name in the current working directory. Bytes move
// unchanged: no line-end translation, no code page, no buffering layer.
// No operation stops the run or reports anything itself: a failure gives a
// fixed result (false, kNoHandle, an empty text, 0) and the caller decides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

using Handle = std::intptr_t;
constexpr Handle kNoHandle = -1;  // never a valid handle

struct FileOps {
  // A regular file of that name exists; a directory does not count.
  bool (*exists)(const char* name);
  // Opens an existing file for reading at its first byte; kNoHandle on failure.
  Handle (*open_read)(const char* name);
  // Reads from the handle's position until `limit` bytes or the end of the
  // file, repeating short reads. The bytes go to `out` as they are, zero bytes
  // included. False, and `out` empty, when the read fails or on kNoHandle.
  bool (*read)(Handle h, std::size_t limit, std::string& out);
  // Creates the file or empties an existing one, and holds it exclusively
  // until it is closed; waits while another run holds it. Fails on a
  // write-protected file, a directory, or a folder that takes no new file.
  Handle (*create)(const char* name);
  // Writes all of `text` at the handle's position, repeating short writes.
  // Returns the number of bytes written: 0 on kNoHandle or when nothing went.
  std::size_t (*write)(Handle h, const std::string& text);
  // Releases the handle; kNoHandle or a closed handle is left alone.
  bool (*close)(Handle h);
  // Removes the file; nothing happens when there is none.
  bool (*remove)(const char* name);
  // Creates a new file in the working folder, under a fresh name that no
  // existing entry has (never following or reusing one), with the permission
  // bits of `target` when that file exists. The name goes to `name_out`.
  Handle (*create_beside)(const char* target, std::string& name_out);
  // Flushes what was written through the handle to the storage device.
  bool (*flush)(Handle h);
  // Puts file `from` in the place of `to` in one step, durably. Fails, and
  // changes nothing, when `to` is write-protected or a directory.
  bool (*replace)(const char* from, const char* to);
};

// The operations of the platform the program was built for.
const FileOps& system_file_ops();
