/* A read-only FUSE pass-through that answers every request after a fixed
 * delay, as a share behind a slow link does. Each request sleeps in its own
 * worker thread (up to 128 at once), so requests sent together overlap as
 * they would on the wire. It counts the requests of each kind and the most in
 * flight at once, and writes them to the statistics file when unmounted.
 *
 * Listings come in two kinds: "plus" answers READDIRPLUS with each entry's
 * attributes (the kernel needs no status request afterwards), "names" answers
 * plain READDIR with names and file types only, so that every status is a
 * request of its own.
 *
 *   slowfs [--delay MS] [--listing plus|names] [--timeout S] [--threads N]
 *          [--stats FILE] SOURCE MOUNTPOINT
 *
 * The process stays in the foreground until the mount point is unmounted
 * (fusermount3 -u MOUNTPOINT) or it gets SIGINT or SIGTERM.
 */
#define FUSE_USE_VERSION 312
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <limits.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

/* What the command line sets. */
static struct {
    long delay_ns;
    int plus;       /* listings with attributes (READDIRPLUS) */
    double timeout; /* how long the kernel may keep entries and attributes */
    int threads;
    const char* stats;
    int root_fd; /* the source folder */
} opt = {.delay_ns = 1000000, .plus = 1, .timeout = 60, .threads = 128, .stats = NULL, .root_fd = -1};

/* Request counters, by kind. */
enum {
    R_LOOKUP,
    R_GETATTR,
    R_READLINK,
    R_OPENDIR,
    R_READDIR,
    R_RELEASEDIR,
    R_OPEN,
    R_READ,
    R_RELEASE,
    R_STATFS,
    R_KINDS
};
static const char* const kind_names[R_KINDS] = {"lookup",     "getattr", "readlink", "opendir", "readdir",
                                                "releasedir", "open",    "read",     "release", "statfs"};
static atomic_long counts[R_KINDS];
static atomic_int in_flight, most_in_flight;

/* Starts a request: counts it, then waits the delay. */
static void begin(int kind) {
    atomic_fetch_add(&counts[kind], 1);
    int now = atomic_fetch_add(&in_flight, 1) + 1;
    int most = atomic_load(&most_in_flight);
    while (now > most && !atomic_compare_exchange_weak(&most_in_flight, &most, now)) {
    }
    struct timespec wait = {opt.delay_ns / 1000000000, opt.delay_ns % 1000000000};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

/* Ends a request, once answered. */
static void end(void) {
    atomic_fetch_sub(&in_flight, 1);
}

/* A node the kernel knows: its path under the source folder ("." for the
 * top), kept until the kernel forgets every lookup of it. Nodes are not
 * shared between lookups of the same file; the kernel copes with that. */
struct node {
    char* path;
    atomic_ulong lookups;
};
static struct node root_node = {.path = ".", .lookups = 1};

static struct node* node_of(fuse_ino_t ino) {
    return ino == FUSE_ROOT_ID ? &root_node : (struct node*)(uintptr_t)ino;
}

static char* child_path(fuse_ino_t parent, const char* name) {
    const char* base = node_of(parent)->path;
    char* path;
    if (strcmp(base, ".") == 0) return strdup(name);
    return asprintf(&path, "%s/%s", base, name) < 0 ? NULL : path;
}

/* Looks NAME up in PARENT and fills E with a new node. 0 or an errno. */
static int do_lookup(fuse_ino_t parent, const char* name, struct fuse_entry_param* e) {
    memset(e, 0, sizeof *e);
    char* path = child_path(parent, name);
    if (!path) return ENOMEM;
    if (fstatat(opt.root_fd, path, &e->attr, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        free(path);
        return err;
    }
    struct node* n = malloc(sizeof *n);
    if (!n) {
        free(path);
        return ENOMEM;
    }
    n->path = path;
    atomic_init(&n->lookups, 1);
    e->ino = (fuse_ino_t)(uintptr_t)n;
    e->attr_timeout = opt.timeout;
    e->entry_timeout = opt.timeout;
    return 0;
}

static void forget_one(fuse_ino_t ino, uint64_t nlookup) {
    if (ino == FUSE_ROOT_ID) return;
    struct node* n = node_of(ino);
    if (atomic_fetch_sub(&n->lookups, nlookup) == nlookup) {
        free(n->path);
        free(n);
    }
}

static void sf_init(void* userdata, struct fuse_conn_info* conn) {
    (void)userdata;
    if (opt.plus) {
        conn->want |= FUSE_CAP_READDIRPLUS;
        conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    } else {
        conn->want &= ~(FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO);
    }
    /* Read-ahead and other background requests may overlap as much as the
     * others. */
    conn->max_background = (unsigned)opt.threads;
    conn->congestion_threshold = (unsigned)opt.threads;
}

static void sf_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    begin(R_LOOKUP);
    struct fuse_entry_param e;
    int err = do_lookup(parent, name, &e);
    if (err)
        fuse_reply_err(req, err);
    else
        fuse_reply_entry(req, &e);
    end();
}

static void sf_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    forget_one(ino, nlookup);
    fuse_reply_none(req);
}

