// Writing below a checked directory: see place.hpp.
#include "transfer/place.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <random>

namespace kestrin::workspace::place {

DirFd::~DirFd() {
    if (fd >= 0) ::close(fd);
}

void DirFd::reset(int nfd) {
    if (fd >= 0) ::close(fd);
    fd = nfd;
}

int identify(int fd, Root &root) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    root.dev = st.st_dev;
    root.ino = st.st_ino;
    return 0;
}

std::string where_is(int fd, const std::string &fd_names) {
    char buf[PATH_MAX + 1];
    const std::string link = fd_names + "/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
    // A full buffer may be a cut name; a name that is not a path is none.
    if (n <= 0 || n >= PATH_MAX || buf[0] != '/') return "";
    return std::string(buf, static_cast<size_t>(n));
}

bool under(const std::string &path, const std::string &root) {
    if (root == "/") return !path.empty() && path[0] == '/';
    return path == root ||
           (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

namespace {

// Walks ".." from `fd` until the root's identity is met (inside) or the
// walk stands still at the top of the tree (outside). Each step opens the
// parent from the handle of the step before, so no name of the path is ever
// looked up again. Any failure on the way proves nothing: false.
bool walks_up_to(int fd, const Root &root) {
    if (!root.identified()) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    if (st.st_dev == root.dev && st.st_ino == root.ino) return true;
    DirFd cur;
    cur.reset(::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    // Deeper than any path a kernel can hold: a loop, or nothing to prove.
    for (int steps = 0; cur.fd >= 0 && steps < 16384; ++steps) {
        struct stat up;
        if (::fstat(cur.fd, &up) != 0) return false;
        if (up.st_dev == root.dev && up.st_ino == root.ino) return true;
        if (up.st_dev == st.st_dev && up.st_ino == st.st_ino) return false;  // "/" is its own parent
        st = up;
        cur.reset(::openat(cur.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    }
    return false;
}

}  // namespace

bool is_below(int fd, const Root &root) {
    if (!root.path.empty()) {
        const std::string real = where_is(fd, root.fd_names);
        if (!real.empty()) return under(real, root.path);
    }
    return walks_up_to(fd, root);
}

int open_below(int parent, const std::string &name, bool create, const Root &root, int &err, bool &escaped) {
    err = 0;
    escaped = false;
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;
    int fd = ::openat(parent, name.c_str(), flags | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT && create) {
        if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
            err = errno;
            return -1;
        }
        fd = ::openat(parent, name.c_str(), flags | O_NOFOLLOW);
    }
    if (fd >= 0) return fd;
    if (errno != ELOOP && errno != ENOTDIR) {
        err = errno;
        return -1;
    }
    // A link, or something that is no directory at all.
    fd = ::openat(parent, name.c_str(), flags);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    if (!is_below(fd, root)) {
        ::close(fd);
        escaped = true;
        return -1;
    }
    return fd;
}

int written_of(int fd, Written &out) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    return 0;
}

bool holds(int dirfd, const std::string &name, const Written &w) {
    struct stat st;
    return w.valid() && ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == w.dev &&
           st.st_ino == w.ino;
}

void remove_if_holds(int dirfd, const std::string &name, const Written &w) {
    if (holds(dirfd, name, w)) ::unlinkat(dirfd, name.c_str(), 0);
}

int place_in(int dirfd, const std::string &from, const Written &written, const std::string &name, const Root &root) {
    if (!is_below(dirfd, root)) return kEscaped;
    if (!holds(dirfd, from, written)) return ESTALE;
    return ::renameat(dirfd, from.c_str(), dirfd, name.c_str()) == 0 ? 0 : errno;
}

namespace {

std::string fresh_name() {
    static std::atomic<unsigned long long> counter{
        (static_cast<unsigned long long>(std::random_device{}()) << 32) ^ static_cast<unsigned long long>(::getpid())};
    unsigned long long z = counter.fetch_add(0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    char buf[32];
    std::snprintf(buf, sizeof buf, ".kestrin-%016llx", z);
    return buf;
}

}  // namespace

int NewFile::create(int dirfd) {
    dirfd_ = dirfd;
    for (int tries = 0; tries < 100; ++tries) {
        name_ = fresh_name();
        fd_ = ::openat(dirfd_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            const int err = written_of(fd_, written_);
            if (err) discard();
            return err;
        }
        if (errno != EEXIST) break;
    }
    const int err = errno;
    name_.clear();
    return err;
}

int NewFile::close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) {
        const int err = errno;
        discard();
        return err;
    }
    return 0;
}

int NewFile::place_as(const std::string &name, const Root &root) {
    const int rc = place_in(dirfd_, name_, written_, name, root);
    if (rc != 0) {
        discard();
        return rc;
    }
    name_.clear();
    return 0;
}

void NewFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Only our own file: whatever took its name is left alone.
    if (!name_.empty()) remove_if_holds(dirfd_, name_, written_);
    name_.clear();
}

}  // namespace kestrin::workspace::place
