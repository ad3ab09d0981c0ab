// One turn of taking a line out of the list, from the folder's lock to the
// replaced list: everything it learns. A turn that starts over is followed
// by a new Turn, so that nothing one turn learned can mislead the next; what
// must last from one turn to the next is in AcrossTurns (run_state.h).

#ifndef PICKLINE_SRC_TURN_H_
#define PICKLINE_SRC_TURN_H_

#include <cstdint>
#include <string>
#include <vector>

#include "folder_lock.h"
#include "lines.h"
#include "platform.h"

// The rewritten list, from the moment it is made until it has replaced the
// list or been removed.
struct Rewrite {
  // The name it has as messages name it (beside the list; the list's own
  // while it has none), and within the folder.
  std::string name;
  std::string entry;
  // Open while the rewritten list is written.
  platform::File file;
  platform::FileIdentity identity;
  // True while it has no name yet (it gets one just before it replaces the
  // list).
  bool unnamed = false;
  // True from the time it has a name until it has replaced the list or been
  // removed.
  bool exists = false;
};

// What the copy pass took of the list. The list must still be so when the
// rewritten list replaces it, or have only grown at its end.
struct CopiedList {
  // The lines it saw.
  std::int64_t lines = 0;
  // Lines appended meanwhile were copied in after it.
  bool appended_after = false;
  platform::FileVersion version;
  // How many of the list's bytes it took, and the last of them, to tell a
  // list that grew at its end from one that was written anew.
  std::uint64_t bytes = 0;
  std::string end;
  // It took a last line without its end (or a last CR without the LF that
  // may follow it), and wrote it ended.
  bool open_end = false;
};

struct Turn {
  std::string list_location;  // where the list really lies
  // Held from before the list is opened until the rewritten list is in
  // place.
  FolderLock lock;
  // The list's name within lock.folder(), and the list, open from the count
  // pass until the rewritten list is in place.
  std::string list_entry;
  platform::File list_file;
  // How the list's text is encoded, and where it starts: past its
  // byte-order mark, if any.
  TextForm text_form = TextForm::kBytes;
  std::uint64_t text_start = 0;
  // The count pass's facts about each block, reused by the copy pass.
  std::vector<BlockFacts> block_facts;
  // The line end the rewritten list gets: the list's own.
  LineEnd list_line_end = LineEnd::kCrLf;

  std::int64_t line_count = 0;
  // True when line_count came from the lock file's record: the copy pass
  // then counts the lines and looks for NUL bytes itself.
  bool count_from_record = false;
  std::int64_t line_number = 0;  // 1-based; 0 until settled

  Rewrite rewrite;
  // True once the rewrite is made where the list is known to lie on a
  // shared file system's FUSE client (platform.h, TakeForSharedFuseClient).
  bool on_shared_fuse_client = false;
  CopiedList copied;
  // What the names of the path file and the name file named before the
  // temporary file was made (no identity where they named nothing), kept
  // for their opening.
  platform::ResultPlace result_places[2];

  // The chosen line as the rest of the run uses it: the list's bytes, or
  // for a UTF-16 list the line in UTF-8.
  std::string chosen_line;
};

#endif  // PICKLINE_SRC_TURN_H_
