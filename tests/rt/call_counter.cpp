/*
 * Replaces the allocation and locking entry points so that calls made by an armed thread are
 * tallied by kind and then passed on. Each replacement first calls note, then reaches the real
 * function through the pointers in gReal, which resolve fills on first use. Allocations that
 * arrive while that lookup is still running come from a small static arena, and the freeing paths
 * recognise arena blocks by address and leave them alone. The counters and the armed flag belong
 * to each thread, while the arena and the pointers are shared by the process.
 */
#include "rt/call_counter.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cstddef>
#include <cstring>
#include <ctime>
#include <new>

namespace grunhald::rtcheck {

namespace {

// Plain thread-local data: reading it allocates nothing and calls nothing.
thread_local bool tArmed = false;
// Indexed by Call. Counts add up across several arm and disarm spans until clear is called on the
// same thread.
thread_local std::uint64_t tCounts[kCallKinds] = {};

// Only the tally depends on the armed flag. The replacements forward the call either way, so
// counting does not change what the program does.
inline void note(Call c) {
    if (tArmed) {
        ++tCounts[c];
    }
}

// dlsym may itself allocate while the real functions are being looked up; those few early
// requests are served from a static arena and never freed.
alignas(std::max_align_t) char gArena[1 << 16];
std::size_t gArenaUsed = 0;
bool gResolving = false;

// Sits directly before each arena block and records the requested size, which realloc needs when
// it moves the block. With an 8-byte size_t, pad brings the header to 16 bytes, so the memory
// after it stays on a 16-byte boundary.
struct ArenaHeader {
    std::size_t size;
    std::size_t pad;
};

// Bump allocation: the size is rounded up to a multiple of 16 and the header is added. A request
// for 24 bytes rounds to 32 and takes 48 in all, so the next header starts 48 bytes further on.
// When the request does not fit, the result is null and gArenaUsed stays as it was.
void* arenaAlloc(std::size_t n) {
    const std::size_t need = sizeof(ArenaHeader) + ((n + 15) & ~std::size_t{15});
    if (gArenaUsed + need > sizeof gArena) {
        return nullptr;
    }
    auto* h = reinterpret_cast<ArenaHeader*>(gArena + gArenaUsed);
    gArenaUsed += need;
    h->size = n;
    void* p = h + 1;
    std::memset(p, 0, n);
    return p;
}

// Tells by address where a block came from. Arena blocks must not reach the real free or realloc,
// which did not hand them out.
bool inArena(const void* p) {
    const char* c = static_cast<const char*>(p);
    return c >= gArena && c < gArena + sizeof gArena;
}

// The replacements call through these pointers, because calling the functions by name from here
// would lead back to the replacements themselves.
struct Real {
    void* (*malloc)(std::size_t);
    void* (*calloc)(std::size_t, std::size_t);
    void* (*realloc)(void*, std::size_t);
    void (*free)(void*);
    int (*posixMemalign)(void**, std::size_t, std::size_t);
    void* (*alignedAlloc)(std::size_t, std::size_t);
    void* (*memalign)(std::size_t, std::size_t);
    void* (*valloc)(std::size_t);
    int (*mutexLock)(pthread_mutex_t*);
    int (*mutexTrylock)(pthread_mutex_t*);
    int (*mutexTimedlock)(pthread_mutex_t*, const struct timespec*);
    int (*rwlockRead)(pthread_rwlock_t*);
    int (*rwlockWrite)(pthread_rwlock_t*);
    int (*spinLock)(pthread_spinlock_t*);
};

Real gReal{};
bool gResolved = false;

// RTLD_NEXT skips this executable's own definition and finds the next one in search order, so the
// result is not the replacement itself.
template <typename F> void lookUp(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// True once the real functions are known; false while they are being looked up.
bool resolve() {
    if (gResolved) {
        return true;
    }
    // Reached when dlsym allocates during the lookup below. Returning false sends the allocation
    // to the arena instead of starting another lookup without end.
    if (gResolving) {
        return false;
    }
    gResolving = true;
    Real r{};
    lookUp(r.malloc, "malloc");
    lookUp(r.calloc, "calloc");
    lookUp(r.realloc, "realloc");
    lookUp(r.free, "free");
    lookUp(r.posixMemalign, "posix_memalign");
    lookUp(r.alignedAlloc, "aligned_alloc");
    lookUp(r.memalign, "memalign");
    lookUp(r.valloc, "valloc");
    lookUp(r.mutexLock, "pthread_mutex_lock");
    lookUp(r.mutexTrylock, "pthread_mutex_trylock");
    lookUp(r.mutexTimedlock, "pthread_mutex_timedlock");
    lookUp(r.rwlockRead, "pthread_rwlock_rdlock");
    lookUp(r.rwlockWrite, "pthread_rwlock_wrlock");
    lookUp(r.spinLock, "pthread_spin_lock");
    // The table is filled in a local and copied before gResolved is set, so allocations made
    // during the lookups never use a half-filled gReal.
    gReal = r;
    gResolved = true;
    gResolving = false;
    return true;
}

// Resolved before main, while the process has one thread.
[[maybe_unused]] const bool gEarly = resolve();

// Goes straight to the real malloc, so an operator new adds one to kOperatorNew and nothing to
// kMalloc.
void* allocate(std::size_t n) {
    return resolve() ? gReal.malloc(n) : arenaAlloc(n);
}

void* allocateAligned(std::size_t align, std::size_t n) {
    if (!resolve()) {
        return arenaAlloc(n);
    }
    void* p = nullptr;
    // posix_memalign rejects alignments smaller than a pointer, so these are raised: 4 becomes 8
    // where pointers have 8 bytes. Failure is turned into null for the operator new forms to
    // handle.
    return gReal.posixMemalign(&p, align < sizeof(void*) ? sizeof(void*) : align, n) == 0 ? p
                                                                                          : nullptr;
}

void release(void* p) {
    // Null and arena blocks are dropped here. Arena space is not reused, so nothing needs to be
    // recorded for them.
    if (p != nullptr && !inArena(p) && resolve()) {
        gReal.free(p);
    }
}

} // namespace

// The names stand in the order of the Call enumerators, so a new kind needs its name at the same
// position. The argument must be below kCallKinds.
const char* callName(Call c) {
    static const char* const names[kCallKinds] = {
        "malloc",
        "calloc",
        "realloc",
        "free",
        "posix_memalign",
        "aligned_alloc",
        "memalign",
        "valloc",
        "operator new",
        "operator delete",
        "pthread_mutex_lock",
        "pthread_mutex_trylock",
        "pthread_mutex_timedlock",
        "pthread_rwlock_rdlock",
        "pthread_rwlock_wrlock",
        "pthread_spin_lock",
    };
    return names[c];
}

// A plain flag, not a nesting depth: one disarm stops counting however often arm was called. The
// counts are left as they are.
void arm() {
    tArmed = true;
}

void disarm() {
    tArmed = false;
}

void clear() {
    for (std::uint64_t& c : tCounts) {
        c = 0;
    }
}

std::uint64_t count(Call c) {
    return tCounts[c];
}

// Sums every kind, so a test can demand that nothing at all was called, or exactly one call of a
// known kind.
std::uint64_t total() {
    std::uint64_t t = 0;
    for (std::uint64_t c : tCounts) {
        t += c;
    }
    return t;
}

} // namespace grunhald::rtcheck

using grunhald::rtcheck::Call;
namespace rc = grunhald::rtcheck;

extern "C" {

void* malloc(std::size_t n) {
    rc::note(rc::kMalloc);
    return rc::allocate(n);
}

void* calloc(std::size_t count, std::size_t size) {
    rc::note(rc::kCalloc);
    if (!rc::resolve()) {
        // The division catches a product that would wrap. With a 64-bit size_t, 2^61 elements of 8
        // bytes would multiply to 0, but 2^61 exceeds the limit of 2^61 - 1 and null is returned.
        return size != 0 && count > static_cast<std::size_t>(-1) / size
                   ? nullptr
                   : rc::arenaAlloc(count * size);
    }
    return rc::gReal.calloc(count, size);
}

void* realloc(void* p, std::size_t n) {
    rc::note(rc::kRealloc);
    // An arena block may outlive the lookup, and the real realloc does not know it. Its contents
    // are copied to a new block instead, and the old one stays in the arena.
    if (rc::inArena(p) || !rc::resolve()) {
        void* q = rc::resolve() ? rc::gReal.malloc(n) : rc::arenaAlloc(n);
        if (q != nullptr && p != nullptr) {
            const std::size_t old = (static_cast<rc::ArenaHeader*>(p) - 1)->size;
            // Copies the smaller of the two sizes: growing from 24 to 100 copies 24 bytes,
            // shrinking to 10 copies 10.
            std::memcpy(q, p, old < n ? old : n);
        }
        return q;
    }
    return rc::gReal.realloc(p, n);
}

void free(void* p) {
    // Counted before the pointer is looked at, so free of a null pointer also adds one.
    rc::note(rc::kFree);
    rc::release(p);
}

int posix_memalign(void** out, std::size_t align, std::size_t n) {
    rc::note(rc::kPosixMemalign);
    if (!rc::resolve()) {
        *out = rc::arenaAlloc(n);
        return *out != nullptr ? 0 : 12; // ENOMEM
    }
    return rc::gReal.posixMemalign(out, align, n);
}

void* aligned_alloc(std::size_t align, std::size_t n) {
    rc::note(rc::kAlignedAlloc);
    return rc::resolve() ? rc::gReal.alignedAlloc(align, n) : rc::arenaAlloc(n);
}

void* memalign(std::size_t align, std::size_t n) {
    rc::note(rc::kMemalign);
    return rc::resolve() ? rc::gReal.memalign(align, n) : rc::arenaAlloc(n);
}

void* valloc(std::size_t n) {
    rc::note(rc::kValloc);
    return rc::resolve() ? rc::gReal.valloc(n) : rc::arenaAlloc(n);
}

// The unlock functions are not replaced, so a lock and unlock pair adds one to the count.
int pthread_mutex_lock(pthread_mutex_t* m) {
    rc::note(rc::kMutexLock);
    // Called to fill gReal, in case a static initialiser takes a lock before gEarly has been set
    // up. Later calls return at the first check.
    rc::resolve();
    return rc::gReal.mutexLock(m);
}

// Counts the attempt, whether or not the lock was obtained; the real result is passed back
// unchanged.
int pthread_mutex_trylock(pthread_mutex_t* m) {
    rc::note(rc::kMutexTrylock);
    rc::resolve();
    return rc::gReal.mutexTrylock(m);
}

int pthread_mutex_timedlock(pthread_mutex_t* m, const struct timespec* t) {
    rc::note(rc::kMutexTimedlock);
    rc::resolve();
    return rc::gReal.mutexTimedlock(m, t);
}

int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
    rc::note(rc::kRwlockRead);
    rc::resolve();
    return rc::gReal.rwlockRead(l);
}

int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
    rc::note(rc::kRwlockWrite);
    rc::resolve();
    return rc::gReal.rwlockWrite(l);
}

