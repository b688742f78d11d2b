/*
 * Extracts a zip archive, given as a path, a file descriptor or a copied buffer, into a
 * destination folder through libzip. A job is created, run, then freed. Run opens the archive from
 * whichever source the job holds and requires at least one entry. It then checks every entry's
 * name, path length and type before writing anything and creates the destination. Last it extracts
 * entries in index order, stopping at the first failure. Folder entries write nothing: folders
 * come from the parents of file paths. Progress and refusals go to standard output.
 */
#include "app/unzipper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/xmalloc.h"
#include "foundation/w_log.h"

#define UNZIPPER_LOG(fmt, ...) printf(W_LOG_POS_FMT fmt "\n", W_LOG_POS __VA_OPT__(, ) __VA_ARGS__)

static const size_t CHUNK_SIZE = 1048576;

struct unzipper_job {
    char* archive_path;
    int fd;  // a duplicate of the caller's, or -1
    uint8_t* data;
    uint64_t size;
    char* destination;
    zip_t* archive;
    zip_source_t* source;
    int64_t entry_count;
    uint8_t ok;
};

// Exactly one of archive_path and data must be given: the equality test rejects both and neither.
// A size of 0 still allocates one byte so the job holds a buffer.
unzipper_job* unzipper_job_create(const char* archive_path, const void* data, uint64_t size, const char* destination) {
    if ((archive_path != nullptr) == (data != nullptr) || !destination) return nullptr;
    auto* job = static_cast<unzipper_job*>(xcalloc(1, sizeof(unzipper_job)));
    job->fd = -1;
    job->archive_path = xstrdup(archive_path);
    if (data) {
        job->data = static_cast<uint8_t*>(xmalloc(size ? (size_t)size : 1));
        memcpy(job->data, data, (size_t)size);
        job->size = size;
    }
    job->destination = xstrdup(destination);
    return job;
}

unzipper_job* unzipper_job_create_from_fd(int fd, const char* destination) {
    if (fd < 0 || !destination) return nullptr;
    // The job's own close-on-exec copy lets the caller close its descriptor independently;
    // unzipper_job_free closes the copy unless libzip has taken it.
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return nullptr;
    auto* job = static_cast<unzipper_job*>(xcalloc(1, sizeof(unzipper_job)));
    job->fd = copy;
    job->destination = xstrdup(destination);
    return job;
}

void unzipper_job_free(unzipper_job* job) {
    if (!job) return;
    if (job->archive) zip_discard(job->archive);  // also frees the source it owns
    if (job->fd >= 0) close(job->fd);
    xfree(job->archive_path);
    xfree(job->data);
    xfree(job->destination);
    xfree(job);
}

static bool open_archive_from_file(unzipper_job* job) {
    int error = 0;
    job->archive = zip_open(job->archive_path, ZIP_RDONLY, &error);
    if (!job->archive) {
        UNZIPPER_LOG("zip_open failed");
        return false;
    }
    return true;
}

static bool open_archive_from_fd(unzipper_job* job) {
    int error = 0;
    // On success libzip owns the descriptor, so the job forgets it and free must not close it; on
    // failure the job keeps it and free closes it.
    job->archive = zip_fdopen(job->fd, 0, &error);
    if (!job->archive) {
        UNZIPPER_LOG("zip_fdopen failed");
        return false;
    }
    job->fd = -1;  // the archive owns it now
    return true;
}

