#pragma once

// Counts calls to the allocator and to locking functions made by the calling thread while
// counting is armed. The definitions in call_counter.cpp replace the C library's malloc family,
// every form of operator new and delete, and the pthread locks for the whole test process (the
// executable's symbols come first in the dynamic linker's search order), and forward to the
// real functions found with dlsym(RTLD_NEXT).

#include <cstdint>

namespace grunhald::rtcheck {

enum Call : int {
    kMalloc,
    kCalloc,
    kRealloc,
    kFree,
    kPosixMemalign,
    kAlignedAlloc,
    kMemalign,
    kValloc,
    kOperatorNew,
    kOperatorDelete,
    kMutexLock,
    kMutexTrylock,
    kMutexTimedlock,
    kRwlockRead,
    kRwlockWrite,
    kSpinLock,
    kCallKinds,
};

const char* callName(Call c);

// Counting is per thread: other threads (and this thread outside arm/disarm) are not counted.
void arm();
void disarm();
void clear();
std::uint64_t count(Call c);
std::uint64_t total();

// Counts everything the calling thread does within `f`.
template <typename F> void counted(F&& f) {
    arm();
    f();
    disarm();
}

} // namespace grunhald::rtcheck
