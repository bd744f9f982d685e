#include "engine/runtime/wal_decision.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <utility>
#include <vector>

#include "base/file_identity.h"
#include "base/fnv1a.h"
#include "base/kept_descriptors.h"
#include "base/strings.h"

namespace tarnel::engine {

namespace {

// The name in `folder` of the file `file`, if it is there.
std::optional<std::string> name_in_folder(const std::string& folder,
                                          const base::FileIdentity& file) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::optional<std::string> found;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_ino != file.inode) continue;
    const std::string path = (folder == "/" ? "/" : folder + "/") + entry->d_name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == file.device &&
        st.st_ino == file.inode) {
      found = path;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// What the record says the log was written for. The device and inode only name the file: a file
// carried elsewhere, or mounted under another device number, has others.
std::string owner_text(const std::optional<WalOwner>& owner, const std::string& folder) {
  if (!owner) return "a database file the engine has no record of";
  const std::string id = "device " + std::to_string(owner->file.device) + ", inode " +
                         std::to_string(owner->file.inode);
  if (auto name = name_in_folder(folder, owner->file)) return "the database file now at " + *name;
  return "the database file that had " + id + ", which is no longer in " + folder;
}

EngineError refusal(const std::string& wal, const std::string& database, const std::string& what,
                    const std::string& todo) {
  return EngineError::io(IoError{EEXIST, "refusing to open " + database + ": " + wal +
                                             " is a write-ahead log left " + what +
                                             "; nothing was changed. " + todo});
}

// What moving the log aside gives up, and how to keep it.
std::string gives_up(const std::string& wal) {
  return "Moving " + wal +
         " aside (and the -shm beside it) gives up every write acknowledged since the log was "
         "last folded into its file: those writes are in the log alone. ";
}

std::string move_aside(const std::string& wal, const std::string& database) {
  return gives_up(wal) + "To open " + database + " as it is, move " + wal +
         " aside; to keep those writes, " +
         "put the log beside the file it belongs to, under that file's name with \"-wal\" " +
         "appended, and open that file once (a copy of the file, byte for byte, serves as well)";
}

// When the decision cannot open the database file: the open goes on as before (SQLite meets the
// same, and says why), unless no descriptor was left for it, which ends the open before the lock
// file's record can be replaced by one that was never judged.
EngineStatus cannot_tell(const std::string& path) {
  const int e = errno;
  if (e != EMFILE && e != ENFILE) return {};
  return base::err(EngineError::io(io_error_from_errno(e, "failed to open database file " + path)));
}

std::string read_lock_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[512];
  ssize_t n;
  while (out.size() < 4096 && (n = ::read(fd, buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
  ::close(fd);  // a lock file holds only flocks, which go with their own descriptor
  return out;
}

// The refusals, one for each way a log comes to lie beside a file it was not written for.

EngineError no_file_at_the_name(const std::string& wal, const std::string& database,
                                const std::string& written_for) {
  return refusal(wal, database,
                 "for " + written_for + ", and no file is at " + database +
                     " (an open would make a new, empty database there and delete the log)",
                 move_aside(wal, database));
}

// How to keep the writes of a log found beside another file: put `its_file` back at `database`
// (after `first`, when given), open it once, then put `this_file` in place.
std::string keep_them(const std::string& its_file, const std::string& database,
                      const std::string& first, const std::string& this_file) {
  return "To keep those writes, put " + its_file + " (or a copy of it, byte for byte) back at " +
         database + first + " and open it once with the log beside it, which folds the log " +
         "into it; then put " + this_file + " in place";
}

EngineError written_after_the_clean_close(const std::string& wal, const std::string& database) {
  return refusal(
      wal, database,
      "beside a file that its last engine closed with no log left, and this is that file as the "
      "close left it (the lock file's mark tells it by its size and content), so the log was "
      "written for another file: one whose process ended without closing, before this file was "
      "put back at its name (a folder backup restored over the crashed folder, say), and an open "
      "would apply it to this file",
      gives_up(wal) + "To open the file as it is, move " + wal + " aside. " +
          keep_them("the file the log was written for", database, "", "this file back") +
          ". If another program wrote into this file since the engine closed it and the log is "
          "that program's, remove " +
          database + ".lock (with no process using the file) and open again");
}

// `what`: which file the record tells, and how this one differs from it.
EngineError written_for_what_the_record_tells(const std::string& wal, const std::string& database,
                                              const std::string& what, const std::string& differs) {
  return refusal(wal, database,
                 what + " (" + differs + "), and an open would apply it to what is there now",
                 gives_up(wal) + "If a backup was put in place and those writes are to go, move " +
                     wal + " aside to open the backup as it is. " +
                     keep_them("the file the engine left", database, "", "the backup"));
}

EngineError written_beside_an_earlier_releases_lock_file(const std::string& wal,
                                                         const std::string& database) {
  const std::string lock = database + ".lock";
  return refusal(
      wal, database,
      "by this release (its page 1 carries an open id other than this file's, which the release "
      "before never writes) beside a lock file that holds a process id alone, as the release "
      "before leaves it and this one never does: the log was written for another file, one "
      "whose process ended without closing before this file and its lock file were put back (a "
      "folder backup the release before took, restored over the crashed folder, say), and an "
      "open would apply it to this file",
      gives_up(wal) + "To open the file as it is, move " + wal + " and " + database +
          "-shm aside. " +
          keep_them("the file the log was written for", database,
                    ", remove " + lock + " (with no process using the file),", "this file back") +
          ". If this file is the one the log was written for, remove " + lock +
          " (with no process using the file) and open again");
}

EngineError beside_a_link(const std::string& beside_link, const std::string& link,
                          const std::string& resolved, const std::string& written_for) {
  return refusal(
      beside_link, link,
      "beside the symbolic link " + link + " for " + written_for + "; the link leads to " +
          resolved + ", and no open of it would ever read that log",
      gives_up(beside_link) + "If " + resolved +
          " is the file the log was written for, moved there while no engine had it "
          "open, move " +
          beside_link + " to " + resolved +
          "-wal and open again, which keeps them; otherwise move " + beside_link + " aside");
}

// Looks at the database file at `path` once: opens it read-only, asks `judge` for the refusal,
// if any, and closes it sparing the record locks another SQLite copy in the process may hold on
// it. A file that cannot be opened is as cannot_tell says.
EngineStatus judge_the_file(const std::string& path,
                            const std::function<std::optional<EngineError>(int fd)>& judge) {
  const int fd = base::open_closed_in_forked_child(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return cannot_tell(path);
  std::optional<EngineError> refused = judge(fd);
  base::close_sparing_record_locks(fd);
  if (refused) return base::err(std::move(*refused));
  return {};
}

// The open id (write_open_id) the file open as `fd` holds, and those of the images of page 1 in
// the current run of the log at `wal`.
struct OpenIds {
  std::optional<uint32_t> file;  // none: the file is too short to hold one
  std::vector<uint32_t> log;
  // Whether an image of page 1 in the log carries another id than the file's.
  bool log_holds_another() const {
    return file && std::any_of(log.begin(), log.end(), [&](uint32_t id) { return id != *file; });
  }
};

OpenIds open_ids_of(int fd, const std::string& wal) {
  OpenIds ids;
  unsigned char bytes[4];
  if (read_fully_at(fd, bytes, sizeof bytes, kOpenIdAt)) ids.file = big_endian(bytes);
  ids.log = read_wal_run(wal, [](int64_t) { return std::vector<uint32_t>{}; }).open_ids;
  return ids;
}

// Whether a lock file holds a process id and nothing else, as the release before the record
// leaves it at every open: this release ends the holder's line with a newline, whatever follows.
bool holds_a_process_id_alone(std::string_view content) {
  return !content.empty() &&
         std::all_of(content.begin(), content.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool holds_as_recorded(int fd, const WalOwner& owner) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_size != owner.size) return false;
  for (const FileRange& r : owner.ranges)
    if (hash_of_range(fd, r.offset, r.length) != r.hash) return false;
  return true;
}

std::optional<std::string> differs_from(int fd, const WalOwner& owner, const std::string& wal) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return "it cannot be looked at";
  const int64_t size = st.st_size;
  // What to look at: the recorded ranges, and, in a file longer than recorded, its first page past
  // the recorded end and its last page (docs/file-custody.md, "The decision at open").
  struct Look {
    int64_t offset = 0;
    int64_t length = 0;
    std::optional<uint64_t> recorded;
    std::optional<uint64_t> now;
  };
  std::vector<Look> looks;
  for (const FileRange& r : owner.ranges) {
    Look look{r.offset, r.length, r.hash, std::nullopt};
    if (r.offset + r.length <= size) look.now = hash_of_range(fd, r.offset, r.length);
    looks.push_back(look);
  }
  if (size == owner.size &&
      std::all_of(looks.begin(), looks.end(), [](const Look& l) { return l.now == l.recorded; }))
    return std::nullopt;  // as recorded

  // Else the file may be as a checkpoint of the log left it: each page it wrote holds one of the
  // log's versions; past the recorded end it made the file longer, and at its end it cut the file
  // to the length of the log's last commit. The page size is the log's own, known once its header
  // is read.
  int64_t page = 0;
  const auto page_number = [&](const Look& look) -> uint32_t {
    return page > 0 && look.length == page && look.offset % page == 0
               ? static_cast<uint32_t>(look.offset / page + 1)
               : 0;
  };
  const WalRun log = read_wal_run(wal, [&](int64_t page_size) {
    page = page_size;
    if (size > owner.size && size % page == 0) {
      const std::vector<unsigned char> zeros(static_cast<size_t>(page), 0);
      const uint64_t unwritten = base::fnv1a64(zeros.data(), zeros.size());
      for (const int64_t at : {owner.size / page * page, size - page})
        looks.push_back({at, page, unwritten, hash_of_range(fd, at, page)});
    }
    std::vector<uint32_t> wanted;
    for (const Look& look : looks) wanted.push_back(page_number(look));
    return wanted;
  });
  const bool cut_by_the_log = page > 0 && size % page == 0 && size / page == log.last_commit_length;
  const bool grown =
      page > 0 && size > owner.size && size % page == 0 && size / page <= log.highest_page;
  if (size != owner.size && !cut_by_the_log && !grown) {
    return "it is " + std::to_string(size) + " bytes long; the engine left it " +
           std::to_string(owner.size) + " bytes long, and no checkpoint of the log makes it so";
  }
  for (const Look& look : looks) {
    if (look.offset + look.length > size && cut_by_the_log) continue;  // cut away
    if (look.now && look.now == look.recorded) continue;
    const uint32_t number = page_number(look);
    if (look.now && number != 0 &&
        std::find(log.versions.begin(), log.versions.end(), std::make_pair(number, *look.now)) !=
            log.versions.end())
      continue;
    return "its bytes " + std::to_string(look.offset) + " to " +
           std::to_string(look.offset + look.length - 1) +
           " are neither what the engine left there nor any version of them in the log";
  }
  return std::nullopt;
}

EngineStatus refuse_a_log_of_another_file(const std::string& given, const std::string& resolved,
                                          std::string_view lock_content) {
  const std::string wal = resolved + "-wal";
  const std::string folder = base::folder_of(resolved);
  if (wal_holds_frames(wal)) {
    const std::optional<WalOwner> owner = parse_wal_owner(lock_content);
    struct stat st{};
    if (::lstat(resolved.c_str(), &st) != 0) {
      if (errno != ENOENT) return {};  // cannot tell: the open goes on as before
      return base::err(no_file_at_the_name(wal, resolved, owner_text(owner, folder)));
    }
    if (owner && owner->closed) {
      // A clean close left this very file with no log, and no connection uses it now: the log
      // was written for another file. A file changed since (another program wrote it) is not
      // the marked one, and the mark tells nothing of it. Written on top of this file by another
      // program, the log carries this file's page 1 with its open id and no other; a log an
      // engine wrote after opening the file carries the id that open wrote, or no page 1 at all
      // (docs/file-custody.md).
      const auto beside_the_mark = [&](int fd) -> std::optional<EngineError> {
        if (!holds_as_recorded(fd, *owner) || another_connection_uses(fd)) return std::nullopt;
        const OpenIds ids = open_ids_of(fd, wal);
        if (ids.file && !ids.log.empty() && !ids.log_holds_another()) return std::nullopt;
        return written_after_the_clean_close(wal, resolved);
      };
      TARNEL_TRY(judge_the_file(resolved, beside_the_mark));
    } else if (owner) {
      const auto beside_the_record = [&](int fd) -> std::optional<EngineError> {
        const std::optional<std::string> differs = differs_from(fd, *owner, wal);
        if (!differs) return std::nullopt;
        // The identity only chooses the words: the same inode was written over (a copy over the
        // name), another one was put in its place.
        const bool same_inode = owner->file == base::FileIdentity{st.st_dev, st.st_ino};
        return written_for_what_the_record_tells(
            wal, resolved,
            same_inode
                ? "for this file as it was before something else was written into it"
                : "for " + owner_text(owner, folder) + ", not for the file now at " + resolved,
            *differs);
      };
      TARNEL_TRY(judge_the_file(resolved, beside_the_record));
    } else if (holds_a_process_id_alone(lock_content)) {
      // The lock file is as the release before the record leaves it, which never writes an
      // open id; this release's own lock files never hold a process id alone. A log whose run
      // carries another open id than the file's was written by this release, for another file.
      const auto beside_an_earlier_lock_file = [&](int fd) -> std::optional<EngineError> {
        if (another_connection_uses(fd) || !open_ids_of(fd, wal).log_holds_another())
          return std::nullopt;
        return written_beside_an_earlier_releases_lock_file(wal, resolved);
      };
      TARNEL_TRY(judge_the_file(resolved, beside_an_earlier_lock_file));
    }
  }
  // A symbolic link at the given name: its -wal, left beside the link, is not beside the file the
  // link leads to, where every open looks.
  if (given != resolved) {
    const std::string beside_link = given + "-wal";
    if (!base::same_file(base::identity_of(beside_link), base::identity_of(wal)) &&
        wal_holds_frames(beside_link)) {
      const std::optional<WalOwner> owner = parse_wal_owner(read_lock_file(given + ".lock"));
      return base::err(
          beside_a_link(beside_link, given, resolved, owner_text(owner, base::folder_of(given))));
    }
  }
  return {};
}

}  // namespace tarnel::engine
