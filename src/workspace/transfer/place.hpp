// Writing below a checked directory.
//
// Every file a download creates gets its place here: an artifact's ".part"
// beside its destination, and each member of a directory artifact. A
// directory is only ever reached from an open one, a component at a time,
// and proven, once open, still below the directory it must stay in; a file
// is made new in its directory and renamed onto its name through that same
// handle, and only while that name still holds the very file written. So
// whatever already sits at a destination (a file, a link, a second name of a
// file elsewhere, a FIFO) is replaced, never opened or followed; whatever
// takes one of our names meanwhile is never renamed onto a destination; and
// a directory swapped for a link after a check leads nowhere else.
//
// Nothing here needs the interpreter: call it with the GIL released.
#pragma once

#include <sys/types.h>

#include <string>

namespace kestrin::workspace::place {

// An open directory, closed on scope exit.
struct DirFd {
    int fd = -1;
    DirFd() = default;
    DirFd(const DirFd &) = delete;
    DirFd &operator=(const DirFd &) = delete;
    ~DirFd();
    void reset(int nfd);
};

// The directory everything of one call must stay below.
struct Root {
    std::string path;      // as the kernel names it (or as resolved); may be empty
    dev_t dev = 0;         // its identity, which the proof without names walks up to
    ino_t ino = 0;
    std::string fd_names;  // the directory where the kernel names open descriptors
    bool identified() const { return ino != 0; }
};

// Takes the root's identity from an open descriptor of it: 0 or an errno.
int identify(int fd, Root &root);

// Where the kernel says the open directory `fd` is, looked up in `fd_names`;
// empty when it cannot tell (no such directory, a path longer than PATH_MAX).
std::string where_is(int fd, const std::string &fd_names);

// `path` is `root` or lies below it, by their text.
bool under(const std::string &path, const std::string &root);

// The open directory `fd` lies below `root` (or is it). Proven from the
// kernel's name for it when it has one, else by walking ".." from the handle
// until the root's identity is met; false whenever it cannot be proven.
bool is_below(int fd, const Root &root);

// Opens the directory `name` inside the open directory `parent`, creating it
// (mode 0777 less the umask) when `create` and it is missing. A directory
// itself, not a link, is one below `parent` and taken as it is; a link there
// is followed only where it stays below `root`; anything else that is not a
// directory is refused (ENOTDIR) without being opened, so a FIFO there cannot
// block. The new descriptor, or -1 with `err` set, or with `escaped` when it
// leads out (or cannot be proven to stay in).
int open_below(int parent, const std::string &name, bool create, const Root &root, int &err, bool &escaped);

// The file an open descriptor is, by device and inode.
struct Written {
    dev_t dev = 0;
    ino_t ino = 0;
    bool valid() const { return ino != 0; }
};
int written_of(int fd, Written &out);  // 0 or an errno

// `name` in the open directory `dirfd` is still the file `w` (itself, not a link to it).
bool holds(int dirfd, const std::string &name, const Written &w);

// Removes `name` from `dirfd` only while it is still the file `w`.
void remove_if_holds(int dirfd, const std::string &name, const Written &w);

constexpr int kEscaped = -2;

// Renames `from` onto `name`, both in the open directory `dirfd`, which must
// still lie below `root` (a directory moved away after it was opened gets
// nothing), and only while `from` still holds the file written (`written`):
// whatever took that name meanwhile is never placed (ESTALE). What sits at
// `name` is replaced itself; a directory there is refused by the rename
// (EISDIR). 0, kEscaped or an errno.
int place_in(int dirfd, const std::string &from, const Written &written, const std::string &name, const Root &root);

// A file created exclusively in an open directory under a fresh name of its
// own, so never anything that was there before; removed again unless it was
// placed onto its destination. Syscalls only: safe to run at any unwinding.
class NewFile {
  public:
    NewFile() = default;
    ~NewFile() { discard(); }
    NewFile(const NewFile &) = delete;
    NewFile &operator=(const NewFile &) = delete;
    int create(int dirfd);  // 0 or an errno
    int fd() const { return fd_; }
    int close();  // 0 or an errno (the file is then gone)
    // Renamed onto `name` in its directory (see place_in); on failure the
    // file is removed.
    int place_as(const std::string &name, const Root &root);
    void discard();

  private:
    int dirfd_ = -1, fd_ = -1;
    std::string name_;
    Written written_;
};

}  // namespace kestrin::workspace::place
