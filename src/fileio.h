// The file operations of a run, behind one small table of functions so that
// each platform supplies its own and tests can put a double in its place that
// fails a chosen operation.
//
// Every name is a plain file name in the current working directory. Bytes move
// unchanged: no line-end translation, no code page, no buffering layer.
// No operation stops the run or reports anything itself: a failure gives a
// fixed result (false, kNoHandle, an empty text, 0, Found::error) and the
// caller decides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using Handle = std::intptr_t;
constexpr Handle kNoHandle = -1;  // never a valid handle

// What the open of a name found. Only "no such file" is missing: any other
// failure may hide a file that is there, so the caller must not go on as if
// there were none.
enum class Found {
  file,   // a regular file, now open for reading
  none,   // no entry of that name (nor a folder on the way), or an entry that
          // is no regular file: a folder, a FIFO, a device
  error,  // the lookup or the open failed otherwise (no access, an I/O error,
          // a link where links are refused): the file may be there
};

// The byte of the protocol file whose lock is the turn, on every platform:
// far beyond anything a protocol holds, so that a program reading or writing
// prot.txt never meets the lock and only runs hold each other back. Windows
// and Linux both lock bytes beyond the end of a file, and wine makes a
// Windows program's lock a lock of the system, so Linux and Windows runs in
// one folder take one turn.
constexpr std::uint64_t kTurnByte = 0x7FFFFFFF00000000;

// The turn of a run in the working folder: one or two handles that hold it,
// each kNoHandle where the platform has none.
struct Turn {
  Handle folder = kNoHandle;    // a lock on the working folder itself
  Handle protocol = kNoHandle;  // a lock on one byte of the protocol file
};

struct FileOps {
  // Waits, with no time bound, until no other run in the working folder holds
  // the turn, then takes it; the turn is held until its handles are closed,
  // and the system drops it when the process ends. `protocol` names the
  // protocol file, on one byte of which programs of every platform lock (never
  // creating anything through a link). False when no turn can be taken.
  // A file that takes the protocol's name while a run waits carries a free
  // byte: the run then takes the turn again on the file that has the name.
  bool (*take_turn)(const char* protocol, Turn& turn);
  // True while the turn is still this run's: the file whose byte it locks is
  // still the one named `protocol` (the same file, not merely the same name),
  // or the turn holds no byte lock at all. False once the name is gone or
  // names another file, whose byte another run may hold meanwhile.
  bool (*turn_held)(const char* protocol, const Turn& turn);
  // Opens an existing regular file for reading at its first byte; the handle
  // goes to `out` (kNoHandle unless the answer is Found::file). A link counts
  // by what it points to, unless `refuse_link`: then a link of that name, to
  // whatever or nothing, is an error.
  Found (*open_read)(const char* name, bool refuse_link, Handle& out);
  // Reads from the handle's position until `limit` bytes or the end of the
  // file, repeating short reads; bytes beyond the file's size when it was
  // opened are taken too. The bytes go to `out` as they are, zero bytes
  // included, in one allocation sized from the file's size that leaves `room`
  // bytes free behind them, so that the caller can append that much without
  // another. False, and `out` empty, when the read fails, on kNoHandle, or
  // when the text cannot be held in memory.
  bool (*read)(Handle h, std::size_t limit, std::size_t room, std::string& out);
  // Creates the file or empties an existing one. Fails, changing nothing, on a
  // write-protected file, a directory, a symbolic link, or a folder that takes
  // no new file.
  Handle (*create)(const char* name);
  // Writes all of `text` at the handle's position in one request, repeating
  // it only for what a short write left. Returns the number of bytes written:
  // 0 on kNoHandle or when nothing went.
  std::size_t (*write)(Handle h, std::string_view text);
  // Releases the handle; kNoHandle or a closed handle is left alone.
  bool (*close)(Handle h);
  // Removes the file, or a link itself; nothing happens when there is none or
  // when the name is a directory.
  bool (*remove)(const char* name);
  // The names of the regular files in the working folder: no directory, no
  // link. False when the folder cannot be listed, or an entry of it cannot be
  // looked up (but for one that is gone meanwhile).
  bool (*list_files)(std::vector<std::string>& names);
  // Creates a new file in the working folder named `target`.<process id>-<n>.tmp,
  // under a name that no existing entry has (never following or reusing one).
  // When `target` is a regular file (not a link), the new file takes its
  // access rules: on Linux its permission bits and, where the system allows,
  // its owner and group (else the group alone; where neither is kept, the
  // group may do no more than others could; setuid only with the owner kept,
  // setgid only with the group kept); on Windows its access list. Fails, and
  // leaves no file, when `target` cannot be looked up for any reason but "no
  // such file", or its access rules cannot be given to the new file. The
  // name goes to `name_out`.
  Handle (*create_beside)(const char* target, std::string& name_out);
  // Asks the system to put what was written through the handle on the
  // storage device.
  bool (*flush)(Handle h);
  // Puts file `from` in the place of the stored file `to` in one step, with
  // the setuid and setgid bits of `to` that `from` may keep, which a write
  // may have cleared. Fails, and changes nothing, when `to` is
  // write-protected, a directory or a link, or cannot be looked up for any
  // reason but "no such file".
  bool (*replace)(const char* from, const char* to);
  // Gives file `from` the name `to` only while no entry has that name: fails,
  // and changes nothing, when one took it meanwhile.
  bool (*rename_new)(const char* from, const char* to);
};

// The operations of the platform the program was built for.
const FileOps& system_file_ops();