static void sf_forget_multi(fuse_req_t req, size_t count, struct fuse_forget_data* forgets) {
    for (size_t i = 0; i < count; i++) forget_one(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

static void sf_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    (void)fi;
    begin(R_GETATTR);
    struct stat st;
    if (fstatat(opt.root_fd, node_of(ino)->path, &st, AT_SYMLINK_NOFOLLOW) != 0)
        fuse_reply_err(req, errno);
    else
        fuse_reply_attr(req, &st, opt.timeout);
    end();
}

static void sf_readlink(fuse_req_t req, fuse_ino_t ino) {
    begin(R_READLINK);
    char buf[PATH_MAX + 1];
    ssize_t n = readlinkat(opt.root_fd, node_of(ino)->path, buf, sizeof buf - 1);
    if (n < 0) {
        fuse_reply_err(req, errno);
    } else {
        buf[n] = '\0';
        fuse_reply_readlink(req, buf);
    }
    end();
}

/* An open listing: the stream, the entry read but not yet handed over, and
 * the offset it stands at. */
struct listing {
    DIR* dir;
    struct dirent* entry;
    off_t offset;
};

static void sf_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    begin(R_OPENDIR);
    struct listing* l = calloc(1, sizeof *l);
    int fd = openat(opt.root_fd, node_of(ino)->path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!l || fd < 0 || !(l->dir = fdopendir(fd))) {
        int err = l ? errno : ENOMEM;
        if (fd >= 0) close(fd);
        free(l);
        fuse_reply_err(req, err);
    } else {
        fi->fh = (uint64_t)(uintptr_t)l;
        fuse_reply_open(req, fi);
    }
    end();
}

static void sf_readdir_any(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                           struct fuse_file_info* fi, int plus) {
    begin(R_READDIR);
    struct listing* l = (struct listing*)(uintptr_t)fi->fh;
    char* buf = malloc(size);
    size_t used = 0;
    int err = buf ? 0 : ENOMEM;
    if (!err && offset != l->offset) {
        seekdir(l->dir, offset);
        l->entry = NULL;
        l->offset = offset;
    }
    while (!err) {
        if (!l->entry) {
            errno = 0;
            l->entry = readdir(l->dir);
            if (!l->entry) {
                err = errno;
                break;
            }
        }
        const char* name = l->entry->d_name;
        off_t next = l->entry->d_off;
        size_t added;
        if (plus) {
            struct fuse_entry_param e = {0};
            int dots = strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
            if (dots) {
                e.attr.st_ino = l->entry->d_ino;
                e.attr.st_mode = (mode_t)l->entry->d_type << 12;
            } else if ((err = do_lookup(ino, name, &e)) != 0) {
                break;
            }
            added = fuse_add_direntry_plus(req, buf + used, size - used, name, &e, next);
            if (added > size - used) {
                if (!dots) forget_one(e.ino, 1);
                break;
            }
        } else {
            struct stat st = {.st_ino = l->entry->d_ino, .st_mode = (mode_t)l->entry->d_type << 12};
            added = fuse_add_direntry(req, buf + used, size - used, name, &st, next);
            if (added > size - used) break;
        }
        used += added;
        l->entry = NULL;
        l->offset = next;
    }
    /* An error after some entries: hand those over, the next call reports it. */
    if (err && used == 0)
        fuse_reply_err(req, err);
    else
        fuse_reply_buf(req, buf, used);
    free(buf);
    end();
}

static void sf_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info* fi) {
    sf_readdir_any(req, ino, size, offset, fi, 0);
}

static void sf_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                           struct fuse_file_info* fi) {
    sf_readdir_any(req, ino, size, offset, fi, 1);
}

static void sf_releasedir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    (void)ino;
    begin(R_RELEASEDIR);
    struct listing* l = (struct listing*)(uintptr_t)fi->fh;
    closedir(l->dir);
    free(l);
    fuse_reply_err(req, 0);
    end();
}