static bool open_archive_from_buffer(unzipper_job* job) {
    zip_error_t error;
    zip_error_init(&error);
    // freep 0: libzip does not free job->data, which unzipper_job_free releases. If opening fails,
    // the source is freed here because no archive took it.
    job->source = zip_source_buffer_create(job->data, job->size, 0, &error);
    if (!job->source) {
        UNZIPPER_LOG("zip_source_buffer_create failed");
        zip_error_fini(&error);
        return false;
    }
    job->archive = zip_open_from_source(job->source, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (!job->archive) {
        UNZIPPER_LOG("zip_open_from_source failed");
        zip_source_free(job->source);
        job->source = nullptr;
        return false;
    }
    return true;  // the archive owns the source now
}

static bool count_entries(unzipper_job* job) {
    job->entry_count = zip_get_num_entries(job->archive, ZIP_FL_UNCHANGED);
    UNZIPPER_LOG("archive contains %lli entries", (long long)job->entry_count);
    // No entries, or -1 for an error, fails the job.
    return job->entry_count >= 1;
}

static bool is_separator(char c) { return c == '/' || c == '\\'; }

// The entry's path below the destination with "/" between folders; false (with the reason)
// for a name that would leave the destination or that names nothing.
static bool entry_relative_path(const char* name, std::string* out, const char** reason) {
    out->clear();
    if (!name || !name[0]) return *reason = "empty name", false;
    if (is_separator(name[0])) return *reason = "absolute path", false;
    if (((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) && name[1] == ':')
        return *reason = "absolute path", false;
    const char* p = name;
    while (*p) {
        const char* end = p;
        while (*end && !is_separator(*end)) end++;
        std::string part(p, (size_t)(end - p));
        if (part == "..") return *reason = "\"..\" in path", false;
        if (!part.empty() && part != ".") {
            if (!out->empty()) out->push_back('/');
            out->append(part);
        }
        p = *end ? end + 1 : end;
    }
    if (out->empty()) return *reason = "empty name", false;
    return true;
}

static bool is_folder_entry(const char* name) {
    size_t n = strlen(name);
    return n > 0 && is_separator(name[n - 1]);
}

// What the archive says an entry is, by the Unix file type a Unix archiver stored; entries from
// other systems, and those without a type, are plain files.
static mode_t entry_unix_mode(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX)
        return (mode_t)(attributes >> 16);
    return 0;
}

// Only plain files and folders are installed: a link or a special file refuses the archive.
static const char* entry_type_refusal(zip_t* archive, zip_uint64_t index, const char* name) {
    const mode_t type = entry_unix_mode(archive, index) & S_IFMT;
    if (type == 0 || type == S_IFREG) return nullptr;
    if (type == S_IFDIR && is_folder_entry(name)) return nullptr;
    if (type == S_IFLNK) return "a symbolic link";
    if (type == S_IFDIR) return "a folder without a trailing separator";
    return "a special file";
}

// Installed modes: the owner's permissions decide, no one else may write and no special bits:
// 0755 for a file its owner may execute, 0644 for any other.
static mode_t entry_mode(zip_t* archive, zip_uint64_t index) {
    // Stored 0775 or 04755 give 0755; 0600 or no stored mode give 0644.
    return (entry_unix_mode(archive, index) & S_IXUSR) ? 0755 : 0644;
}

// Refuses the whole archive when one of its names would write outside the destination or
// needs a longer path than allowed, or when an entry is not a plain file or folder.
static bool check_entry_names(unzipper_job* job) {
    for (int64_t i = 0; i < job->entry_count; i++) {
        const char* name = zip_get_name(job->archive, (zip_uint64_t)i, ZIP_FL_ENC_GUESS);
        std::string rel;
        const char* reason = nullptr;
        if (!entry_relative_path(name, &rel, &reason)) {
            UNZIPPER_LOG("refused entry %lli: %s (%s)", (long long)i, name ? name : "(null)", reason);
            return false;
        }
        // The 1 is the "/" joining them: a 10-byte destination and a 20-byte relative path need 31
        // bytes.
        if (strlen(job->destination) + 1 + rel.size() > UNZIPPER_MAX_PATH) {
            UNZIPPER_LOG("refused entry %lli: %s (path longer than %zu bytes)", (long long)i, name, UNZIPPER_MAX_PATH);
            return false;
        }
        if (const char* type = entry_type_refusal(job->archive, (zip_uint64_t)i, name)) {
            UNZIPPER_LOG("refused entry %lli: %s (%s)", (long long)i, name, type);
            return false;
        }
    }
    return true;
}

static bool unzip_file(unzipper_job* job, int64_t index, std::vector<uint8_t>& buffer) {
    const char* name = zip_get_name(job->archive, (zip_uint64_t)index, ZIP_FL_ENC_GUESS);
    UNZIPPER_LOG("file %lli: %s", (long long)index, name);
    if (is_folder_entry(name)) {
        UNZIPPER_LOG("is a directory --> skip");
        return true;
    }
    zip_file_t* entry = zip_fopen_index(job->archive, (zip_uint64_t)index, 0);
    if (!entry) {
        UNZIPPER_LOG("zip_fopen_index failed (index %lli)", (long long)index);
        return false;
    }
    std::string rel;
    const char* reason = nullptr;
    entry_relative_path(name, &rel, &reason);  // checked before extraction began
    const std::string dst_path = std::string(job->destination) + "/" + rel;
    UNZIPPER_LOG("dst_path: %s", dst_path.c_str());
    // The relative path is never empty, so at least the "/" after the destination is found.
    const std::string dst_dir = dst_path.substr(0, dst_path.rfind('/'));
    UNZIPPER_LOG("dst_dir: %s", dst_dir.c_str());
    // The result is not checked here; a folder that could not be made makes fopen fail.
    unzipper_mkdir_p(dst_dir.c_str(), 0755);

    const mode_t mode = entry_mode(job->archive, (zip_uint64_t)index);
    // "e" opens close-on-exec; "wb" truncates a file already there.
    FILE* out = fopen(dst_path.c_str(), "wbe");
    if (!out) {
        UNZIPPER_LOG("fopen failed (path: %s)", name);
        zip_fclose(entry);
        return false;
    }
    bool ok = true;
    for (;;) {
        zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
        if (n < 0) {
            UNZIPPER_LOG("zip_fread failed");
            ok = false;
            break;
        }
        if (n == 0) break;
        if (fwrite(buffer.data(), 1, (size_t)n, out) != (size_t)n) {
            UNZIPPER_LOG("fwrite failed");
            ok = false;
            break;
        }
        UNZIPPER_LOG("processed %lli bytes", (long long)n);
    }
    // The mode is set on the open file after writing, so the umask does not change it, and only
    // when every chunk was written.
    if (ok && fchmod(fileno(out), mode) != 0) ok = false;
    if (fclose(out) != 0) ok = false;
    zip_fclose(entry);
    return ok;
}

bool unzipper_job_run(unzipper_job* job) {
    if (!job) return false;
    job->ok = 1;
    // A path is preferred, then a descriptor, else the buffer.
    const bool opened = job->archive_path ? open_archive_from_file(job)
                        : job->fd >= 0    ? open_archive_from_fd(job)
                                          : open_archive_from_buffer(job);
    if (!opened) job->ok = 0;
    if (job->ok && !count_entries(job)) job->ok = 0;
    if (job->ok && !check_entry_names(job)) job->ok = 0;
    // The destination is created only after the checks, so a refused archive creates nothing.
    if (job->ok && unzipper_mkdir_p(job->destination, 0755) != 0) job->ok = 0;
    if (job->ok) {
        std::vector<uint8_t> buffer(CHUNK_SIZE);
        for (int64_t i = 0; i < job->entry_count && job->ok; i++) {
            if (!unzip_file(job, i, buffer)) job->ok = 0;
        }
    }
    // Clearing both fields keeps unzipper_job_free from discarding again; the source went with the
    // archive.
    if (job->archive) {
        zip_discard(job->archive);  // read-only: nothing to write back
        job->archive = nullptr;
        job->source = nullptr;
    }
    fflush(stdout);
    return job->ok != 0;
}

// Repeated and trailing slashes collapse ("a//b/" becomes "a/b"), the parents are made first, then
// the path; an existing folder counts as success and an existing non-folder fails. "/" stays "/"
// and succeeds through EEXIST.
int unzipper_mkdir_p(const char* path, uint32_t mode) {
    if (!path || !path[0]) return -1;
    std::string p;
    for (const char* c = path; *c; c++) {
        if (*c == '/' && !p.empty() && p.back() == '/') continue;
        p.push_back(*c);
    }
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t cut = p.rfind('/');
    // cut > 0 stops the recursion at the first part of an absolute path: for "/tmp/x" it makes
    // "/tmp" and then "/tmp/x".
    if (cut != std::string::npos && cut > 0 && unzipper_mkdir_p(p.substr(0, cut).c_str(), mode) != 0) return -1;
    if (mkdir(p.c_str(), (mode_t)mode) == 0) return 0;
    struct stat st;
    return errno == EEXIST && stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}
