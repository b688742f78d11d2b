/*
 * Implements the shared-memory byte ring. make creates or maps the block, and zeroes both
 * positions only when it creates it. Each write or read takes one checked snapshot of both
 * positions, copies in at most two pieces around the wrap, and then publishes only its own
 * position. bytes_free turns a position pair into free space for the writer, the reader and
 * shm_spsc_used. Once snapshot flags a ring corrupt, every later write, read and size query on it
 * fails without touching the block.
 */
#include "engine/shm_spsc.h"

#include <atomic>
#include <cstring>

#include "core/xmalloc.h"
#include "foundation/w_log.h"

namespace {

constexpr size_t k_read_pos_offset = 0;
// The two positions are written by different processes, and the 64 reserved bytes between them
// keep them apart in the header.
constexpr size_t k_write_pos_offset = 68;

// Gives atomic access, in place, to a position inside the mapped block, so both processes work on
// the same int32.
std::atomic_ref<int32_t> position(shm_spsc* ring, size_t offset) {
    return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(static_cast<uint8_t*>(ring->shm.data) + offset));
}

uint8_t* data_area(shm_spsc* ring) { return static_cast<uint8_t*>(ring->shm.data) + SHM_SPSC_HEADER_SIZE; }

// Header, capacity data bytes, and the one byte that always stays free: capacity 1000 maps 1137
// bytes.
size_t block_size(uint32_t capacity) { return (size_t)capacity + SHM_SPSC_HEADER_SIZE + 1; }

// Both positions, checked: false (and the ring marked corrupt) when either is out of range.
bool snapshot(shm_spsc* ring, int32_t* r, int32_t* w) {
    if (ring->corrupt) return false;
    *r = position(ring, k_read_pos_offset).load(std::memory_order_acquire);
    *w = position(ring, k_write_pos_offset).load(std::memory_order_acquire);
    const int64_t last = (int64_t)ring->capacity;
    if (*r >= 0 && *r <= last && *w >= 0 && *w <= last) return true;
    ring->corrupt = 1;
    w_log_printf(W_LOG_POS_FMT "ERR: ring %s corrupt: read_pos %d, write_pos %d, capacity %u\n", W_LOG_POS,
                 ring->name, *r, *w, ring->capacity);
    return false;
}

// Counts free bytes in a buffer of capacity + 1. For example, with capacity 10, r 2 and w 5 give 2
// + 10 - 5 = 7, while r 5 and w 2 give 5 - 2 - 1 = 2.
int32_t bytes_free(const shm_spsc* ring, int32_t r, int32_t w) {
    if (r == w) return (int32_t)ring->capacity;
    if (r < w) return r + (int32_t)ring->capacity - w;
    return r - w - 1;
}

// Makes the block (create) or maps the peer's; null on failure (logged with the failing call).
shm_spsc* make(const shm_spsc_args* args, bool create) {
    // A capacity of at most INT32_MAX - 137 keeps the block size and the buffer size within int32.
    if (!args || !args->name || args->capacity == 0 || args->capacity > INT32_MAX - SHM_SPSC_HEADER_SIZE - 1) {
        return nullptr;
    }
    shm_spsc* ring = static_cast<shm_spsc*>(xcalloc(1, sizeof(shm_spsc)));
    ring->name = xstrdup(args->name);
    ring->capacity = args->capacity;
    const char* call = "shm_open";
    int err = create ? platform_shm_create(args->name, block_size(args->capacity), &ring->shm, &call)
                     : platform_shm_open(args->name, block_size(args->capacity), &ring->shm, &call);
    if (err) {
        w_log_printf(W_LOG_POS_FMT "%s failed, code %lu\n", W_LOG_POS, call, (unsigned long)err);
        xfree(ring->name);
        xfree(ring);
        return nullptr;
    }
    if (create) {
        position(ring, k_write_pos_offset).exchange(0);
        position(ring, k_read_pos_offset).exchange(0);
    }
    return ring;
}

void close_ring(shm_spsc* ring) {
    if (!ring) return;
    platform_shm_close(&ring->shm);
    xfree(ring->name);
    xfree(ring);
}

}  // namespace

shm_spsc* shm_spsc_producer_create(const shm_spsc_args* args) { return make(args, true); }
shm_spsc* shm_spsc_consumer_create(const shm_spsc_args* args) { return make(args, true); }
shm_spsc* shm_spsc_producer_open(const shm_spsc_args* args) { return make(args, false); }
shm_spsc* shm_spsc_consumer_open(const shm_spsc_args* args) { return make(args, false); }
void shm_spsc_producer_close(shm_spsc* ring) { close_ring(ring); }
void shm_spsc_consumer_close(shm_spsc* ring) { close_ring(ring); }

int shm_spsc_unlink(const shm_spsc* ring) { return ring ? platform_shm_unlink(ring->name) : 0; }

bool shm_spsc_producer_write(shm_spsc* ring, const void* data, int32_t count) {
    w_assert(ring != NULL && count >= 0);
    int32_t r = 0, w = 0;
    if (!snapshot(ring, &r, &w)) return false;
    if (bytes_free(ring, r, w) < count) return false;
    const int32_t size = (int32_t)ring->capacity + 1;
    // Copies up to the end of the buffer, then the rest from index 0. With capacity 10, w 9 and
    // count 4 fill indices 9 and 10, then 0 and 1, and publish (9 + 4) % 11 = 2.
    const int32_t first = count < size - w ? count : size - w;
    memcpy(data_area(ring) + w, data, (size_t)first);
    memcpy(data_area(ring), static_cast<const uint8_t*>(data) + first, (size_t)(count - first));
    // Published after both copies, so a reader that loads this position finds the bytes already in
    // place.
    position(ring, k_write_pos_offset).exchange((w + count) % size);
    return true;
}

int32_t shm_spsc_consumer_read(shm_spsc* ring, void* dst, int32_t max_count, int32_t item_size) {
    w_assert(ring != NULL && max_count >= 0 && item_size > 0);
    int32_t r = 0, w = 0;
    if (!snapshot(ring, &r, &w)) return -1;
    const int32_t used = (int32_t)ring->capacity - bytes_free(ring, r, w);
    // Reads whole items only: 10 bytes waiting with item_size 4 give 2 items, so 8 bytes are
    // copied and 2 stay.
    int32_t items = used / item_size;
    if (items > max_count) items = max_count;
    if (items == 0) return 0;
    const int32_t count = items * item_size;
    const int32_t size = (int32_t)ring->capacity + 1;
    const int32_t first = count < size - r ? count : size - r;
    memcpy(dst, data_area(ring) + r, (size_t)first);
    memcpy(static_cast<uint8_t*>(dst) + first, data_area(ring), (size_t)(count - first));
    position(ring, k_read_pos_offset).exchange((r + count) % size);
    return items;
}

int32_t shm_spsc_used(shm_spsc* ring) {
    int32_t r = 0, w = 0;
    if (!ring || !snapshot(ring, &r, &w)) return -1;
    return (int32_t)ring->capacity - bytes_free(ring, r, w);
}
