// A single-producer single-consumer byte ring in named shared memory, between two processes.
//
// Layout of the shared block (capacity + 137 bytes):
//   0    i32  read_pos: next byte the consumer reads; written only by the consumer
//   4    64   reserved
//   68   i32  write_pos: next byte the producer writes; written only by the producer
//   72   64   reserved
//   136  capacity + 1 bytes of data, positions 0 to capacity
// One byte always stays free, so equal positions mean empty. Each side publishes its position by
// an atomic exchange after copying the data it covers, and reads the other side's position once
// per operation.
//
// The positions come from another process and are checked: a position outside 0..capacity marks
// the ring corrupt (logged once); a corrupt ring is never read or written again.
#pragma once
#include <cstdint>

#include "platform/shared_memory.h"

constexpr uint32_t SHM_SPSC_HEADER_SIZE = 136;

struct shm_spsc_args {
    const char* name;   // a shared-memory name, "/..."
    uint32_t capacity;  // bytes the ring holds at most
};

struct shm_spsc {
    char* name;         // owned copy
    platform_shm shm;   // the mapped block
    uint32_t capacity;
    uint8_t corrupt;    // a position out of range was seen
};

// Makes the named block (it must not exist yet; mode 0600) and sets both positions to 0.
// Null on failure (logged).
shm_spsc* shm_spsc_producer_create(const shm_spsc_args* args);
shm_spsc* shm_spsc_consumer_create(const shm_spsc_args* args);
// Maps a block that the peer made. Null on failure (logged).
shm_spsc* shm_spsc_producer_open(const shm_spsc_args* args);
shm_spsc* shm_spsc_consumer_open(const shm_spsc_args* args);
// Unmaps and frees the handle; null is ignored.
void shm_spsc_producer_close(shm_spsc* ring);
void shm_spsc_consumer_close(shm_spsc* ring);

// Removes the block's name (once the peer has it mapped); the mappings stay. Returns 0 or an
// error number.
int shm_spsc_unlink(const shm_spsc* ring);

// Writes all `count` bytes or nothing. False when there is not room for all of them, or the ring
// is corrupt (ring->corrupt tells which).
bool shm_spsc_producer_write(shm_spsc* ring, const void* data, int32_t count);

// Copies up to max_count whole items of item_size bytes (a partial item stays in the ring).
// Returns the number of items copied, 0 when none waits, -1 when the ring is corrupt.
int32_t shm_spsc_consumer_read(shm_spsc* ring, void* dst, int32_t max_count, int32_t item_size);

// Bytes waiting to be read; -1 when the ring is corrupt.
int32_t shm_spsc_used(shm_spsc* ring);
