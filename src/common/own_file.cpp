/*
 * Writes and reads files through descriptors alone. replace_with writes a uniquely named temporary
 * beside the target, renames it into place and can record its device and inode. append_to writes
 * only while that same regular, single-link file still stands at the path. read_single_link reads
 * such a file whole. The writers report failure as an errno value and the reader as false.
 */
#include "common/own_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kestrin::own_file {

namespace {

// Loops because write may take only part of the buffer; EINTR retries, and any other error returns
// its errno.
int write_all(int fd, const std::string &data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        off += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

int replace_with(const std::string &path, const std::string &data, Made *made) {
    if (made) *made = Made{};
    std::string tmpl = path + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    // mkostemp creates with O_CREAT|O_EXCL: a name that exists (a link
    // included) is never opened, so the file is a new one of our own.
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    int err = write_all(fd, data);
    struct stat st;
    // The file's identity is read before close, while the descriptor still names the new file.
    if (!err && made && ::fstat(fd, &st) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(name.data(), path.c_str()) != 0) err = errno;
    // Any failure after creation unlinks the temporary, whether or not its data was fully written.
    if (err) {
        ::unlink(name.data());
        return err;
    }
    if (made) *made = Made{st.st_dev, st.st_ino};
    return 0;
}

int append_to(const std::string &path, const std::string &data, const Made &made) {
    if (!made.valid()) return ESTALE;
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    struct stat st;
    int err = 0;
    if (::fstat(fd, &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_dev != made.dev || st.st_ino != made.ino) {
        err = ESTALE;
    } else {
        err = write_all(fd, data);
    }
    if (::close(fd) != 0 && !err) err = errno;
    return err;
}

bool read_single_link(const std::string &path, std::string &out) {
    out.clear();
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
    if (ok) {
        // A file that grows meanwhile is read to its end all the same.
        out.resize(static_cast<size_t>(st.st_size) + 1);
        size_t got = 0;
        while (true) {
            // A full buffer means the zero-length read that marks the end has not come yet, so
            // capacity doubles.
            if (got == out.size()) out.resize(out.size() * 2);
            ssize_t n = ::read(fd, out.data() + got, out.size() - got);
            if (n < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        // A read error empties the output.
        out.resize(ok ? got : 0);
    }
    ::close(fd);
    return ok;
}

}  // namespace kestrin::own_file
