#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

int fail(const char* call, const char** failed_call) {
    if (failed_call) *failed_call = call;
    return errno;
}

int map_fd(int fd, size_t size, platform_shm* out, const char** failed_call) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return fail("mmap", failed_call);
    out->data = p;
    out->size = size;
    return 0;
}

}  // namespace

int platform_shm_create(const char* name, size_t size, platform_shm* out, const char** failed_call) {
    if (!name || !out || size == 0) return EINVAL;
    *out = {};
    int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail("shm_open", failed_call);
    int err = 0;
    // The mode is given again in case the umask took bits away (it cannot add any).
    if (fchmod(fd, 0600) != 0) err = fail("fchmod", failed_call);
    else if (ftruncate(fd, (off_t)size) != 0) err = fail("ftruncate", failed_call);
    else err = map_fd(fd, size, out, failed_call);
    close(fd);
    if (err) shm_unlink(name);
    return err;
}

int platform_shm_open(const char* name, size_t size, platform_shm* out, const char** failed_call) {
    if (!name || !out || size == 0) return EINVAL;
    *out = {};
    int fd = shm_open(name, O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) return fail("shm_open", failed_call);
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0) {
        err = fail("fstat", failed_call);
    } else if (st.st_uid != geteuid() || (st.st_mode & 077) != 0 || (size_t)st.st_size < size) {
        err = (size_t)st.st_size < size ? EINVAL : EACCES;
        if (failed_call) *failed_call = "fstat";
    } else {
        err = map_fd(fd, size, out, failed_call);
    }
    close(fd);
    return err;
}

int platform_shm_unlink(const char* name) {
    if (!name) return EINVAL;
    return shm_unlink(name) == 0 ? 0 : errno;
}

void platform_shm_close(platform_shm* shm) {
    if (!shm || !shm->data) return;
    munmap(shm->data, shm->size);
    *shm = {};
}
