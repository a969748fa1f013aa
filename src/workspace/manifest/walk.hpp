// The capped, pruning directory walk behind the manifest.
#pragma once

#include "manifest/ignore.hpp"
#include "manifest/pathmake.hpp"

#include <cstdint>
#include <memory>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrin::workspace {

// Raises WorkspaceTooLargeError for the cap and the relative path of the
// file that crossed it.
[[noreturn]] void raise_too_large(py::handle cap, py::handle rel);

// One walk: top-down, depth-first pre-order in listing order (the order of
// os.walk), ignored directories pruned before descent, ignored files and
// (unless followed) symbolic links skipped, each yielded file's size added to
// a shared counter list and checked against the cap.
class TreeWalk {
  public:
    // Checks the arguments; lists nothing yet.
    TreeWalk(py::object root, py::object base_rel, py::object ignore, bool follow_symlinks, py::object cap_bytes,
             py::object accumulated);
    ~TreeWalk();

    // The next (file path, relative path); false at the end. A raised error
    // ends the walk.
    bool next(py::object &path, py::object &rel) { return next(path, rel, nullptr, nullptr); }
    // The same, also giving the file's status (links followed) and
    // str(path), for the caller that hashes the files next.
    bool next(py::object &path, py::object &rel, struct stat *st_out, py::object *path_str);

    // One file of a batch: what next() gives, with its status and str(path).
    struct Found {
        py::object path, rel, text;
        struct stat st;
    };
    // The next files of the walk, in walk order, at most about `max` of them:
    // the same files, counted the same way, as that many calls of next(),
    // but with their status queries made on up to `threads` threads with the
    // GIL released. False once the walk is over (`out` may still hold
    // files). When a file crosses the cap, `out` holds the files before it and
    // raise_crossing() raises the cap error for the caller to hand them on
    // first.
    bool next_batch(std::vector<Found> &out, size_t max, long long threads);
    bool crossed() const { return static_cast<bool>(crossing_rel_); }
    // A directory name held a backslash (it becomes "/" in relative paths,
    // so two files may share one).
    bool backslash_dirs() const { return backslash_dirs_; }
    [[noreturn]] void raise_crossing();

  private:
    struct Entry;
    struct Dir;
    // A file waiting for its status query.
    struct Candidate {
        std::shared_ptr<Dir> dir;
        const Entry *entry;
        py::object rel;
        struct stat st;
        bool ok;
    };
    // One batch of files whose status queries run on other threads (never
    // touching the interpreter) while the walk lists the next directories.
    struct StatBatch {
        std::vector<Candidate> items;
        std::thread runner;
        StatBatch() = default;
        StatBatch(const StatBatch &) = delete;
        StatBatch &operator=(const StatBatch &) = delete;
        ~StatBatch();
        void launch(long long threads);
        void wait();  // releases the GIL while it waits
        void run(long long threads);
    };
    std::unique_ptr<StatBatch> collect(size_t max);
    void abandon();
    std::unique_ptr<StatBatch> pending_;

    struct Entry {
        std::string name;  // bytes as listed
        py::object name_str;
        unsigned char type;
    };
    // The (device, inode) of each directory on the way down to one being
    // walked: a directory found on its own chain is a cycle.
    struct Chain {
        std::pair<uint64_t, uint64_t> key;
        std::shared_ptr<const Chain> up;
    };
    struct Dir {
        Dir() = default;
        Dir(const Dir &) = delete;
        Dir &operator=(const Dir &) = delete;
        ~Dir();
        std::string fs_path;   // bytes path of the directory
        py::object dirpath;    // str path of the directory, os.path.join style
        py::object path_obj;   // Path(dirpath), made when first needed
        py::object path_str;   // str(path_obj) plus "/" (or "" for "."), made when first needed
        std::unique_ptr<ChildPaths> children;
        std::unique_ptr<ChildPaths> from_parent;  // made by the parent, taken by prepare_paths
        py::object rel_prefix; // relative path of the directory plus "/" (or "")
        cp_string norm;        // normalised relative path of the directory
        std::vector<char> inherited;
        int fd = -1;
        std::vector<Entry> files;
        size_t next_file = 0;
        std::vector<Entry> subdirs;  // kept after pruning
        std::shared_ptr<const Chain> above;  // the directories above (links followed only)
        std::shared_ptr<const Chain> chain;  // this directory and those above
    };

    void start();
    bool open_next_dir();
    void close_current();
    // `is_dir`: the entry is a directory (anchored "x/" patterns match only those).
    bool ignored(const Dir &dir, const Entry &e, py::object &rel_out, cp_string &norm_out, size_t &tail_out,
                 bool is_dir);
    // The entry is a symbolic link (to anything, or dangling).
    static bool is_link(int dirfd, const Entry &e);
    void count_and_check(Py_ssize_t size, const py::object &rel);
    // Adds the size to the counter; true when the total is now over the cap.
    bool count(Py_ssize_t size);
    // Pushes the kept subdirectories of `d`, to be visited next in listing order.
    void descend(Dir &d);
    // Makes the directory's path object and the helpers for its files' paths.
    void prepare_paths(Dir &d);
    void warn_not_regular(Dir &d, const Entry &e);
    py::object crossing_rel_;

    py::object root_, base_rel_, ignore_, cap_, accumulated_;
    bool follow_;
    bool backslash_dirs_ = false;
    bool started_ = false;
    bool finished_ = false;
    std::shared_ptr<const IgnoreSet> rules_;
    std::vector<std::unique_ptr<Dir>> stack_;  // directories still to list
    std::shared_ptr<Dir> current_;              // shared with a batch still being stat'ed
    cp_string scratch_;
};

}  // namespace kestrin::workspace