// One call adds one, however long it spins.
int pthread_spin_lock(pthread_spinlock_t* l) {
    rc::note(rc::kSpinLock);
    rc::resolve();
    return rc::gReal.spinLock(l);
}

} // extern "C"

// Every replaceable form of operator new and delete.

void* operator new(std::size_t n) {
    // The throwing forms turn null into std::bad_alloc, while the nothrow forms below return it to
    // the caller.
    rc::note(rc::kOperatorNew);
    void* p = rc::allocate(n);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
void* operator new[](std::size_t n) {
    rc::note(rc::kOperatorNew);
    void* p = rc::allocate(n);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    rc::note(rc::kOperatorNew);
    return rc::allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    rc::note(rc::kOperatorNew);
    return rc::allocate(n);
}
// The aligned forms get their memory from posix_memalign, whose blocks the ordinary free accepts.
// That is why the aligned deletes can share release with the others.
void* operator new(std::size_t n, std::align_val_t a) {
    rc::note(rc::kOperatorNew);
    void* p = rc::allocateAligned(static_cast<std::size_t>(a), n);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
void* operator new[](std::size_t n, std::align_val_t a) {
    rc::note(rc::kOperatorNew);
    void* p = rc::allocateAligned(static_cast<std::size_t>(a), n);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    rc::note(rc::kOperatorNew);
    return rc::allocateAligned(static_cast<std::size_t>(a), n);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    rc::note(rc::kOperatorNew);
    return rc::allocateAligned(static_cast<std::size_t>(a), n);
}

void operator delete(void* p) noexcept {
    rc::note(rc::kOperatorDelete);
    rc::release(p);
}
void operator delete[](void* p) noexcept {
    rc::note(rc::kOperatorDelete);
    rc::release(p);
}
// The size is not needed, since release goes by the address alone.
void operator delete(void* p, std::size_t) noexcept {
    rc::note(rc::kOperatorDelete);
    rc::release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    rc::note(rc::kOperatorDelete);
    rc::release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    rc::note(rc::kOperatorDelete);
    rc::release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    rc::note(rc::kOperatorDelete);
    rc::release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    rc::note(rc::kOperatorDelete);
    rc::release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    rc::note(rc::kOperatorDelete);
    rc::release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    rc::note(rc::kOperatorDelete);
    rc::release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    rc::note(rc::kOperatorDelete);
    rc::release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    rc::note(rc::kOperatorDelete);
    rc::release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    rc::note(rc::kOperatorDelete);
    rc::release(p);
}