static void sf_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    begin(R_OPEN);
    if ((fi->flags & O_ACCMODE) != O_RDONLY) {
        fuse_reply_err(req, EROFS);
    } else {
        int fd = openat(opt.root_fd, node_of(ino)->path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            fuse_reply_err(req, errno);
        } else {
            fi->fh = (uint64_t)fd;
            fuse_reply_open(req, fi);
        }
    }
    end();
}

static void sf_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info* fi) {
    (void)ino;
    begin(R_READ);
    char* buf = malloc(size ? size : 1);
    ssize_t n = buf ? pread((int)fi->fh, buf, size, offset) : -1;
    if (n < 0)
        fuse_reply_err(req, buf ? errno : ENOMEM);
    else
        fuse_reply_buf(req, buf, (size_t)n);
    free(buf);
    end();
}

static void sf_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    (void)ino;
    begin(R_RELEASE);
    close((int)fi->fh);
    fuse_reply_err(req, 0);
    end();
}

static void sf_statfs(fuse_req_t req, fuse_ino_t ino) {
    (void)ino;
    begin(R_STATFS);
    struct statvfs st;
    if (fstatvfs(opt.root_fd, &st) != 0)
        fuse_reply_err(req, errno);
    else
        fuse_reply_statfs(req, &st);
    end();
}

static const struct fuse_lowlevel_ops ops = {
    .init = sf_init,
    .lookup = sf_lookup,
    .forget = sf_forget,
    .forget_multi = sf_forget_multi,
    .getattr = sf_getattr,
    .readlink = sf_readlink,
    .opendir = sf_opendir,
    .readdir = sf_readdir,
    .readdirplus = sf_readdirplus,
    .releasedir = sf_releasedir,
    .open = sf_open,
    .read = sf_read,
    .release = sf_release,
    .statfs = sf_statfs,
};

/* "kind count" lines, then the total and the most in flight at once. */
static void write_stats(void) {
    if (!opt.stats) return;
    FILE* f = fopen(opt.stats, "w");
    if (!f) {
        perror(opt.stats);
        return;
    }
    long total = 0;
    for (int k = 0; k < R_KINDS; k++) {
        fprintf(f, "%s %ld\n", kind_names[k], atomic_load(&counts[k]));
        total += atomic_load(&counts[k]);
    }
    fprintf(f, "requests %ld\nmost_in_flight %d\n", total, atomic_load(&most_in_flight));
    fclose(f);
}

static void usage(const char* argv0) {
    fprintf(stderr,
            "usage: %s [--delay MS] [--listing plus|names] [--timeout S] [--threads N] [--stats FILE] "
            "SOURCE MOUNTPOINT\n",
            argv0);
    exit(2);
}

int main(int argc, char** argv) {
    const char* operands[2];
    int n_operands = 0;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : NULL;
        if (strncmp(a, "--", 2) != 0) {
            if (n_operands == 2) usage(argv[0]);
            operands[n_operands++] = a;
            continue;
        }
        if (!value) usage(argv[0]);
        i++;
        if (strcmp(a, "--delay") == 0)
            opt.delay_ns = (long)(strtod(value, NULL) * 1e6);
        else if (strcmp(a, "--listing") == 0 && (strcmp(value, "plus") == 0 || strcmp(value, "names") == 0))
            opt.plus = strcmp(value, "plus") == 0;
        else if (strcmp(a, "--timeout") == 0)
            opt.timeout = strtod(value, NULL);
        else if (strcmp(a, "--threads") == 0)
            opt.threads = atoi(value);
        else if (strcmp(a, "--stats") == 0)
            opt.stats = value;
        else
            usage(argv[0]);
    }
    if (n_operands != 2 || opt.delay_ns < 0 || opt.threads < 1) usage(argv[0]);
    opt.root_fd = open(operands[0], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opt.root_fd < 0) {
        perror(operands[0]);
        return 1;
    }

    char* fuse_argv[] = {argv[0], "-o", "ro,fsname=slowfs,subtype=slowfs", NULL};
    struct fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
    struct fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, NULL);
    if (!se) return 1;
    int rc = 1;
    if (fuse_set_signal_handlers(se) == 0) {
        if (fuse_session_mount(se, operands[1]) == 0) {
            struct fuse_loop_config* loop = fuse_loop_cfg_create();
            fuse_loop_cfg_set_max_threads(loop, (unsigned)opt.threads);
            fuse_loop_cfg_set_idle_threads(loop, (unsigned)opt.threads);
            rc = fuse_session_loop_mt(se, loop) != 0;
            fuse_loop_cfg_destroy(loop);
            fuse_session_unmount(se);
        }
        fuse_remove_signal_handlers(se);
    }
    fuse_session_destroy(se);
    write_stats();
    return rc;
}
